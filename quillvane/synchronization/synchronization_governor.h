// SynchronizationGovernor: the session's one sync coordinator. It owns both
// transports (HTTP and shared folder), starts the one the sync authority
// names, runs passes on demand, stops both, resolves the HTTP scopes and
// announces every state change on its event pipe, which it creates empty
// and never closes. The sync settings are asked before every start and pass.
//
// Promises beyond a plain coordinator:
// - a pass runs only with the personal scope first: an account whose
//   personal scope cannot be told gets no pass at all;
// - the user's HTTP reset never overlaps a pass: it waits for a running one
//   and then runs as a serialized run of the HTTP transport;
// - `stop` cancels the running HTTP pass's requests and returns once the
//   pass has ended; the pass stores nothing before a call succeeded, so a
//   cancelled pass loses nothing.
// Loop thread only. Hold it in a std::shared_ptr.
#pragma once

#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/async/clock.h"
#include "base/async/subscription.h"
#include "base/async/task.h"
#include "base/http/cancellation.h"
#include "base/time/instant.h"
#include "quillvane/bloc/account_collaborators.h"
#include "quillvane/synchronization/filesystem/filesystem_sync.h"
#include "quillvane/synchronization/http/network_sync.h"
#include "quillvane/synchronization/sync_event.h"
#include "quillvane/synchronization/sync_scopes.h"
#include "quillvane/synchronization/sync_update_required.h"

namespace qv {
class AppLogger;
class QuillvaneApiService;
class SecureStorage;
class SynchronizationBloc;
namespace schema {
class Database;
}
namespace synchronization {
class SynchronizationDataOperations;
}
}  // namespace qv

namespace qv {

// The resolver of the active Personal data key ran without a current user.
inline constexpr char kCurrentUserRequiredForPersonalDek[] =
    "Current user identity is required to resolve the active personal DEK pointer";

struct SynchronizationGovernorCollaborators {
  std::shared_ptr<schema::Database> database;
  std::shared_ptr<SynchronizationBloc> settings;
  std::shared_ptr<QuillvaneApiService> api;
  std::shared_ptr<AppLogger> log;
  // Where the folder transport keeps the folder's sync key.
  std::shared_ptr<SecureStorage> secureStorage;

  // The rest is optional; each is asked when used.
  // The user state holder: consolidation after merges, and the reload the
  // HTTP transport asks for.
  std::function<Task<void>()> consolidateUser;
  std::function<Task<void>()> refreshCurrentUser;
  // The data-key prefetch of merged Epoch rows.
  std::function<Task<void>(std::vector<nlohmann::json>)> enqueueEpochsForPrefetch;
  // The key manager's current user id.
  std::function<Task<std::optional<std::string>>()> currentUserId;
  // The key-wrap remote service's active pointers; absent without one.
  std::function<Task<std::optional<std::string>>(std::string userId)> fetchActivePersonalDekId;
  std::function<Task<std::optional<std::string>>(std::string workspaceId)> fetchActiveWorkspaceDekId;
  // The access reconciliation's suppressed content keys; absent without one.
  std::function<Task<std::set<std::string>>()> readSuppressedContentKeyIds;
  // The folder key store's copy of the stored access wraps into the folder.
  std::function<Task<void>()> copyStoredRecoveryWrapsToFilesystem;
  // Fills the HTTP transport's service lookups (key manager, pending wraps,
  // re-encryption, registered database, remembered user).
  std::function<void(sync::http::NetworkSyncCollaborators&)> addHttpServices;

  const Clock* clock = &SystemClock::instance();
};

class SynchronizationGovernor final : public NetworkSyncStateRefresher,
                                      public std::enable_shared_from_this<SynchronizationGovernor> {
 public:
  using ReadyCallback = std::function<Task<void>(std::string nodeId)>;

  // The container version both transports read and write.
  static constexpr std::int64_t kSchemaVersion = 6;

  explicit SynchronizationGovernor(SynchronizationGovernorCollaborators with);
  ~SynchronizationGovernor() override;
  SynchronizationGovernor(const SynchronizationGovernor&) = delete;
  SynchronizationGovernor& operator=(const SynchronizationGovernor&) = delete;

  // --- Life cycle
  // Once the entry database is open: init.
  Task<void> deferredInit(Duration period, ReadyCallback ready);
  // Builds both transports (once) and awaits `ready` with the node id.
  Task<void> init(Duration period, ReadyCallback ready);
  // Starts the timer of the current authority's transport; runs no pass.
  Task<void> start();
  // One pass now on the current authority's transport, unless one runs.
  Task<void> triggerSync();
  // Stops both transports (folder first), cancelling the HTTP pass's
  // requests and waiting for running passes to end.
  Task<void> stop();

  // --- HTTP
  Task<void> refreshNetworkSyncState() override;
  // One HTTP pass now; failures are announced and rethrown.
  Task<void> manualNetworkSync();
  // Resets the personal scope on the server, then runs a pass; gives the
  // server's reset token or none.
  Task<std::optional<std::string>> resetHttpSync();
  // One personal-scope pass; true only when it ran and ended without a
  // failure, so what was pending reached the server.
  Task<bool> runPersonalSyncPass();

  // --- Folder
  Task<std::string> setSyncPath(std::string path);
  Task<void> clearSyncPath();
  Task<FilesystemResetResult> resetFileSync();

  // --- Recovery
  Task<void> verifiedRecoveryNetworkSync(std::string scopeId);
  Task<std::string> recoveryPersonalSyncScopeId();

  // --- Data operations (the transports' merges)
  Task<void> mergeSyncData(schema::SyncDataStructure data, bool consolidateUser = true);
  Task<void> mergeSyncDataWithoutConsolidation(schema::SyncDataStructure data);

  // --- Getters
  const std::shared_ptr<SyncEventPipe>& eventPipe() const { return events_; }
  const std::string& nodeId() const { return node_id_; }
  std::optional<SyncUpdateRequiredException> updateRequired() const { return tracker_.current(); }
  bool isSyncingError() const { return tracker_.filesystemResetPath().has_value(); }
  bool isInitialized() const { return http_ != nullptr; }
  // The transports, once built (tests and the sync screen read their state).
  const std::shared_ptr<FilesystemSync>& filesystemTransport() const { return folder_; }
  std::shared_ptr<BaseSync> networkTransport() const;

  Task<std::vector<std::string>> resolveSyncScopeIds();

 private:
  class GovernedNetworkSync;
  // A transport's attached run channel: kept alive here, listened to.
  struct RunSubscription {
    std::shared_ptr<SyncReportChannel> channel;
    Subscription listening;
  };

  void buildFilesystemTransport(Duration period);
  void buildNetworkTransport(Duration period);
  sync::http::NetworkSyncCollaborators networkCollaborators(Duration period);
  void startFilesystemTimer();
  void startNetworkTimer();
  Task<void> stopTransport(BaseSync& transport, std::optional<RunSubscription>& runs, SyncEventSource source);
  // Runs an HTTP pass; a failure is announced, then rethrown.
  Task<void> announcedNetworkPass(std::function<Task<void>()> pass);
  // Waits while an HTTP pass runs, whatever it ends with.
  Task<void> waitForNetworkPass();
  void refreshFilesystemPath();
  void emit(SyncEventType type, SyncEventSource source);
  void announceFailure(std::exception_ptr error);
  Task<std::optional<std::string>> activePersonalDekId();

  SynchronizationGovernorCollaborators with_;
  std::shared_ptr<synchronization::SynchronizationDataOperations> operations_;
  std::shared_ptr<FilesystemSync> folder_;
  std::shared_ptr<GovernedNetworkSync> http_;
  std::shared_ptr<SyncEventPipe> events_ = std::make_shared<SyncEventPipe>();
  SyncUpdateRequiredTracker tracker_;
  Subscription tracker_listening_;
  Subscription settings_listening_;
  std::optional<RunSubscription> http_runs_;
  std::optional<RunSubscription> folder_runs_;
  // Cancels the requests of the HTTP pass in flight; replaced after a stop.
  std::shared_ptr<CancellationSource> pass_cancellation_ = std::make_shared<CancellationSource>();
  std::string node_id_;
};

}  // namespace qv
