#include "quillvane_crypto/json_support.h"

#include <cstdint>

#include "quillvane_crypto/errors.h"

namespace qv::crypto {

nlohmann::ordered_json parseJsonText(std::string_view text) {
  try {
    return nlohmann::ordered_json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    throw FormatError(std::string("Malformed JSON: ") + e.what());
  }
}

std::optional<std::int64_t> integerMember(const nlohmann::ordered_json& object, std::string_view key) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_number_integer()) return std::nullopt;
  if (it->is_number_unsigned() && it->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) {
    return std::nullopt;
  }
  return it->get<std::int64_t>();
}

std::optional<std::string> textMember(const nlohmann::ordered_json& object, std::string_view key) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace qv::crypto
