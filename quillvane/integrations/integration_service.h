// IntegrationService: the session's one entry point for issue-tracker work.
// It keeps the title completion fresh (Jira issues, the workspaces' project
// keys, Multica issues) on a 600 s timer in signed-in sessions and on
// demand, hands saved and stopped Epochs to the Jira worklog queue and
// starts their publication, starts the remote deletion of a removed Epoch's
// worklog, and clears the Jira state at sign-out. The Jira work itself is
// JiraBloc's. Every operation ends quietly once the service is disposed,
// also after each of its waits. One per session, on the loop.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "base/async/scheduler.h"
#include "base/async/task.h"
#include "base/async/timer_handle.h"
#include "quillvane/bloc/account_collaborators.h"
#include "quillvane/integrations/integration_data_repository.h"
#include "quillvane_schema/tables/epoch_entity.h"
#include "quillvane_schema/tables/epoch_worklog_syncs.h"

namespace qv {

class AppLogger;
class ProjectKeysRemoteService;
class QuillvaneApiService;
class WorkspaceMetadata;
class WorkspaceMetadataService;
namespace jira {
class JiraBloc;
class JiraSessionScope;
}  // namespace jira
namespace multica {
class MulticaIntegrationService;
}

class IntegrationService : public JiraIntegrationWipe, public std::enable_shared_from_this<IntegrationService> {
 public:
  // How long a caller waits for a publication and for a remote deletion;
  // the work itself runs on.
  static constexpr Duration kPublicationWait = std::chrono::seconds(300);
  static constexpr Duration kDeletionWait = std::chrono::seconds(30);
  static constexpr Duration kRefreshInterval = std::chrono::seconds(600);

  using WorkspaceReader = std::function<Task<std::vector<WorkspaceMetadata>>()>;

  IntegrationService(std::shared_ptr<jira::JiraBloc> jiraBloc, std::shared_ptr<IntegrationDataRepository> repository,
                     std::shared_ptr<QuillvaneApiService> api, std::shared_ptr<AppLogger> log,
                     std::shared_ptr<multica::MulticaIntegrationService> multica = nullptr,
                     Scheduler& scheduler = Scheduler::current());
  ~IntegrationService() override;

  void attachProjectKeyRefresh(std::shared_ptr<WorkspaceMetadataService> workspaces);
  // The same with any source of the user's workspaces.
  void attachProjectKeyRefresh(WorkspaceReader workspaces);
  // Multica's set-up, then the 600 s timer and one pass; signed-in sessions only.
  Task<void> deferredInit();

  // One refresh pass, started and not awaited.
  virtual Task<void> sync();
  Task<void> fetchTasksFromJira();
  Task<void> fetchProjectKeysForAutocomplete();

  // Queues the Epochs when Jira is on and starts their publication.
  virtual Task<void> syncEpochsToJira(std::vector<schema::EpochEntity> epochs);
  // Queues a structural change inside the caller's operation; never calls
  // Jira and passes every failure on.
  virtual Task<void> queueEpochStructureForJiraAtomically(std::vector<schema::EpochEntity> epochs);
  // Starts publication of the pending records; returns at once.
  virtual Task<void> syncQueuedWorklogs();
  // Starts the remote deletion of the Epoch's worklog; returns at once.
  virtual void deleteJiraWorklog(schema::EpochEntity epoch);
  // The same when the Epoch's removal has deleted its record already.
  virtual void deleteJiraWorklog(schema::EpochEntity epoch, schema::EpochWorklogSyncEntity removedRecord);
  Task<void> wipeJiraIntegration() override;

  void dispose();
  bool isDisposed() const { return disposed_; }
  bool hasPeriodicTimer() const { return timer_.has_value(); }

 protected:
  // For test doubles of the hand-overs: no Jira, no timer.
  IntegrationService();

 private:
  Task<bool> isJiraIntegrationEnabled();
  Task<bool> attemptConfigRepair();
  Task<bool> repairForUsers();
  void logJiraDisabledReason();
  void startDeletion(schema::EpochEntity epoch, std::optional<schema::EpochWorklogSyncEntity> removedRecord);
  Task<void> publish();
  Task<void> deleteRemote(std::string title, std::string epochId,
                          std::optional<schema::EpochWorklogSyncEntity> removedRecord);
  template <class T>
  Task<T> inScope(std::function<Task<T>()> body);

  std::shared_ptr<jira::JiraBloc> jira_;
  std::shared_ptr<IntegrationDataRepository> repository_;
  std::shared_ptr<QuillvaneApiService> api_;
  std::shared_ptr<AppLogger> log_;
  std::shared_ptr<multica::MulticaIntegrationService> multica_;
  Scheduler* scheduler_ = nullptr;
  WorkspaceReader workspaces_;
  std::shared_ptr<ProjectKeysRemoteService> project_keys_;
  std::optional<TimerHandle> timer_;
  std::shared_ptr<jira::JiraSessionScope> scope_;
  bool disposed_ = false;
  bool repair_running_ = false;
  bool initializing_ = false;
};

}  // namespace qv
