#include "quillvane_crypto/records/dek_wrap_record.h"

#include "quillvane_crypto/errors.h"
#include "quillvane_crypto/records/json_fields.h"

namespace qv::crypto {

DekWrapRecord DekWrapRecord::fromJson(const nlohmann::ordered_json& value) {
  if (!value.is_object()) throw FormatError("DekWrapRecord JSON must be an object");
  DekWrapRecord record;
  record.storedWrapId = readScalarText(value, {"wrap_id", "id"});
  record.dekId = readScalarText(value, {"dek_id"}).value_or("");
  record.domain = readScalarText(value, {"domain"}).value_or("personal");
  const char* fallback_key = record.domain == "workspace" ? "tk_key_id" : "umk_key_id";
  record.accessKeyId = readScalarText(value, {"access_key_id", fallback_key}).value_or("");
  record.ciphertext = readScalarText(value, {"ciphertext"}).value_or("");
  record.userId = readScalarText(value, {"user_id"});
  record.workspaceId = readScalarText(value, {"workspace_id"});
  record.metadata = readMetadata(value, "DekWrapRecord");
  record.createdAt = RecordTime::fromJson(memberOrNull(value, "created_at"));
  return record;
}

nlohmann::ordered_json DekWrapRecord::toJson() const {
  nlohmann::ordered_json out;
  out["wrap_id"] = wrapId();
  out["dek_id"] = dekId;
  out["access_key_id"] = accessKeyId;
  out["domain"] = domain;
  out["ciphertext"] = ciphertext;
  out["user_id"] = textOrNull(userId);
  out["workspace_id"] = textOrNull(workspaceId);
  out["metadata"] = metadata;
  if (createdAt) out["created_at"] = createdAt->toIso8601();
  return out;
}

std::string DekWrapRecord::wrapId() const {
  const nlohmann::ordered_json& snake = memberOrNull(metadata, "wrap_id");
  const nlohmann::ordered_json& found = snake.is_null() ? memberOrNull(metadata, "wrapId") : snake;
  if (found.is_string() && !found.get_ref<const std::string&>().empty()) return found.get<std::string>();
  if (storedWrapId && !storedWrapId->empty()) return *storedWrapId;
  return dekId;
}

bool samePersonalDekWrapForRead(const DekWrapRecord& a, const DekWrapRecord& b) {
  return a.wrapId() == b.wrapId() && a.dekId == b.dekId && a.domain == "personal" && b.domain == "personal" &&
         a.accessKeyId == b.accessKeyId && a.ciphertext == b.ciphertext && a.userId == b.userId &&
         !a.workspaceId && !b.workspaceId;
}

}  // namespace qv::crypto
