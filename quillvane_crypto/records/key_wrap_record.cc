#include "quillvane_crypto/records/key_wrap_record.h"

#include "quillvane_crypto/errors.h"
#include "quillvane_crypto/records/json_fields.h"

namespace qv::crypto {

KeyWrapRecord KeyWrapRecord::fromJson(const nlohmann::ordered_json& value) {
  if (!value.is_object()) throw FormatError("KeyWrapRecord JSON must be an object");
  KeyWrapRecord record;
  record.wrapId = readScalarText(value, {"wrap_id"}).value_or("");
  record.apiRowId = readScalarText(value, {"api_row_id", "apiRowId", "id"});
  record.keyId = readScalarText(value, {"key_id"}).value_or("");
  record.scope = readScalarText(value, {"scope"}).value_or("umk");
  record.wrapType = readScalarText(value, {"wrap_type"}).value_or("device");
  record.ciphertext = readScalarText(value, {"ciphertext"}).value_or("");
  record.workspaceId = readScalarText(value, {"workspace_id"});
  record.memberUserId = readScalarText(value, {"member_user_id"});
  record.userId = readScalarText(value, {"user_id"});
  record.metadata = readMetadata(value, "KeyWrapRecord");
  record.createdAt = RecordTime::fromJson(memberOrNull(value, "created_at"));
  const nlohmann::ordered_json& statuses = memberOrNull(value, "target_statuses");
  record.targetStatuses =
      parseAccessMethodTargetStatuses(statuses.is_null() ? memberOrNull(value, "targetStatuses") : statuses);
  return record;
}

nlohmann::ordered_json KeyWrapRecord::toJson() const {
  nlohmann::ordered_json out;
  out["wrap_id"] = wrapId;
  if (apiRowId) out["api_row_id"] = *apiRowId;
  out["key_id"] = keyId;
  out["scope"] = scope;
  out["wrap_type"] = wrapType;
  out["ciphertext"] = ciphertext;
  out["workspace_id"] = textOrNull(workspaceId);
  out["member_user_id"] = textOrNull(memberUserId);
  out["user_id"] = textOrNull(userId);
  out["metadata"] = metadata;
  out["target_statuses"] = crypto::toJson(targetStatuses);
  if (createdAt) out["created_at"] = createdAt->toIso8601();
  return out;
}

KeyWrapRecord KeyWrapRecord::copyWith(AccessMethodTargetStatuses newTargetStatuses,
                                      std::optional<std::string> newApiRowId) const {
  KeyWrapRecord copy = *this;
  copy.targetStatuses = std::move(newTargetStatuses);
  if (newApiRowId) copy.apiRowId = std::move(newApiRowId);
  return copy;
}

bool KeyWrapRecord::isPublishedAndReadBackVerified(std::string_view target) const {
  const auto it = targetStatuses.find(std::string(target));
  if (it == targetStatuses.end()) return false;
  return it->second.state == AccessMethodTargetState::publishedReadBackVerified ||
         it->second.state == AccessMethodTargetState::unlockPortabilityVerified;
}

const std::optional<std::string>& KeyWrapRecord::ownerId() const { return scope == "umk" ? userId : memberUserId; }

}  // namespace qv::crypto
