// The Jira section of the integrations page apart from its widgets: the
// on/off switch, the notices, and the connected accounts (connect, retry an
// incomplete set-up, delete). It keeps only display state; all Jira work is
// the bloc's. The refresh counter starts at 1 and rises after every switch
// and every reload of the account list; each change re-checks whether a
// valid Jira user exists. After each wait nothing changes once the view is
// gone.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/async/notifier.h"
#include "base/async/subscription.h"
#include "base/async/task.h"
#include "quillvane/integrations/atlassian/jira_bloc.h"

namespace qv::jira {

inline constexpr char kJiraDisabledText[] = "Jira integration is currently disabled.";
inline constexpr char kJiraNoValidUserText[] = "Please add at least one valid Jira user to enable integration.";
inline constexpr char kJiraConnectingText[] = "Connecting to Jira account";
inline constexpr char kJiraFetchingText[] = "Fetching Jira configuration...";
inline constexpr char kJiraReloadingText[] = "Reloading integrations...";
inline constexpr char kJiraIncompleteText[] = "Jira configuration is incomplete";
inline constexpr char kJiraConnectFailed[] = "Could not connect to Jira. Please check your network and try again.";
inline constexpr char kJiraRetryFailed[] = "Could not fetch config. Check network and retry.";
inline constexpr char kJiraSettingFailed[] = "Could not change the Jira setting.";
inline constexpr char kJiraDeleteFailed[] = "Could not delete the Jira account.";

class JiraIntegrationController : public ChangeNotifier {
 public:
  explicit JiraIntegrationController(std::shared_ptr<JiraBloc> bloc);
  ~JiraIntegrationController() override;

  // Shows a 4-second snack bar on the page.
  std::function<void(std::string)> showSnackBar;

  // First shown: the stored configuration when none is loaded, the
  // valid-user check, the user-event and configuration subscriptions, and
  // the first reload of the accounts (not awaited).
  void start();
  // The view is gone: subscriptions end and late results change nothing.
  void detachView();

  JiraBloc& bloc() { return *bloc_; }
  bool integrationEnabled() const { return bloc_->isJiraIntegrationEnabled(); }
  // What the switch shows: `enabled` of the loaded (or empty) configuration.
  bool switchOn() const { return bloc_->jiraConfig().enabled; }
  bool hasValidUsers() const { return has_valid_users_; }
  int refreshCount() const { return refresh_count_.value(); }
  ValueNotifier<int>& refreshCounter() { return refresh_count_; }

  const std::vector<schema::UserEntity>& users() const { return users_; }
  bool loading() const { return loading_; }
  bool connecting() const { return connect_stage_.has_value(); }
  // The progress row's text while a connection runs.
  std::optional<std::string> connectStageText() const;
  bool reloading(const schema::UserEntity& user) const;
  bool accountValid(const schema::UserEntity& user) const { return bloc_->isConfigValid(user.email); }
  bool retryEnabled() const { return !connecting(); }
  // Also for an incomplete account, so a broken one can still be removed.
  bool deleteEnabled(const schema::UserEntity& user) const { return !reloading(user) && !connecting(); }

  Task<void> toggleIntegration(bool enabled);
  Task<void> connect();
  Task<void> retry(schema::UserEntity user);
  Task<void> deleteUser(schema::UserEntity user);
  Task<void> loadUsers();
  Task<void> checkValidUsers();

 private:
  Task<void> loadStoredConfiguration();
  void onConfigurationChanged();
  void report(const std::string& message);
  bool gone() const { return !*alive_; }

  std::shared_ptr<JiraBloc> bloc_;
  std::shared_ptr<AppLogger> log_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  bool started_ = false;
  bool has_valid_users_ = false;
  ValueNotifier<int> refresh_count_{1};
  std::vector<schema::UserEntity> users_;
  bool loading_ = true;
  std::optional<std::string> connect_stage_;
  std::set<std::string> reloading_;
  Subscription user_subscription_;
  Subscription counter_subscription_;
  Subscription config_subscription_;
};

}  // namespace qv::jira
