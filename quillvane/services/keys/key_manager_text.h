// Small text helpers of the key manager's files.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace qv::keys {

inline bool nonEmpty(const std::optional<std::string>& text) { return text && !text->empty(); }

// Without surrounding white space; "" for none.
std::string trimmedText(const std::optional<std::string>& text);

// A member's text form (texts, numbers, booleans), else none.
std::optional<std::string> memberText(const nlohmann::ordered_json& object, std::string_view key);

// "\n  name=\"value\"": one line of a multi-line trace message.
std::string traceField(std::string_view name, std::string_view value);

}  // namespace qv::keys
