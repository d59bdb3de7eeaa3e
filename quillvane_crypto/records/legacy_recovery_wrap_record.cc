#include "quillvane_crypto/records/legacy_recovery_wrap_record.h"

#include "quillvane_crypto/records/json_fields.h"

namespace qv::crypto {

std::optional<LegacyRecoveryWrapRecord> LegacyRecoveryWrapRecord::fromJson(const nlohmann::ordered_json& value) {
  if (!value.is_object()) return std::nullopt;
  const nlohmann::ordered_json& reason = memberOrNull(value, "reason");
  const nlohmann::ordered_json& record = memberOrNull(value, "record");
  if (reason.is_null() || !record.is_object()) return std::nullopt;
  return LegacyRecoveryWrapRecord{scalarText(reason).value_or(reason.dump()), record};
}

nlohmann::ordered_json LegacyRecoveryWrapRecord::toJson() const {
  nlohmann::ordered_json out;
  out["reason"] = reason;
  out["record"] = record;
  return out;
}

}  // namespace qv::crypto
