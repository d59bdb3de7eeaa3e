// NetworkSync: the HTTP transport. One run walks the resolved sync scopes
// (the personal scope first) and runs one pass per scope: handshake when
// the scope has no state, re-encryption of pending rows under retired keys,
// pull and merge, pending key-wrap publication, lease and upload, cursors,
// one sync event. A failing scope does not stop the others; the run fails
// with the first failure after the last scope. Cursors move only after the
// call that justifies them, so a pass cut short repeats its work next time
// (the merge is idempotent). Loop thread only; one run at a time (BaseSync).
#pragma once

#include <nlohmann/json.hpp>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/async/clock.h"
#include "base/async/task.h"
#include "quillvane/app_version.h"
#include "quillvane/synchronization/base_sync.h"
#include "quillvane/synchronization/http/http_handshake_reset.h"
#include "quillvane/synchronization/http/sync_http_api.h"
#include "quillvane/synchronization/http/upload_encryption_guard.h"
#include "quillvane/synchronization/sync_event.h"
#include "quillvane_crypto/records/dek_wrap_record.h"
#include "quillvane_crypto/records/enums.h"
#include "quillvane_crypto/records/key_wrap_record.h"
#include "quillvane_crypto/records/wrap_publication_acknowledgement.h"
#include "quillvane_schema/sync/sync_data_structure.h"

namespace qv {
class AppLogger;
class QuillvaneApiService;
class SynchronizationBloc;
namespace schema {
class Database;
}
namespace keys {
class EpochKeyManager;
class EpochKeyProvisioningService;
}  // namespace keys
namespace epochs {
class EpochReencryptionService;
}
}  // namespace qv

namespace qv::sync::http {

// The access token's "sub" and "user_id" name different users: the rows of
// which principal may leave is unknown, so the cycle uploads nothing.
class ConflictingPrincipalClaimsError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// What the pending-wrap step needs of the key manager and the key
// provisioning service.
struct PendingWrapSources {
  std::function<Task<std::vector<crypto::KeyWrapRecord>>()> wrapsNeedingServerUpload;
  std::function<Task<crypto::WrapPublicationAcknowledgement>(crypto::KeyWrapRecord)> publishWrap;
  std::function<Task<std::vector<crypto::DekWrapRecord>>()> dekWrapsNeedingServerUpload;
  std::function<Task<crypto::PendingWorkspaceDekWrapOutcome>(crypto::DekWrapRecord)> reconcileWorkspaceDekWrap;
  std::function<Task<bool>(crypto::DekWrapRecord)> publishDekWrap;
  std::function<Task<void>(crypto::DekWrapRecord)> markDekWrapUploaded;
};

// Publishes the stored recovery wraps the server does not hold yet; one that
// fails stays pending for the next try. Never throws for a wrap.
Task<void> publishPendingRecoveryWrapsToHttp(const PendingWrapSources& sources, std::string prefix, AppLogger& log);

struct ReencryptionRequest {
  std::string newDekId;
  std::string oldDekId;
  // "umk" for private Epochs, "tk" for team ones.
  std::string scope;
  std::optional<std::string> workspaceId;
  std::vector<std::string> epochIds;
};

// A re-encryption service bound to the transport's database, disposed after
// the reconciliation that opened it.
struct EpochReencryption {
  std::function<Task<void>(ReencryptionRequest)> reencrypt;
  std::function<void()> dispose;
};

// The same over the session's services.
PendingWrapSources pendingWrapSourcesOf(std::shared_ptr<keys::EpochKeyManager> keyManager,
                                        std::shared_ptr<keys::EpochKeyProvisioningService> provisioning);
EpochReencryption reencryptionOf(const epochs::EpochReencryptionService& service,
                                 std::shared_ptr<schema::Database> database);

struct NetworkSyncCollaborators {
  Duration period{};
  std::shared_ptr<AppLogger> log;
  BaseSync::MergeData mergeSyncData;
  BaseSync::CaptureChangeset captureChangeset;
  std::string nodeId;
  std::shared_ptr<QuillvaneApiService> api;
  std::shared_ptr<SynchronizationBloc> bloc;
  std::shared_ptr<SyncEventPipe> events;
  std::function<Task<std::vector<std::string>>()> resolveSyncScopeIds;
  // Both optional: absent when the key-wrap remote service is not there.
  std::function<Task<std::optional<std::string>>()> fetchActivePersonalDekId;
  std::function<Task<std::optional<std::string>>(std::string)> fetchActiveWorkspaceDekId;
  std::shared_ptr<schema::Database> database;
  std::function<Task<void>()> refreshCurrentUser;
  // Optional: the content keys the access reconciliation keeps back.
  std::function<Task<std::set<std::string>>()> readSuppressedContentKeyIds;

  // From the service container, looked up when used; each may throw.
  std::function<DekResolver()> keyManager;
  std::function<PendingWrapSources()> pendingWraps;
  std::function<EpochReencryption()> reencryption;
  // The database the container has registered (null: none).
  std::function<std::shared_ptr<schema::Database>()> registeredDatabase;
  std::function<Task<bool>(std::string principal, std::vector<nlohmann::json> users)> rememberHttpPrincipalUser;

  const Clock* clock = &SystemClock::instance();
  std::string appVersion = kQuillvaneVersion;
};

class NetworkSync : public BaseSync {
 public:
  explicit NetworkSync(NetworkSyncCollaborators with);

  Task<std::optional<std::string>> requestServerReset(std::string scopeId, std::string reasonCode,
                                                      std::string reasonNotes);
  std::vector<std::string> syncCapabilities() const { return handshake_.syncCapabilities(); }

  // --- Upload preparation (public for the tests of its rules).
  Task<schema::Changeset> capturePendingLocalChangeset(std::string uploadCursor);
  std::optional<crdt::Hlc> decodeCursorAnchor(const std::string& cursor);
  std::string maxEncodedCursor(const std::string& first, const std::string& second);
  Task<std::optional<std::string>> latestEncodedCursorForPayload(std::optional<std::string> payload);
  Task<std::pair<std::optional<std::string>, std::int64_t>> prepareLocalPayloadWithSizeFromChangeset(
      schema::Changeset changeset, bool isPersonal, std::string scopeId);
  Task<schema::Changeset> filterChangesetForWorkspaceScope(schema::Changeset changeset, bool isPersonal,
                                                           std::string scopeId);
  Task<std::int64_t> applyRemotePayload(std::string payload, bool isPersonal, std::string scopeId);
  Task<schema::Changeset> reconcilePendingEncryptedChangeset(schema::Changeset changeset, std::string uploadCursor,
                                                             bool isPersonal, std::string scopeId);
  Task<std::optional<std::string>> resolveCanonicalPrincipalId();
  Task<void> logChangesetPreview(std::string label, std::string cursor, bool isPersonal, std::string payload,
                                 std::string scopeId);
  // The forms of the preview line: a value cut to 77 characters and "..."
  // past 80, line breaks as "\n"; e-mail and user name never shown.
  static std::string previewValue(const crdt::ChangesetRow& row, const char* column);
  static std::string userPreview(const crdt::ChangesetRow& row);
  static std::string personalInformationPreview(const crdt::ChangesetRow& row);
  // Active-key lookups the last reconciliation made (one per key).
  const ActiveDekLookupState& lastReconciliationLookups() const { return reconcile_lookups_; }

 protected:
  Task<void> syncImpl() override;
  Task<std::optional<std::int64_t>> syncScopePass(std::string scopeId, bool isPersonal,
                                                  bool completesFullCycle = false);
  Task<void> assertHttpSyncAllowed();
  Task<std::vector<std::string>> resolveSyncScopeIds() { return with_.resolveSyncScopeIds(); }

 private:
  struct PullPullErrorHandlingResult {
    bool requiresHandshake = false;
    bool transientDatabaseUnavailable = false;
    bool accessDenied = false;
  };
  struct Lease {
    std::string leaseToken;
    std::int64_t bytesAllocated = 0;
    Instant expiresAt;
  };
  // The pass's changeset and the cursors read with it.
  struct PassState {
    std::string downloadCursor;
    std::string uploadCursor;
    schema::Changeset pending;
  };

  Task<void> syncAllScopes();
  Task<std::optional<std::int64_t>> performScopePass(std::string scopeId, bool completesFullCycle, bool isPersonal);
  Task<bool> ensureHandshakeForScopePass(std::string scopeId, bool isPersonal);
  Task<PassState> readCursorsAndCapture(const std::string& scopeId, bool isPersonal);
  // The log lines of a phase's failure: each is followed by the scope (the
  // failed line by the error).
  struct PhaseLines {
    std::string deferring;
    std::string failed;
    std::string denied;
  };
  // Classifies and logs a failed call of a phase.
  Task<PullPullErrorHandlingResult> handlePhaseFailure(std::exception_ptr failure, bool isPersonal, std::string scopeId,
                                                       PhaseLines lines);
  Task<PullPullErrorHandlingResult> handlePullPullError(std::exception_ptr error, bool isPersonal, std::string scopeId);
  std::exception_ptr updateRequiredFromError(const std::exception_ptr& error);
  std::exception_ptr asPersonalDiagnostic(const std::exception_ptr& error);
  Task<void> publishPendingKeyWraps();
  void sendSyncEvent(std::int64_t count, bool isPersonal, bool completesFullCycle);
  std::optional<Instant> backoffUntil(const std::string& scopeId) const;

  Task<schema::Changeset> eligibleForUpload(schema::Changeset changeset, bool isPersonal, const std::string& scopeId,
                                            bool logExclusions);
  Task<bool> epochBelongsToWorkspaceScope(std::string epochId, bool isPersonal, std::string scopeId);
  Task<std::optional<std::string>> activeDekIdFor(const crdt::ChangesetRow& row, bool isPrivate);
  std::string scopeText(const std::string& scopeId, bool isPersonal) const;
  static std::string passKind(bool isPersonal);

  NetworkSyncCollaborators with_;
  std::shared_ptr<SyncHttpApi> api_;
  HttpHandshakeReset handshake_;
  UploadEncryptionGuard guard_;
  std::map<std::string, Instant> scope_backoff_until_;
  std::map<std::string, Lease> upload_leases_;
  ActiveDekLookupState reconcile_lookups_;
  // The last principal read found conflicting claims.
  bool principal_conflict_ = false;
};

// The recovery flows' entry: one pass of the personal scope, through the
// transport's serialized run.
class RecoveryNetworkSync : public NetworkSync {
 public:
  using NetworkSync::NetworkSync;
  // State error "Recovery Personal sync scope changed." when the given id is
  // not the first resolved scope.
  Task<void> syncPersonalScope(std::string scopeId);
};

}  // namespace qv::sync::http
