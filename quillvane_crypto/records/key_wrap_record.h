// A wrapped user master key or team key, as secure storage keeps it and the
// backend exchanges it. An immutable value: changes go through copyWith.
// Reading never fails on a missing or mistyped scalar; it takes the default.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "quillvane_crypto/records/access_method_target_status.h"
#include "quillvane_crypto/records/record_time.h"

namespace qv::crypto {

struct KeyWrapRecord {
  std::string wrapId;                   // bound into the AAD
  std::optional<std::string> apiRowId;  // the backend's row once published
  std::string keyId;
  std::string scope = "umk";        // "umk" or "tk"
  std::string wrapType = "device";  // "device", "recovery", "recovery_password", "umk_keypair"
  std::string ciphertext;           // wrap-ciphertext form, plain JSON for wraps made here
  std::optional<std::string> workspaceId;
  std::optional<std::string> memberUserId;
  std::optional<std::string> userId;
  nlohmann::ordered_json metadata = nlohmann::ordered_json::object();
  std::optional<RecordTime> createdAt;
  AccessMethodTargetStatuses targetStatuses;

  // Aliases: "api_row_id", then "apiRowId", then "id"; "target_statuses",
  // then "targetStatuses". FormatError for a non-object value or a
  // "metadata" that is present but not an object.
  static KeyWrapRecord fromJson(const nlohmann::ordered_json& value);
  // "wrap_id", "api_row_id" when present, "key_id", "scope", "wrap_type",
  // "ciphertext", "workspace_id", "member_user_id", "user_id" (null when
  // absent), "metadata", "target_statuses", "created_at" when present.
  nlohmann::ordered_json toJson() const;

  // Keeps the old apiRowId when none is given.
  KeyWrapRecord copyWith(AccessMethodTargetStatuses newTargetStatuses,
                         std::optional<std::string> newApiRowId = std::nullopt) const;
  bool isPublishedAndReadBackVerified(std::string_view target) const;
  // userId for a UMK wrap, memberUserId for any other scope.
  const std::optional<std::string>& ownerId() const;

  bool operator==(const KeyWrapRecord&) const = default;
};

}  // namespace qv::crypto
