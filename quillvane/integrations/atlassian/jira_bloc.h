// JiraBloc: the Jira state holder of one session. It answers whether the
// loaded Jira configuration is usable (never failing: a false answer with
// its trace), connects and removes Jira accounts (integration users of the
// entry database), switches the integration on and off, searches every
// usable site's issues for the title completion, and forwards the project
// and issue-type operations of the settings. Every operation runs in the
// Jira session scope current when the bloc was made; once that session is
// detached each fails with "Jira session detached".
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/async/task.h"
#include "quillvane/bloc/user_bloc_mixin.h"
#include "quillvane/integrations/atlassian/jira_integration_api_wrapper.h"
#include "quillvane/integrations/integration_data_repository.h"
#include "quillvane/services/epochs/epoch_worklog_privacy_service.h"
#include "quillvane_schema/tables/epoch_entity.h"
#include "quillvane_schema/tables/epoch_worklog_syncs.h"

namespace qv::jira {

// One Jira issue found by the search.
struct JiraIntegrationTask {
  std::string key;
  std::string summary;

  bool operator==(const JiraIntegrationTask&) const = default;
};

// "key@summary" for each task, in order.
std::vector<std::string> jiraCompletionEntries(const std::vector<JiraIntegrationTask>& tasks);

// The note as an Atlassian document: one paragraph holding the whole note as
// one text node.
nlohmann::ordered_json jiraCommentDocument(const std::string& note);
// The worklog Jira gets: "comment" (only for a note), "id" (only when
// updating), "properties", "started" (UTC, "+0000"), "timeSpentSeconds".
nlohmann::ordered_json jiraWorklogDocument(const std::string& note, const std::optional<std::string>& worklogId,
                                           Instant started, std::int64_t timeSpentSeconds);

class JiraBloc : public UserBlocMixin {
 public:
  JiraBloc(std::shared_ptr<schema::Database> database, std::shared_ptr<IntegrationDataRepository> repository);

  // The loaded configuration, else a new disabled one without sites (not stored).
  JiraIntegrationConfig jiraConfig() const;
  bool jiraConfigExists() const;
  bool isJiraIntegrationEnabled() const;

  bool isConfigValid(const std::optional<std::string>& user = std::nullopt) const;
  bool isSiteValid(const std::string& siteId) const;

  Task<bool> hasValidIntegrationUsers();
  // Brings the account's sites and projects up to date; only a failure of
  // the fallback site refresh reaches the caller.
  Task<void> setupUserIntegration(std::string email);
  Task<schema::UserEntity> connectUserViaOAuth(std::function<void(const std::string&)> onStage);
  // Wipes all Jira state when no usable account remains, else the removed
  // account's sites and tokens.
  Task<std::int64_t> deleteUser(std::string userId);
  Task<void> toggleIntegration(bool enabled);
  Task<std::shared_ptr<JiraIntegrationConfig>> issueTypes(std::string siteId, std::string projectId);
  // Every enabled, valid site's issues, each site tried 3 times (waits 2 s
  // and 5 s); a site still failing fails the search.
  Task<std::vector<JiraIntegrationTask>> getAllIssues();

  Task<void> toggleSite(std::string siteId, bool enabled);
  Task<void> toggleInProgress(std::string siteId, bool enabled);
  Task<void> toggleAssignedToMe(std::string siteId, bool enabled);
  Task<void> toggleProject(std::string siteId, QuillvaneJiraProject project, bool enabled);
  Task<void> projectEnableAll(std::string siteId);
  Task<void> projectDisableAll(std::string siteId);
  Task<void> toggleIssueType(std::string siteId, std::string projectId, std::string issueTypeId, bool enabled);
  Task<void> refreshProjects(std::string siteId);
  Task<std::shared_ptr<JiraIntegrationConfig>> getProjectConfig(std::string siteId);

  // Worklogs (jira_worklogs.cc): the queue of records in the entry
  // database, one per Epoch, and their publication.
  // Queues completed Epochs after ordinary saves; never calls Jira but to
  // delete the worklog of an Epoch that moved to another issue.
  Task<void> queueEpochsForSync(std::vector<schema::EpochEntity> epochs);
  // Queues the Epochs of a structural change without any network call;
  // fails before writing when a record is locked.
  Task<void> queueEpochStructureForSync(std::vector<schema::EpochEntity> epochs);
  // Publishes every pending record inside the database's publication gate;
  // refuses inside a native operation.
  Task<void> syncQueuedWorklogs();
  // Deletes the Epoch's remote worklog (the issue taken from `title`) and
  // then its record. `removed` is the record as it was when its Epoch's
  // removal already deleted it.
  Task<void> deleteJiraWorklog(std::string title, std::string epochId,
                               std::optional<schema::EpochWorklogSyncEntity> removed = std::nullopt);
  // The issue a title names, if any.
  std::optional<std::string> jiraKeyOf(std::string_view title) const;
  // The first site whose projects hold the key's project.
  std::optional<std::string> siteOfJiraKey(const std::string& key) const;
  std::shared_ptr<epochs::EpochWorklogPrivacyService> worklogPrivacyService();

 private:
  template <class T>
  Task<T> inScope(std::function<Task<T>()> body) {
    return scope_->run<T>(std::move(body));
  }

  Task<void> setUp(std::string email);
  Task<bool> checkAndRepair(std::string email);
  Task<schema::UserEntity> connect(std::function<void(const std::string&)> onStage);
  Task<std::int64_t> removeUser(std::string userId);
  Task<void> toggle(bool enabled);
  Task<std::vector<JiraIntegrationTask>> searchAllSites();
  std::vector<JiraIntegrationTask> tasksOf(const std::string& siteId, const std::vector<nlohmann::json>& issues) const;
  void clearJiraEntries();

  Task<void> queueEpochs(std::vector<schema::EpochEntity> epochs, bool failClosed, bool preserveUnresolvedMapping);
  Task<void> queueStructure(std::vector<schema::EpochEntity> epochs);
  Task<void> publishAll();
  Task<void> publishPending();
  // `signedIn`: the e-mails whose token entry this run already found.
  Task<void> publishRecord(schema::EpochWorklogSyncEntity record, std::set<std::string>& signedIn);
  Task<void> requeueMissing(schema::EpochWorklogSyncEntity record);
  Task<bool> removeRemoteWorklog(std::string title, std::string epochId,
                                 std::optional<schema::EpochWorklogSyncEntity> removed);
  Task<bool> removeRemoteInGate(std::string title, std::string epochId,
                                std::optional<schema::EpochWorklogSyncEntity> removed);
  Task<void> deleteRemoteThenRecord(std::string title, std::string epochId,
                                    std::optional<schema::EpochWorklogSyncEntity> removed);
  // The Epoch with its title and note readable; none when it is gone, and
  // CannotOpen when it exists but its key is not here.
  Task<std::optional<schema::EpochEntity>> readableEpoch(std::string epochId);
  Task<void> storeRecord(schema::EpochWorklogSyncEntity record, bool encrypt);

  std::shared_ptr<epochs::EpochWorklogPrivacyService> worklog_privacy_;

  std::shared_ptr<AppLogger> log_;
  std::shared_ptr<JiraSessionScope> scope_;
  std::shared_ptr<IntegrationDataRepository> repository_;
};

}  // namespace qv::jira
