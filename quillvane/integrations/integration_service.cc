#include "quillvane/integrations/integration_service.h"

#include <algorithm>
#include <set>

#include "base/async/combinators.h"
#include "base/async/completer.h"
#include "base/async/detach.h"
#include "base/async/errors.h"
#include "base/async/join.h"
#include "base/async/sleep.h"
#include "quillvane/integrations/atlassian/jira_bloc.h"
#include "quillvane/integrations/atlassian/jira_integration_api_wrapper.h"
#include "quillvane/integrations/atlassian/jira_session_scope.h"
#include "quillvane/integrations/multica/multica_integration_service.h"
#include "quillvane/integrations/project_keys_remote_service.h"
#include "quillvane/services/workspaces/workspace_metadata_service.h"
#include "quillvane/utils/app_logger.h"
#include "quillvane/utils/unhandled_error.h"

namespace qv {

namespace {

using Wrapper = jira::JiraIntegrationAPIWrapper;

constexpr Duration kConfigPollStep = std::chrono::milliseconds(500);
constexpr Duration kConfigPollLimit = std::chrono::seconds(10);

std::shared_ptr<jira::JiraSessionScope> scopeAtConstruction() {
  std::shared_ptr<jira::JiraSessionScope> scope = jira::JiraSessionScope::ambient();
  if (!scope) scope = Wrapper::currentSession();
  scope->check();
  return scope;
}

// Ignored on purpose: the refresh pass never fails towards its caller.
void quietly(Task<void> task) { detach(std::move(task), [](std::exception_ptr) {}); }

Task<std::vector<WorkspaceMetadata>> workspacesOf(std::weak_ptr<WorkspaceMetadataService> held) {
  std::shared_ptr<WorkspaceMetadataService> service = held.lock();
  if (!service) co_return std::vector<WorkspaceMetadata>{};
  co_return co_await service->getWorkspaces();
}

// Waits for `work` at most `limit` without ending it: the wait ends, the
// work runs on. The limit runs on the service's scheduler, not the ambient
// one, so the time of the wait is the service's own.
Task<void> waitAtMost(Task<void> work, Duration limit, Scheduler& scheduler) {
  Completer<void> finished;
  detach(
      [](Task<void> inner, Completer<void> done) -> Task<void> {
        std::exception_ptr failure;
        try {
          co_await std::move(inner);
        } catch (...) {
          failure = std::current_exception();
        }
        if (done.isCompleted()) co_return;
        if (failure) {
          done.fail(failure);
        } else {
          done.complete();
        }
      }(std::move(work), finished),
      [](std::exception_ptr) {});
  TimerHandle limitTimer = scheduler.schedule(limit, [finished]() mutable {
    if (!finished.isCompleted()) finished.fail(std::make_exception_ptr(TimeoutError()));
  });
  co_await finished.future();
}

}  // namespace

IntegrationService::IntegrationService() = default;

IntegrationService::IntegrationService(std::shared_ptr<jira::JiraBloc> jiraBloc,
                                       std::shared_ptr<IntegrationDataRepository> repository,
                                       std::shared_ptr<QuillvaneApiService> api, std::shared_ptr<AppLogger> log,
                                       std::shared_ptr<multica::MulticaIntegrationService> multica,
                                       Scheduler& scheduler)
    : jira_(std::move(jiraBloc)),
      repository_(std::move(repository)),
      api_(std::move(api)),
      log_(log ? std::move(log) : resolveLoggerOrFallback()),
      multica_(std::move(multica)),
      scheduler_(&scheduler),
      scope_(scopeAtConstruction()) {}

IntegrationService::~IntegrationService() {
  if (timer_) timer_->cancel();
}

template <class T>
Task<T> IntegrationService::inScope(std::function<Task<T>()> body) {
  return scope_->run<T>(std::move(body));
}

void IntegrationService::attachProjectKeyRefresh(std::shared_ptr<WorkspaceMetadataService> workspaces) {
  std::weak_ptr<WorkspaceMetadataService> held = workspaces;
  attachProjectKeyRefresh(WorkspaceReader([held] { return workspacesOf(held); }));
}

void IntegrationService::attachProjectKeyRefresh(WorkspaceReader workspaces) {
  if (disposed_) return;
  workspaces_ = std::move(workspaces);
}

Task<void> IntegrationService::deferredInit() {
  if (disposed_ || timer_ || initializing_ || !jira_) co_return;
  auto self = shared_from_this();
  initializing_ = true;
  log_->trace("[INTEGRATION] IntegrationService deferred init");
  std::exception_ptr failure;
  if (multica_) {
    try {
      co_await multica_->initialize();
    } catch (...) {
      failure = std::current_exception();
    }
  }
  initializing_ = false;
  if (failure) std::rethrow_exception(failure);
  if (disposed_ || timer_) co_return;
  std::weak_ptr<IntegrationService> weak = self;
  timer_.emplace(scheduler_->schedulePeriodic(kRefreshInterval, [weak] {
    auto service = weak.lock();
    if (!service) return;
    if (service->disposed_) {
      if (service->timer_) service->timer_->cancel();
      return;
    }
    quietly(service->sync());
  }));
  co_await sync();
}

// Enabled test and repair ---------------------------------------------------------

Task<bool> IntegrationService::isJiraIntegrationEnabled() {
  if (!jira_) co_return false;
  scope_->check();
  if (auto ambient = jira::JiraSessionScope::ambient()) ambient->check();
  std::shared_ptr<jira::JiraIntegrationConfig> config = Wrapper::jiraConfig();
  co_return config && config->enabled && jira_->isConfigValid();
}

void IntegrationService::logJiraDisabledReason() {
  std::shared_ptr<jira::JiraIntegrationConfig> config = Wrapper::jiraConfig();
  if (!config) {
    log_->debug("[INTEGRATION] Jira integration is not configured");
  } else if (!config->enabled) {
    log_->debug("[INTEGRATION] Jira integration is disabled");
  } else {
    log_->debug("[INTEGRATION] Jira integration disabled because configuration is invalid");
  }
}

Task<bool> IntegrationService::attemptConfigRepair() {
  std::function<Task<bool>()> body = [this] { return repairForUsers(); };
  return inScope(std::move(body));
}

Task<bool> IntegrationService::repairForUsers() {
  auto self = shared_from_this();
  if (disposed_ || repair_running_) co_return false;
  std::shared_ptr<jira::JiraIntegrationConfig> config = Wrapper::jiraConfig();
  if (!config || !config->enabled) co_return false;
  repair_running_ = true;
  struct Clear {
    bool& flag;
    ~Clear() { flag = false; }
  } clear{repair_running_};
  const bool usable = co_await jira_->hasValidIntegrationUsers();
  if (!usable) co_return false;
  if (disposed_) co_return false;
  const std::vector<schema::UserEntity> users = co_await jira_->getIntegrationUsers();
  for (const schema::UserEntity& user : users) {
    if (disposed_) co_return false;
    if (user.email.empty()) continue;
    const bool tokens = co_await Wrapper::hasTokensForUser(user.email);
    if (disposed_) co_return false;
    if (!tokens) continue;
    log_->debug("[INTEGRATION] Attempting Jira config repair for " + user.email);
    std::exception_ptr failure;
    try {
      co_await Wrapper::updateSitesProjects(user.email);
    } catch (...) {
      failure = std::current_exception();
    }
    if (disposed_) co_return false;
    if (failure) {
      log_->warning("[INTEGRATION] Jira config repair failed for " + user.email + ": " + describeError(failure));
      continue;
    }
    if (jira_->isConfigValid()) {
      log_->debug("[INTEGRATION] Jira config repair succeeded for " + user.email);
      co_return true;
    }
  }
  co_return false;
}

// Refresh -------------------------------------------------------------------------

Task<void> IntegrationService::sync() {
  if (disposed_ || !jira_) co_return;
  quietly(fetchTasksFromJira());
  quietly(fetchProjectKeysForAutocomplete());
  if (multica_) quietly(multica_->refresh());
  quietly(syncQueuedWorklogs());
}

Task<void> IntegrationService::fetchTasksFromJira() {
  if (disposed_ || !jira_) co_return;
  auto self = shared_from_this();
  log_->debug("[INTEGRATION] Syncing integrations");
  const bool enabledAtStart = co_await isJiraIntegrationEnabled();
  if (!enabledAtStart) {
    const bool repaired = co_await attemptConfigRepair();
    if (disposed_) co_return;
    if (!repaired) {
      logJiraDisabledReason();
      repository_->updateJira({});
      co_return;
    }
  }
  if (disposed_) co_return;
  if (!jira_->isConfigValid()) {
    log_->debug("[INTEGRATION] Jira config not ready; waiting briefly");
    Duration waited{0};
    bool valid = false;
    while (waited < kConfigPollLimit) {
      if (jira_->isConfigValid()) {
        valid = true;
        break;
      }
      co_await detail::TimerAwaiter(*scheduler_, kConfigPollStep);
      if (disposed_) co_return;
      waited += kConfigPollStep;
    }
    if (!valid && !jira_->isConfigValid()) {
      log_->debug("[INTEGRATION] Jira config still invalid; skipping fetch");
      co_return;
    }
  }
  const std::vector<jira::JiraIntegrationTask> tasks = co_await jira_->getAllIssues();
  if (disposed_) co_return;
  repository_->updateJira(jira::jiraCompletionEntries(tasks));
}

Task<void> IntegrationService::fetchProjectKeysForAutocomplete() {
  if (disposed_ || !workspaces_) co_return;
  auto self = shared_from_this();
  WorkspaceReader read = workspaces_;
  const std::vector<WorkspaceMetadata> workspaces = co_await read();
  if (disposed_) co_return;
  if (workspaces.empty()) {
    repository_->updateProjectKeys({});
    co_return;
  }
  if (!project_keys_) project_keys_ = std::make_shared<ProjectKeysRemoteService>(api_, log_);
  std::shared_ptr<ProjectKeysRemoteService> keys = project_keys_;
  std::vector<std::string> ids;
  std::set<std::string> seen;
  for (const WorkspaceMetadata& workspace : workspaces) {
    if (workspace.id().empty() || !seen.insert(workspace.id()).second) continue;
    ids.push_back(workspace.id());
  }
  std::vector<Task<std::vector<std::string>>> fetches;
  fetches.reserve(ids.size());
  for (const std::string& id : ids) fetches.push_back(keys->fetchProjectKeys(id));
  const std::vector<std::vector<std::string>> results = co_await whenAll(std::move(fetches));
  if (disposed_) co_return;
  std::vector<std::string> all;
  for (const std::vector<std::string>& result : results) all.insert(all.end(), result.begin(), result.end());
  repository_->updateProjectKeys(projectKeyEntries(all));
}

// Worklogs ------------------------------------------------------------------------

Task<void> IntegrationService::syncEpochsToJira(std::vector<schema::EpochEntity> epochs) {
  if (disposed_ || !jira_) co_return;
  auto self = shared_from_this();
  const bool enabled = co_await isJiraIntegrationEnabled();
  if (!enabled) co_return;
  if (disposed_) co_return;
  log_->debug("[INTEGRATION] Queuing " + std::to_string(epochs.size()) + " epochs for Jira sync");
  std::exception_ptr failure;
  try {
    co_await jira_->queueEpochsForSync(std::move(epochs));
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    log_->error("[INTEGRATION] Failed to queue epochs for sync: " + describeError(failure));
  } else {
    log_->debug("[INTEGRATION] Successfully queued epochs for sync");
  }
  if (disposed_) co_return;
  quietly(syncQueuedWorklogs());
}

Task<void> IntegrationService::queueEpochStructureForJiraAtomically(std::vector<schema::EpochEntity> epochs) {
  if (disposed_ || !jira_) co_return;
  co_await jira_->queueEpochStructureForSync(std::move(epochs));
}

Task<void> IntegrationService::syncQueuedWorklogs() {
  if (disposed_ || !jira_) co_return;
  const bool enabled = co_await isJiraIntegrationEnabled();
  if (!enabled) co_return;
  if (disposed_) co_return;
  quietly(publish());
}

Task<void> IntegrationService::publish() {
  auto self = shared_from_this();
  log_->debug("[INTEGRATION] Starting sync of queued worklog records");
  std::exception_ptr failure;
  bool timedOut = false;
  try {
    co_await waitAtMost(jira_->syncQueuedWorklogs(), kPublicationWait, *scheduler_);
  } catch (const TimeoutError&) {
    timedOut = true;
    failure = std::current_exception();
  } catch (...) {
    failure = std::current_exception();
  }
  if (disposed_) co_return;
  if (timedOut) {
    log_->warning("[INTEGRATION] Queued worklog sync timed out: " + describeError(failure));
  } else if (failure) {
    log_->error("[INTEGRATION] Failed to sync queued worklog records: " + describeError(failure));
  } else {
    log_->debug("[INTEGRATION] Successfully synced queued worklog records");
  }
}

void IntegrationService::deleteJiraWorklog(schema::EpochEntity epoch) { startDeletion(std::move(epoch), std::nullopt); }

void IntegrationService::deleteJiraWorklog(schema::EpochEntity epoch, schema::EpochWorklogSyncEntity removedRecord) {
  // A test double without Jira sees the plain hand-over.
  if (!jira_) {
    deleteJiraWorklog(std::move(epoch));
    return;
  }
  startDeletion(std::move(epoch), std::move(removedRecord));
}

void IntegrationService::startDeletion(schema::EpochEntity epoch,
                                       std::optional<schema::EpochWorklogSyncEntity> removedRecord) {
  if (disposed_ || !jira_ || !epoch.id) return;
  quietly(deleteRemote(epoch.title, *epoch.id, std::move(removedRecord)));
}

Task<void> IntegrationService::deleteRemote(std::string title, std::string epochId,
                                            std::optional<schema::EpochWorklogSyncEntity> removedRecord) {
  auto self = shared_from_this();
  const bool enabled = co_await isJiraIntegrationEnabled();
  if (!enabled) co_return;
  if (disposed_) co_return;
  log_->debug("[INTEGRATION] Starting Jira worklog deletion for epoch " + epochId);
  std::exception_ptr failure;
  bool timedOut = false;
  try {
    co_await waitAtMost(jira_->deleteJiraWorklog(title, epochId, std::move(removedRecord)), kDeletionWait, *scheduler_);
  } catch (const TimeoutError&) {
    timedOut = true;
    failure = std::current_exception();
  } catch (...) {
    failure = std::current_exception();
  }
  if (disposed_) co_return;
  if (timedOut) {
    log_->warning("[INTEGRATION] Jira worklog deletion timed out: " + describeError(failure));
  } else if (failure) {
    log_->error("[INTEGRATION] Jira worklog deletion failed: " + describeError(failure));
  } else {
    log_->debug("[INTEGRATION] Jira worklog deletion completed successfully");
  }
}

Task<void> IntegrationService::wipeJiraIntegration() {
  if (disposed_ || !jira_) co_return;
  auto self = shared_from_this();
  std::function<Task<void>()> body = [this]() -> Task<void> {
    return [](IntegrationService* service) -> Task<void> {
      if (service->disposed_) co_return;
      service->log_->debug("[INTEGRATION] QA wipe: clearing Jira integration state");
      co_await Wrapper::wipeAllIntegrationState();
      if (service->disposed_) co_return;
      service->repository_->updateJira({});
    }(this);
  };
  co_await inScope(std::move(body));
}

void IntegrationService::dispose() {
  if (disposed_) return;
  disposed_ = true;
  if (timer_) timer_->cancel();
  timer_.reset();
  project_keys_.reset();
  workspaces_ = nullptr;
  if (multica_) multica_->dispose();
}

}  // namespace qv
