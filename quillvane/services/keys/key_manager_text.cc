#include "quillvane/services/keys/key_manager_text.h"

#include "quillvane_crypto/records/json_fields.h"

namespace qv::keys {

std::optional<std::string> memberText(const nlohmann::ordered_json& object, std::string_view key) {
  return crypto::scalarText(crypto::memberOrNull(object, key));
}

std::string trimmedText(const std::optional<std::string>& text) {
  if (!text) return {};
  constexpr std::string_view kBlank = " \t\r\n\f\v";
  const auto first = text->find_first_not_of(kBlank);
  if (first == std::string::npos) return {};
  return text->substr(first, text->find_last_not_of(kBlank) - first + 1);
}

std::string traceField(std::string_view name, std::string_view value) {
  std::string line = "\n  ";
  line.append(name).append("=\"").append(value).append("\"");
  return line;
}

}  // namespace qv::keys
