// The request and response bodies of the five HTTP sync calls. Requests emit
// their keys in wire order (ordered_json); responses read a decoded object
// and raise SyncProtocolTypeError when a listed key has a type the protocol
// does not allow. Keys a response does not list are ignored.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace qv::sync::http {

inline constexpr int kSyncSchemaVersion = 6;
inline constexpr char kCapabilityHttpSync[] = "http-sync";
inline constexpr char kCapabilityActiveDekRotation[] = "crypto.active_dek_rotation.v1";

// A 2xx body that breaks the protocol's types: not an ordinary failure of a
// call, so a scope's error handling lets it through to end the run.
class SyncProtocolTypeError : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

// A fresh lower-case UUID version 4 in canonical form.
std::string newRequestId();

struct HttpSyncHandshakeRequest {
  std::string workspaceId = {};
  std::string nodeId = {};
  int schemaVersion = kSyncSchemaVersion;
  std::string appVersion = {};
  std::vector<std::string> capabilities = {};
  std::optional<std::string> requestId = {};

  HttpSyncHandshakeRequest withRequestId(std::string id) const;
  nlohmann::ordered_json toJson() const;
};

struct HttpSyncHandshakeResponse {
  std::optional<std::int64_t> syncIntervalSeconds = {};
  std::string cursor = {};
  bool resetRequired = false;
  std::optional<std::string> workspaceId = {};
  std::optional<std::int64_t> schemaVersion = {};

  static HttpSyncHandshakeResponse fromJson(const nlohmann::json& object);
};

struct HttpPullPullUpdatesRequest {
  std::string workspaceId = {};
  std::string nodeId = {};
  int schemaVersion = kSyncSchemaVersion;
  std::string cursorBefore = "0";
  std::optional<std::string> requestId = {};

  nlohmann::ordered_json toJson() const;
};

struct HttpPullPullUpdatesResponse {
  std::optional<std::string> serverTimestamp = {};
  std::string cursorAfter = {};
  std::optional<std::string> remoteChangesetSerialized = {};
  std::optional<std::string> workspaceId = {};
  std::optional<std::int64_t> schemaVersion = {};

  static HttpPullPullUpdatesResponse fromJson(const nlohmann::json& object);
};

struct HttpPullPullUploadLeaseRequest {
  std::string workspaceId = {};
  std::string nodeId = {};
  std::string requestId = {};
  std::optional<std::int64_t> pendingChangeBytes = {};

  nlohmann::ordered_json toJson() const;
};

struct HttpPullPullUploadLeaseResponse {
  std::optional<std::string> serverTimestamp = {};
  std::string workspaceId = {};
  std::optional<std::string> nodeId = {};
  std::string leaseToken = {};
  std::int64_t bytesAllocated = 0;
  std::int64_t expiresInSeconds = 0;

  static HttpPullPullUploadLeaseResponse fromJson(const nlohmann::json& object);
};

struct HttpPullPullUploadRequest {
  std::string workspaceId = {};
  std::string nodeId = {};
  std::string cursorBefore = "0";
  std::string leaseToken = {};
  std::string changesetSerialized = {};
  int schemaVersion = kSyncSchemaVersion;
  std::string requestId = {};

  nlohmann::ordered_json toJson() const;
};

struct HttpPullPullUploadResponse {
  std::optional<std::string> serverTimestamp = {};
  std::vector<std::string> conflicts = {};
  std::string cursorAfter = {};
  std::int64_t appliedLocalChanges = 0;
  std::optional<std::string> workspaceId = {};
  std::optional<std::string> nodeId = {};

  static HttpPullPullUploadResponse fromJson(const nlohmann::json& object);
};

inline constexpr char kResetReasonServerRequested[] = "server_requested";
inline constexpr char kResetNotesServerRequested[] = "Server signaled reset_required in handshake response";
inline constexpr char kResetReasonUserRequested[] = "user_requested";
inline constexpr char kResetNotesUserRequested[] = "User manually requested reset from UI";

struct HttpSyncResetRequest {
  std::string workspaceId = {};
  std::string nodeId = {};
  std::string reasonCode = {};
  std::optional<std::string> requestId = {};
  std::string reasonNotes = {};

  nlohmann::ordered_json toJson() const;
};

struct HttpSyncResetResponse {
  std::optional<std::string> cursorClearedAt = {};
  bool resetAcknowledged = false;
  std::string resetToken = {};
  std::optional<std::string> workspaceId = {};
  std::optional<std::string> nodeId = {};
  std::optional<std::int64_t> schemaVersion = {};

  static HttpSyncResetResponse fromJson(const nlohmann::json& object);
};

inline constexpr char kUnknownMachineCode[] = "UNKNOWN_ERROR";

struct HttpSyncErrorResponse {
  std::string machineCode = kUnknownMachineCode;
  std::optional<std::string> message = {};
  bool cursorResetRequired = false;
  std::optional<std::string> workspaceId = {};
  std::optional<std::string> nodeId = {};
  std::optional<std::int64_t> expectedVersion = {};
  // Seconds; a negative value is dropped, a huge one clamped to a day.
  std::optional<std::int64_t> retryAfter = {};

  static HttpSyncErrorResponse fromJson(const nlohmann::json& object);
};

// The longest back-off an error body may ask for; more would overflow an
// instant or a timer on the way and says nothing a day does not.
inline constexpr std::int64_t kMaxRetryAfterSeconds = 24 * 60 * 60;

}  // namespace qv::sync::http
