#include "quillvane/services/access/recovery_value_forms.h"

#include <string>

#include "base/text/utf16_order.h"
#include "quillvane/services/access/contract_documents.h"

namespace qv::access {

bool isRecoveryUuid(const nlohmann::ordered_json& value) {
  if (!isCanonicalUuid(value)) return false;
  const std::string& text = value.get_ref<const std::string&>();
  const char version = text[14];
  const char variant = text[19];
  return version >= '1' && version <= '5' &&
         (variant == '8' || variant == '9' || variant == 'a' || variant == 'b');
}

bool isRecoveryAlias(const nlohmann::ordered_json& value) {
  if (!value.is_string()) return false;
  const std::string& text = value.get_ref<const std::string&>();
  if (text.empty() || text.size() > 255) return false;
  for (const char c : text) {
    const auto unit = static_cast<unsigned char>(c);
    if (unit < 33 || unit > 126) return false;
  }
  return true;
}

bool isSortedUniqueAliasList(const nlohmann::ordered_json& value) {
  if (!value.is_array()) return false;
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (!isRecoveryAlias(value[i])) return false;
    // Strictly ascending: sorted and without duplicates.
    if (i > 0 && compareUtf16(value[i - 1].get_ref<const std::string&>(), value[i].get_ref<const std::string&>()) >= 0) {
      return false;
    }
  }
  return true;
}

bool isRecoveryAliasSet(const nlohmann::ordered_json& value) {
  return value.is_array() && !value.empty() && value.size() <= 64 && isSortedUniqueAliasList(value);
}

}  // namespace qv::access
