#include "quillvane/synchronization/synchronization_governor.h"

#include <chrono>
#include <stdexcept>
#include <utility>

#include "base/async/context.h"
#include "base/async/sleep.h"
#include "quillvane/bloc/synchronization_bloc.h"
#include "quillvane/services/api/request_cancellation.h"
#include "quillvane/synchronization/http/sync_http_api.h"
#include "quillvane/synchronization/sync_data_operations.h"
#include "quillvane/utils/app_logger.h"
#include "quillvane_schema/database/database.h"

namespace qv {

namespace {

constexpr auto kStopPollInterval = std::chrono::milliseconds(100);

// What an announcement carries: a thrown value that is no exception becomes
// a plain one with the value's text.
std::exception_ptr asException(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception&) {
    return error;
  } catch (...) {
    return std::make_exception_ptr(std::runtime_error(sync::http::syncFailureText(error)));
  }
}

}  // namespace

// The HTTP transport whose every request runs under the governor's pass
// cancellation, so stop can end a pass at once.
class SynchronizationGovernor::GovernedNetworkSync final : public sync::http::RecoveryNetworkSync {
 public:
  GovernedNetworkSync(sync::http::NetworkSyncCollaborators with, std::function<CancellationToken()> cancellation)
      : RecoveryNetworkSync(std::move(with)), cancellation_(std::move(cancellation)) {}

  Task<void> recoveryPass(std::string scopeId) {
    Task<void> pass = syncPersonalScope(std::move(scopeId));
    co_await withContext(kRequestCancellation, cancellation_(), std::move(pass));
  }

  Task<std::optional<std::string>> reset(std::string scopeId) {
    Task<std::optional<std::string>> reset =
        requestServerReset(std::move(scopeId), "user_requested", "User manually requested reset from UI");
    co_return co_await withContext(kRequestCancellation, cancellation_(), std::move(reset));
  }

 protected:
  Task<void> syncImpl() override {
    Task<void> pass = sync::http::NetworkSync::syncImpl();
    co_await withContext(kRequestCancellation, cancellation_(), std::move(pass));
  }

 private:
  std::function<CancellationToken()> cancellation_;
};

SynchronizationGovernor::SynchronizationGovernor(SynchronizationGovernorCollaborators with) : with_(std::move(with)) {
  // The tracker listens first, so it sees every event.
  tracker_listening_ = events_->listen([this](const SyncEvent& event) { tracker_.onEvent(event); });
  synchronization::SyncDataCollaborators data;
  data.database = with_.database;
  data.log = with_.log;
  data.consolidateUser = with_.consolidateUser;
  data.enqueueEpochsForPrefetch = with_.enqueueEpochsForPrefetch;
  std::weak_ptr<SynchronizationBloc> settings = with_.settings;
  data.assertOrdinarySyncAllowed = [settings]() -> Task<void> {
    if (auto held = settings.lock()) co_await held->assertOrdinarySyncAllowed();
  };
  operations_ = std::make_shared<synchronization::SynchronizationDataOperations>(std::move(data));
  settings_listening_ =
      with_.settings->syncSettingsChanged().listen([this](const SyncSettingsChange&) { refreshFilesystemPath(); });
}

SynchronizationGovernor::~SynchronizationGovernor() { pass_cancellation_->cancel(); }

std::shared_ptr<BaseSync> SynchronizationGovernor::networkTransport() const { return http_; }

// ---- Life cycle

Task<void> SynchronizationGovernor::deferredInit(Duration period, ReadyCallback ready) {
  co_await with_.database->ensureOpen();
  co_await init(period, std::move(ready));
}

Task<void> SynchronizationGovernor::init(Duration period, ReadyCallback ready) {
  if (http_) co_return;
  refreshFilesystemPath();
  node_id_ = with_.database->nodeId();
  buildFilesystemTransport(period);
  buildNetworkTransport(period);
  if (ready) co_await ready(node_id_);
}

void SynchronizationGovernor::buildFilesystemTransport(Duration period) {
  FilesystemSyncCollaborators folder;
  folder.settings = with_.settings;
  folder.secureStorage = with_.secureStorage;
  folder.events = events_;
  folder.consolidateUser = with_.consolidateUser;
  folder.readSuppressedContentKeyIds = with_.readSuppressedContentKeyIds;
  auto operations = operations_;
  BaseSync::MergeData merge = [operations](schema::SyncDataStructure data) {
    return operations->mergeSyncDataWithoutConsolidation(std::move(data));
  };
  BaseSync::CaptureChangeset capture = [operations](std::optional<crdt::Hlc> cursor) {
    return operations->sendFilesystemChangeset(cursor);
  };
  folder_ = std::make_shared<FilesystemSync>(period, node_id_, with_.log, std::move(merge), std::move(capture),
                                             std::move(folder));
}

sync::http::NetworkSyncCollaborators SynchronizationGovernor::networkCollaborators(Duration period) {
  sync::http::NetworkSyncCollaborators with;
  with.period = period;
  with.log = with_.log;
  auto operations = operations_;
  with.mergeSyncData = [operations](schema::SyncDataStructure data) {
    return operations->mergeSyncData(std::move(data));
  };
  with.captureChangeset = [operations](std::optional<crdt::Hlc> cursor) {
    return operations->getIncrementalChangeset(cursor);
  };
  with.nodeId = node_id_;
  with.api = with_.api;
  with.bloc = with_.settings;
  with.events = events_;
  auto api = with_.api;
  auto log = with_.log;
  with.resolveSyncScopeIds = [api, log]() { return synchronization::resolveSyncScopeIds(*api, *log); };
  if (with_.fetchActivePersonalDekId && with_.fetchActiveWorkspaceDekId) {
    std::weak_ptr<SynchronizationGovernor> self = weak_from_this();
    with.fetchActivePersonalDekId = [self]() -> Task<std::optional<std::string>> {
      auto governor = self.lock();
      if (!governor) throw std::runtime_error(kCurrentUserRequiredForPersonalDek);
      co_return co_await governor->activePersonalDekId();
    };
    with.fetchActiveWorkspaceDekId = with_.fetchActiveWorkspaceDekId;
  }
  with.database = with_.database;
  with.refreshCurrentUser = with_.refreshCurrentUser;
  with.readSuppressedContentKeyIds = with_.readSuppressedContentKeyIds;
  with.clock = with_.clock;
  if (with_.addHttpServices) with_.addHttpServices(with);
  return with;
}

void SynchronizationGovernor::buildNetworkTransport(Duration period) {
  std::weak_ptr<SynchronizationGovernor> self = weak_from_this();
  auto cancellation = [self]() {
    auto governor = self.lock();
    return governor ? governor->pass_cancellation_->token() : CancellationToken();
  };
  http_ = std::make_shared<GovernedNetworkSync>(networkCollaborators(period), std::move(cancellation));
}

Task<std::optional<std::string>> SynchronizationGovernor::activePersonalDekId() {
  std::optional<std::string> userId;
  if (with_.currentUserId) userId = co_await with_.currentUserId();
  if (!userId || userId->empty()) throw std::runtime_error(kCurrentUserRequiredForPersonalDek);
  co_return co_await with_.fetchActivePersonalDekId(*userId);
}

Task<void> SynchronizationGovernor::start() {
  const SyncAuthority authority = co_await with_.settings->enforceSingleSyncAuthority();
  refreshFilesystemPath();
  if (folder_ && authority == SyncAuthority::filesystem) startFilesystemTimer();
  if (!http_ || authority != SyncAuthority::http) co_return;
  const bool active = co_await with_.settings->isHttpSyncActive();
  if (active) startNetworkTimer();
}

void SynchronizationGovernor::startFilesystemTimer() {
  folder_runs_.reset();
  std::shared_ptr<SyncReportChannel> channel = folder_->startSync();
  // The folder transport announces its own failures.
  Subscription listening = channel->listen([](const std::exception_ptr&) {});
  folder_runs_ = RunSubscription{std::move(channel), std::move(listening)};
  emit(SyncEventType::start, SyncEventSource::filesystem);
}

void SynchronizationGovernor::startNetworkTimer() {
  http_runs_.reset();
  std::shared_ptr<SyncReportChannel> channel = http_->startSync();
  Subscription listening = channel->listen([this](const std::exception_ptr& error) {
    if (error) announceFailure(error);
  });
  http_runs_ = RunSubscription{std::move(channel), std::move(listening)};
  emit(SyncEventType::start, SyncEventSource::network);
}

Task<void> SynchronizationGovernor::triggerSync() {
  const SyncAuthority authority = co_await with_.settings->enforceSingleSyncAuthority();
  refreshFilesystemPath();
  if (folder_ && authority == SyncAuthority::filesystem && !folder_->isSyncing()) co_await folder_->sync();
  if (!http_ || authority != SyncAuthority::http) co_return;
  const bool active = co_await with_.settings->isHttpSyncActive();
  if (!active || http_->isSyncing()) co_return;
  std::exception_ptr failure;
  try {
    co_await http_->sync();
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) announceFailure(failure);
}

Task<void> SynchronizationGovernor::stop() {
  // The HTTP pass's requests end now rather than at their time-outs; a pass
  // stores nothing before a call succeeded.
  if (http_ && http_->isSyncing()) pass_cancellation_->cancel();
  if (folder_) co_await stopTransport(*folder_, folder_runs_, SyncEventSource::filesystem);
  if (http_) co_await stopTransport(*http_, http_runs_, SyncEventSource::network);
}

Task<void> SynchronizationGovernor::stopTransport(BaseSync& transport, std::optional<RunSubscription>& runs,
                                                  SyncEventSource source) {
  transport.cancelTimer();
  if (source == SyncEventSource::network && transport.isSyncing()) pass_cancellation_->cancel();
  while (transport.isSyncing()) co_await sleepFor(kStopPollInterval);
  if (source == SyncEventSource::network && pass_cancellation_->isCancelled()) {
    pass_cancellation_ = std::make_shared<CancellationSource>();
  }
  runs.reset();
  emit(SyncEventType::stop, source);
}

// ---- HTTP

Task<void> SynchronizationGovernor::refreshNetworkSyncState() {
  if (!http_) co_return;
  const bool active = co_await with_.settings->isHttpSyncActive();
  if (active) {
    if (!http_runs_) startNetworkTimer();
    co_await http_->sync();
    co_return;
  }
  const bool attached = http_runs_.has_value();
  http_->cancelTimer();
  http_runs_.reset();
  if (attached) emit(SyncEventType::stop, SyncEventSource::network);
}

Task<void> SynchronizationGovernor::announcedNetworkPass(std::function<Task<void>()> pass) {
  std::exception_ptr failure;
  try {
    co_await pass();
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) co_return;
  announceFailure(failure);
  std::rethrow_exception(failure);
}

Task<void> SynchronizationGovernor::manualNetworkSync() {
  if (!http_) co_return;
  const bool active = co_await with_.settings->isHttpSyncActive();
  if (!active || http_->isSyncing()) co_return;
  auto transport = http_;
  std::function<Task<void>()> pass = [transport]() { return transport->sync(); };
  co_await announcedNetworkPass(std::move(pass));
}

Task<void> SynchronizationGovernor::waitForNetworkPass() {
  while (http_->isSyncing()) {
    try {
      // Joins the running pass; its failure was reported where it ran.
      co_await http_->sync();
    } catch (...) {
    }
  }
}

Task<std::optional<std::string>> SynchronizationGovernor::resetHttpSync() {
  co_await with_.settings->assertHttpSyncAllowed();
  if (!http_) throw std::runtime_error("HTTP sync not initialized");
  const std::vector<std::string> scopes = co_await resolveSyncScopeIds();
  if (scopes.empty()) throw std::runtime_error("Cannot reset: sync scope id not available");
  // The reset and a pass write the same cursors: the reset runs as a pass
  // of its own, after the one in flight.
  auto transport = http_;
  std::optional<std::string> token;
  bool reset = false;
  const std::string personal = scopes.front();
  std::function<Task<void>()> action = [transport, personal, &token, &reset]() -> Task<void> {
    reset = true;
    token = co_await transport->reset(personal);
  };
  while (!reset) {
    co_await waitForNetworkPass();
    co_await transport->runSerializedSync(action);
  }
  std::exception_ptr failure;
  try {
    co_await manualNetworkSync();
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) announceFailure(failure);
  co_return token;
}

Task<bool> SynchronizationGovernor::runPersonalSyncPass() {
  if (!http_) co_return false;
  const bool active = co_await with_.settings->isHttpSyncActive();
  if (!active) co_return false;
  const std::vector<std::string> scopes = co_await resolveSyncScopeIds();
  if (scopes.empty()) co_return false;
  auto transport = http_;
  const std::string personal = scopes.front();
  std::function<Task<void>()> pass = [transport, personal]() { return transport->recoveryPass(personal); };
  bool uploaded = true;
  try {
    co_await announcedNetworkPass(std::move(pass));
  } catch (...) {
    uploaded = false;
  }
  co_return uploaded;
}

// ---- Folder

Task<std::string> SynchronizationGovernor::setSyncPath(std::string path) {
  std::string stored = co_await with_.settings->setSyncPath(std::move(path));
  refreshFilesystemPath();
  if (with_.copyStoredRecoveryWrapsToFilesystem) {
    try {
      co_await with_.copyStoredRecoveryWrapsToFilesystem();
    } catch (...) {
      with_.log->trace("Failed to copy recovery wraps to filesystem");
    }
  }
  co_return stored;
}

Task<void> SynchronizationGovernor::clearSyncPath() {
  co_await with_.settings->clearSyncPath();
  refreshFilesystemPath();
}

Task<FilesystemResetResult> SynchronizationGovernor::resetFileSync() {
  refreshFilesystemPath();
  const std::optional<std::string> path = tracker_.filesystemResetPath();
  if (!folder_ || !path) co_return FilesystemResetResult::notReset;
  const FilesystemResetResult result = co_await folder_->resetSync(*path);
  if (result == FilesystemResetResult::reset) {
    tracker_.clearFilesystemDiagnosis();
    emit(SyncEventType::stop, SyncEventSource::filesystem);
  }
  co_return result;
}

void SynchronizationGovernor::refreshFilesystemPath() {
  if (tracker_.setFilesystemPath(with_.settings->getSyncPath())) {
    emit(SyncEventType::stop, SyncEventSource::filesystem);
  }
}

// ---- Recovery

Task<void> SynchronizationGovernor::verifiedRecoveryNetworkSync(std::string scopeId) {
  bool ready = http_ != nullptr;
  if (ready) ready = co_await with_.settings->isHttpSyncActive();
  if (!ready || http_->isSyncing()) throw std::runtime_error("Recovery HTTP sync is not ready to run.");
  auto transport = http_;
  std::function<Task<void>()> pass = [transport, scopeId]() { return transport->recoveryPass(scopeId); };
  co_await announcedNetworkPass(std::move(pass));
}

Task<std::string> SynchronizationGovernor::recoveryPersonalSyncScopeId() {
  const std::vector<std::string> scopes = co_await resolveSyncScopeIds();
  if (scopes.empty() || scopes.front().empty()) throw std::runtime_error("Recovery Personal sync scope is unavailable.");
  co_return scopes.front();
}

Task<std::vector<std::string>> SynchronizationGovernor::resolveSyncScopeIds() {
  return synchronization::resolveSyncScopeIds(*with_.api, *with_.log);
}

// ---- Data operations

Task<void> SynchronizationGovernor::mergeSyncData(schema::SyncDataStructure data, bool consolidateUser) {
  return operations_->mergeSyncData(std::move(data), consolidateUser);
}

Task<void> SynchronizationGovernor::mergeSyncDataWithoutConsolidation(schema::SyncDataStructure data) {
  return operations_->mergeSyncDataWithoutConsolidation(std::move(data));
}

// ---- Events

void SynchronizationGovernor::emit(SyncEventType type, SyncEventSource source) {
  events_->add(SyncEvent{.type = type, .source = source});
}

void SynchronizationGovernor::announceFailure(std::exception_ptr error) {
  if (!error) return;
  events_->add(SyncEvent::exception(SyncEventSource::network, asException(std::move(error))));
}

}  // namespace qv
