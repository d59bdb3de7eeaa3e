// Small JSON helpers shared by the envelope and record readers: parsing with
// parser failures as FormatError, and the envelope field checks.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace qv::crypto {

// Any JSON value; malformed text (bad syntax, invalid UTF-8) is a FormatError.
nlohmann::ordered_json parseJsonText(std::string_view text);

// An integer that a 64-bit signed number holds, else nothing.
std::optional<std::int64_t> integerMember(const nlohmann::ordered_json& object, std::string_view key);
// A text member, else nothing.
std::optional<std::string> textMember(const nlohmann::ordered_json& object, std::string_view key);

}  // namespace qv::crypto
