#include "quillvane/screens/integrations/jira_integration_controller.h"

#include <algorithm>
#include <utility>

#include "base/async/detach.h"
#include "base/async/sleep.h"
#include "base/text/utf16_order.h"
#include "quillvane/integrations/atlassian/atlassian_auth_service.h"

namespace qv::jira {

namespace {

// A user without an id sorts first, as an empty text would.
bool byId(const schema::UserEntity& a, const schema::UserEntity& b) {
  return compareUtf16(a.id.value_or(""), b.id.value_or("")) < 0;
}

}  // namespace

JiraIntegrationController::JiraIntegrationController(std::shared_ptr<JiraBloc> bloc)
    : bloc_(std::move(bloc)), log_(resolveLoggerOrFallback()) {}

JiraIntegrationController::~JiraIntegrationController() { detachView(); }

void JiraIntegrationController::start() {
  if (started_) return;
  started_ = true;
  auto alive = alive_;
  detach(loadStoredConfiguration(), [](std::exception_ptr) {});
  detach(checkValidUsers(), [](std::exception_ptr) {});
  user_subscription_ = UserBlocMixin::userEvents().listen([this, alive](const schema::UserEntity&) {
    if (*alive) detach(checkValidUsers(), [](std::exception_ptr) {});
  });
  counter_subscription_ = refresh_count_.addListener([this, alive] {
    if (!*alive) return;
    notifyListeners();
    detach(checkValidUsers(), [](std::exception_ptr) {});
  });
  config_subscription_ = JiraIntegrationAPIWrapper::configUpdates().listen([this, alive](const int&) {
    if (*alive) onConfigurationChanged();
  });
  detach(loadUsers(), [](std::exception_ptr) {});
}

void JiraIntegrationController::detachView() {
  *alive_ = false;
  user_subscription_ = Subscription();
  counter_subscription_ = Subscription();
  config_subscription_ = Subscription();
}

void JiraIntegrationController::report(const std::string& message) {
  if (!gone() && showSnackBar) showSnackBar(message);
}

// A session that did not load the stored set-up at its start (a local one)
// would show a switched-on Jira as off.
Task<void> JiraIntegrationController::loadStoredConfiguration() {
  if (bloc_->jiraConfigExists()) co_return;
  auto alive = alive_;
  try {
    co_await JiraIntegrationAPIWrapper::getJiraConfig();
  } catch (...) {
    // The switch shows the empty configuration, as before.
    co_return;
  }
  if (*alive) notifyListeners();
}

Task<void> JiraIntegrationController::checkValidUsers() {
  auto alive = alive_;
  const bool valid = co_await bloc_->hasValidIntegrationUsers();
  if (!*alive) co_return;
  has_valid_users_ = valid;
  notifyListeners();
}

void JiraIntegrationController::onConfigurationChanged() {
  // A connection whose configuration is complete is over for the user even
  // before its call returns.
  if (connecting() && bloc_->isConfigValid()) connect_stage_.reset();
  notifyListeners();
}

std::optional<std::string> JiraIntegrationController::connectStageText() const {
  if (!connect_stage_) return std::nullopt;
  return *connect_stage_ == "oauth" ? kJiraConnectingText : kJiraFetchingText;
}

bool JiraIntegrationController::reloading(const schema::UserEntity& user) const {
  return user.id && reloading_.contains(*user.id);
}

Task<void> JiraIntegrationController::toggleIntegration(bool enabled) {
  auto alive = alive_;
  try {
    co_await checkValidUsers();
  } catch (...) {
    // The switch itself tells whether Jira can be reached.
  }
  if (!*alive) co_return;
  Task<void> toggling = [](JiraIntegrationController* self, std::shared_ptr<bool> alive, bool on) -> Task<void> {
    bool failed = false;
    try {
      co_await self->bloc_->toggleIntegration(on);
    } catch (...) {
      failed = true;
    }
    if (!*alive) co_return;
    // The switch snaps back to the stored value on the redraw.
    if (failed) self->report(kJiraSettingFailed);
    self->refresh_count_.setValue(self->refresh_count_.value() + 1);
  }(this, alive, enabled);
  detach(std::move(toggling), [](std::exception_ptr) {});
}

Task<void> JiraIntegrationController::loadUsers() {
  auto alive = alive_;
  loading_ = true;
  notifyListeners();
  co_await sleepFor(Duration::zero());
  if (!*alive) co_return;
  std::vector<schema::UserEntity> users = co_await bloc_->getIntegrationUsers();
  if (!*alive) co_return;
  std::stable_sort(users.begin(), users.end(), byId);
  users_ = std::move(users);
  loading_ = false;
  notifyListeners();
  refresh_count_.setValue(refresh_count_.value() + 1);
}

Task<void> JiraIntegrationController::connect() {
  if (connecting()) co_return;
  auto alive = alive_;
  connect_stage_ = "oauth";
  notifyListeners();
  bool failed = false;
  try {
    std::function<void(const std::string&)> onStage = [this, alive](const std::string& stage) {
      if (!*alive) return;
      connect_stage_ = stage;
      notifyListeners();
    };
    co_await bloc_->connectUserViaOAuth(std::move(onStage));
    if (*alive) co_await loadUsers();
  } catch (...) {
    failed = true;
  }
  if (!*alive) co_return;
  if (failed) report(kJiraConnectFailed);
  connect_stage_.reset();
  notifyListeners();
}

Task<void> JiraIntegrationController::retry(schema::UserEntity user) {
  if (!user.id || reloading(user)) co_return;
  auto alive = alive_;
  const std::string id = *user.id;
  reloading_.insert(id);
  notifyListeners();
  bool failed = false;
  try {
    // A person asked for it: a missing token may open the browser.
    Task<void> setUp = runInteractively(bloc_->setupUserIntegration(user.email));
    co_await std::move(setUp);
  } catch (...) {
    failed = true;
  }
  if (!*alive) co_return;
  if (failed) report(kJiraRetryFailed);
  reloading_.erase(id);
  notifyListeners();
}

Task<void> JiraIntegrationController::deleteUser(schema::UserEntity user) {
  log_->trace("[USER-MANAGEMENT] deleteUser");
  if (!user.id) co_return;
  auto alive = alive_;
  bool failed = false;
  try {
    co_await bloc_->deleteUser(*user.id);
  } catch (...) {
    failed = true;
  }
  if (!*alive) co_return;
  if (failed) {
    report(kJiraDeleteFailed);
    co_return;
  }
  co_await loadUsers();
}

}  // namespace qv::jira
