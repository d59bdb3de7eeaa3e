#include "quillvane_crypto/records/json_fields.h"

#include "quillvane_crypto/canonical_json.h"
#include "quillvane_crypto/errors.h"

namespace qv::crypto {

std::optional<std::string> scalarText(const nlohmann::ordered_json& value) {
  switch (value.type()) {
    case nlohmann::ordered_json::value_t::string: return value.get<std::string>();
    case nlohmann::ordered_json::value_t::boolean: return value.get<bool>() ? "true" : "false";
    case nlohmann::ordered_json::value_t::number_integer: return std::to_string(value.get<std::int64_t>());
    case nlohmann::ordered_json::value_t::number_unsigned: return std::to_string(value.get<std::uint64_t>());
    case nlohmann::ordered_json::value_t::number_float: return canonicalRealText(value.get<double>());
    default: return std::nullopt;
  }
}

std::optional<std::string> readScalarText(const nlohmann::ordered_json& object,
                                          std::initializer_list<std::string_view> keys) {
  for (std::string_view key : keys) {
    if (auto text = scalarText(memberOrNull(object, key))) return text;
  }
  return std::nullopt;
}

const nlohmann::ordered_json& memberOrNull(const nlohmann::ordered_json& object, std::string_view key) {
  static const nlohmann::ordered_json null_value;
  if (!object.is_object()) return null_value;
  const auto it = object.find(key);
  return it == object.end() ? null_value : *it;
}

nlohmann::ordered_json readMetadata(const nlohmann::ordered_json& object, std::string_view record) {
  const nlohmann::ordered_json& metadata = memberOrNull(object, "metadata");
  if (metadata.is_null()) return nlohmann::ordered_json::object();
  if (!metadata.is_object()) throw FormatError(std::string(record) + " metadata must be a JSON object");
  return metadata;
}

nlohmann::ordered_json textOrNull(const std::optional<std::string>& value) {
  return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json();
}

}  // namespace qv::crypto
