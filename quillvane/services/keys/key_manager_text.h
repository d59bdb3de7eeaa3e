// Small text helpers of the key manager's files.
#pragma once

#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace qv::keys {

inline bool nonEmpty(const std::optional<std::string>& text) { return text && !text->empty(); }

// The error's own text, for trace lines.
std::string describeError(const std::exception_ptr& error);

// A member's text form (texts, numbers, booleans), else none.
std::optional<std::string> memberText(const nlohmann::ordered_json& object, std::string_view key);

// "\n  name=\"value\"": one line of a multi-line trace message.
std::string traceField(std::string_view name, std::string_view value);

}  // namespace qv::keys
