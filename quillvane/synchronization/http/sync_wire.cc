#include "quillvane/synchronization/http/sync_wire.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/ids/uuid.h"

namespace qv::sync::http {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

[[noreturn]] void typeError(const char* key, const char* expected) {
  throw SyncProtocolTypeError(std::string("Sync response key \"") + key + "\" is not " + expected + ".");
}

// The member, or none when it is absent or null.
const json* member(const json& object, const char* key) {
  const auto found = object.find(key);
  if (found == object.end() || found->is_null()) return nullptr;
  return &*found;
}

std::optional<std::string> optionalText(const json& object, const char* key) {
  const json* value = member(object, key);
  if (!value) return std::nullopt;
  if (!value->is_string()) typeError(key, "a string");
  return value->get<std::string>();
}

std::string text(const json& object, const char* key) { return optionalText(object, key).value_or(""); }

std::optional<std::int64_t> optionalInteger(const json& object, const char* key) {
  const json* value = member(object, key);
  if (!value) return std::nullopt;
  if (value->is_number_unsigned()) {
    const auto wide = value->get<std::uint64_t>();
    return static_cast<std::int64_t>(std::min<std::uint64_t>(wide, std::numeric_limits<std::int64_t>::max()));
  }
  if (!value->is_number_integer()) typeError(key, "an integer");
  return value->get<std::int64_t>();
}

bool boolean(const json& object, const char* key) {
  const json* value = member(object, key);
  if (!value) return false;
  if (!value->is_boolean()) typeError(key, "a boolean");
  return value->get<bool>();
}

void requireObject(const json& object) {
  if (!object.is_object()) throw SyncProtocolTypeError("Sync response is not a JSON object.");
}

}  // namespace

std::string newRequestId() { return generateUuidV4(); }

HttpSyncHandshakeRequest HttpSyncHandshakeRequest::withRequestId(std::string id) const {
  HttpSyncHandshakeRequest copy = *this;
  copy.requestId = std::move(id);
  copy.schemaVersion = kSyncSchemaVersion;
  return copy;
}

ordered_json HttpSyncHandshakeRequest::toJson() const {
  ordered_json out = ordered_json::object();
  out["workspace_id"] = workspaceId;
  out["node_id"] = nodeId;
  out["schema_version"] = schemaVersion;
  out["app_version"] = appVersion;
  out["capabilities"] = capabilities;
  if (requestId) out["request_id"] = *requestId;
  return out;
}

HttpSyncHandshakeResponse HttpSyncHandshakeResponse::fromJson(const json& object) {
  requireObject(object);
  HttpSyncHandshakeResponse out;
  // Any number counts, truncated to whole seconds; other types are ignored.
  if (const json* interval = member(object, "sync_interval_seconds"); interval && interval->is_number()) {
    if (interval->is_number_float()) {
      const double seconds = std::trunc(interval->get<double>());
      if (std::isfinite(seconds)) {
        const double bound = static_cast<double>(std::numeric_limits<std::int32_t>::max());
        out.syncIntervalSeconds = static_cast<std::int64_t>(std::clamp(seconds, -bound, bound));
      }
    } else {
      out.syncIntervalSeconds = optionalInteger(object, "sync_interval_seconds");
    }
  }
  out.cursor = text(object, "cursor");
  out.resetRequired = boolean(object, "reset_required");
  out.workspaceId = optionalText(object, "workspace_id");
  out.schemaVersion = optionalInteger(object, "schema_version");
  return out;
}

ordered_json HttpPullPullUpdatesRequest::toJson() const {
  ordered_json out = ordered_json::object();
  out["workspace_id"] = workspaceId;
  out["node_id"] = nodeId;
  out["schema_version"] = schemaVersion;
  out["cursor_before"] = cursorBefore.empty() ? std::string("0") : cursorBefore;
  if (requestId) out["request_id"] = *requestId;
  return out;
}

HttpPullPullUpdatesResponse HttpPullPullUpdatesResponse::fromJson(const json& object) {
  requireObject(object);
  HttpPullPullUpdatesResponse out;
  out.serverTimestamp = optionalText(object, "server_timestamp");
  out.cursorAfter = text(object, "cursor_after");
  out.remoteChangesetSerialized = optionalText(object, "remote_changeset_serialized");
  out.workspaceId = optionalText(object, "workspace_id");
  out.schemaVersion = optionalInteger(object, "schema_version");
  return out;
}

ordered_json HttpPullPullUploadLeaseRequest::toJson() const {
  ordered_json out = ordered_json::object();
  out["workspace_id"] = workspaceId;
  out["node_id"] = nodeId;
  out["request_id"] = requestId;
  if (pendingChangeBytes) out["pending_change_bytes"] = *pendingChangeBytes;
  return out;
}

HttpPullPullUploadLeaseResponse HttpPullPullUploadLeaseResponse::fromJson(const json& object) {
  requireObject(object);
  HttpPullPullUploadLeaseResponse out;
  out.serverTimestamp = optionalText(object, "server_timestamp");
  out.workspaceId = text(object, "workspace_id");
  out.nodeId = optionalText(object, "node_id");
  out.leaseToken = text(object, "lease_token");
  out.bytesAllocated = optionalInteger(object, "bytes_allocated").value_or(0);
  out.expiresInSeconds = optionalInteger(object, "expires_in_seconds").value_or(0);
  return out;
}

ordered_json HttpPullPullUploadRequest::toJson() const {
  ordered_json out = ordered_json::object();
  out["workspace_id"] = workspaceId;
  out["node_id"] = nodeId;
  out["cursor_before"] = cursorBefore;
  out["lease_token"] = leaseToken;
  out["changeset_serialized"] = changesetSerialized;
  out["schema_version"] = schemaVersion;
  out["request_id"] = requestId;
  return out;
}

HttpPullPullUploadResponse HttpPullPullUploadResponse::fromJson(const json& object) {
  requireObject(object);
  HttpPullPullUploadResponse out;
  out.serverTimestamp = optionalText(object, "server_timestamp");
  if (const json* conflicts = member(object, "conflicts")) {
    if (!conflicts->is_array()) typeError("conflicts", "an array");
    for (const auto& element : *conflicts) out.conflicts.push_back(element.is_string() ? element.get<std::string>() : element.dump());
  }
  out.cursorAfter = text(object, "cursor_after");
  out.appliedLocalChanges = optionalInteger(object, "applied_local_changes").value_or(0);
  out.workspaceId = optionalText(object, "workspace_id");
  out.nodeId = optionalText(object, "node_id");
  return out;
}

ordered_json HttpSyncResetRequest::toJson() const {
  ordered_json out = ordered_json::object();
  out["workspace_id"] = workspaceId;
  out["node_id"] = nodeId;
  out["reason_code"] = reasonCode;
  if (requestId) out["request_id"] = *requestId;
  if (!reasonNotes.empty()) out["reason_notes"] = reasonNotes;
  return out;
}

HttpSyncResetResponse HttpSyncResetResponse::fromJson(const json& object) {
  requireObject(object);
  HttpSyncResetResponse out;
  out.cursorClearedAt = optionalText(object, "cursor_cleared_at");
  out.resetAcknowledged = boolean(object, "reset_acknowledged");
  out.resetToken = text(object, "reset_token");
  out.workspaceId = optionalText(object, "workspace_id");
  out.nodeId = optionalText(object, "node_id");
  out.schemaVersion = optionalInteger(object, "schema_version");
  return out;
}

HttpSyncErrorResponse HttpSyncErrorResponse::fromJson(const json& object) {
  requireObject(object);
  HttpSyncErrorResponse out;
  std::optional<std::string> code = optionalText(object, "machine_code");
  if (!code) code = optionalText(object, "machineCode");
  if (code) out.machineCode = *code;
  out.message = optionalText(object, "message");
  out.cursorResetRequired = boolean(object, "cursor_reset_required");
  out.workspaceId = optionalText(object, "workspace_id");
  out.nodeId = optionalText(object, "node_id");
  out.expectedVersion = optionalInteger(object, "expected_version");
  if (const auto retry = optionalInteger(object, "retry_after"); retry && *retry >= 0)
    out.retryAfter = std::min(*retry, kMaxRetryAfterSeconds);
  return out;
}

}  // namespace qv::sync::http
