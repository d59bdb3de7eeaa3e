#include "quillvane/services/recovery/recovery_documents.h"

#include <cctype>

#include "base/time/iso8601.h"
#include "quillvane/services/access/contract_documents.h"

namespace qv::recovery {

bool isValidPersonalRecoveryProtocolBinding(const Json& recoveryCapability, const Json& cutoverGeneration) {
  if (!recoveryCapability.is_string() || !cutoverGeneration.is_number_integer()) return false;
  const auto& capability = recoveryCapability.get_ref<const std::string&>();
  // Unsigned and signed integers both compare by value here.
  const bool zero = cutoverGeneration == 0;
  const bool two = cutoverGeneration == 2;
  if (capability == "legacy") return zero;
  if (capability == "personal_dek_activation_lineage.v1") return zero || two;
  return false;
}

Json canonicalRecoveryJson(const Json& value) { return access::canonicalRecoveryJson(value); }

std::string canonicalRecoveryText(const Json& value) { return access::canonicalRecoveryText(value); }

std::string canonicalRecoveryDigest(const Json& value) { return access::recoveryContractDigest(value, ""); }

bool canonicallyEqual(const Json& a, const Json& b) { return canonicalRecoveryText(a) == canonicalRecoveryText(b); }

bool isRecoveryUuidText(std::string_view text) {
  if (text == "00000000-0000-0000-0000-000000000000" || text == "ffffffff-ffff-ffff-ffff-ffffffffffff") return true;
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? text[i] != '-' : !std::isxdigit(static_cast<unsigned char>(text[i]))) return false;
  }
  const char version = text[14];
  const char variant = static_cast<char>(std::tolower(static_cast<unsigned char>(text[19])));
  return version >= '0' && version <= '8' && (variant == '8' || variant == '9' || variant == 'a' || variant == 'b');
}

bool isRecoveryUuid(const Json& value) {
  return value.is_string() && isRecoveryUuidText(value.get_ref<const std::string&>());
}

bool isRecoveryDigest(const Json& value) { return access::isDigest(value); }

bool isRecoveryCount(const Json& value) {
  if (value.is_number_unsigned()) return true;
  return value.is_number_integer() && value.get<std::int64_t>() >= 0;
}

bool isNonEmptyText(const Json& value) { return value.is_string() && !value.get_ref<const std::string&>().empty(); }

bool isDateTimeText(const Json& value) {
  if (!value.is_string()) return false;
  try {
    parseIso8601(value.get_ref<const std::string&>());
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace qv::recovery
