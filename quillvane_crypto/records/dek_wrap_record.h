// A wrapped data key as stored and exchanged. Its wrap id is derived (see
// wrapId()) and must stay the same once written, because the DEK's AAD binds
// it. Reading never fails on a missing or mistyped scalar.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "quillvane_crypto/records/record_time.h"

namespace qv::crypto {

struct DekWrapRecord {
  std::optional<std::string> storedWrapId;  // "wrap_id" (or "id") as recorded
  std::string dekId;
  std::string accessKeyId;          // the UMK's (personal) or TK's (workspace) key id
  std::string domain = "personal";  // "personal" or "workspace"
  std::string ciphertext;           // encoded wrap-ciphertext form
  std::optional<std::string> userId;
  std::optional<std::string> workspaceId;
  nlohmann::ordered_json metadata = nlohmann::ordered_json::object();
  std::optional<RecordTime> createdAt;

  // "access_key_id" falls back to "tk_key_id" for domain "workspace" and to
  // "umk_key_id" otherwise. FormatError for a non-object value or a
  // non-object "metadata".
  static DekWrapRecord fromJson(const nlohmann::ordered_json& value);
  // "wrap_id" (the derived one), "dek_id", "access_key_id", "domain",
  // "ciphertext", "user_id", "workspace_id" (null when absent), "metadata",
  // "created_at" when present.
  nlohmann::ordered_json toJson() const;

  // metadata "wrap_id" (or, when absent, "wrapId") if a non-empty text, else
  // the stored wrap id if non-empty, else the DEK id.
  std::string wrapId() const;

  bool operator==(const DekWrapRecord&) const = default;
};

// The same personal wrap seen twice: same derived wrap id, DEK id, access key,
// ciphertext text and user, both personal and neither bound to a workspace.
bool samePersonalDekWrapForRead(const DekWrapRecord& a, const DekWrapRecord& b);

}  // namespace qv::crypto
