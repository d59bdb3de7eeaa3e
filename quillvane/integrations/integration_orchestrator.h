// IntegrationOrchestrator: starts Jira for the signed-in account. When the
// account signs in (or is signed in at session start) it makes sure every
// connected Jira account has a client and a complete configuration, and
// repairs accounts whose configuration is incomplete on timers with growing
// delays until they are complete or the orchestrator is disposed. One per
// session, on the loop.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/async/scheduler.h"
#include "base/async/subscription.h"
#include "base/async/task.h"
#include "quillvane/services/api/auth_state_source.h"
#include "quillvane/utils/backoff_scheduler.h"

namespace qv {

class AppLogger;
class IntegrationService;
namespace jira {
class JiraBloc;
class JiraSessionScope;
}  // namespace jira

class IntegrationOrchestrator : public std::enable_shared_from_this<IntegrationOrchestrator> {
 public:
  // The session's delays: repairs 2 s, 10 s, 20 s, then every 45 s, after 10 s.
  static std::vector<Duration> sessionRetryDelays();
  static constexpr Duration kSessionInitialDelay = std::chrono::seconds(10);

  // Subscribes and runs the start test; use create() so the subscription
  // can hold the orchestrator weakly.
  static std::shared_ptr<IntegrationOrchestrator> create(AuthStateSource& auth, std::shared_ptr<jira::JiraBloc> jiraBloc,
                                                         std::shared_ptr<IntegrationService> integrations,
                                                         std::vector<Duration> retryDelays, Duration initialDelay,
                                                         std::shared_ptr<AppLogger> log = nullptr,
                                                         Scheduler& scheduler = Scheduler::current());
  ~IntegrationOrchestrator();

  Task<void> dispose();
  bool isDisposed() const { return disposed_; }
  bool isRunning() const { return running_; }
  // Whether a repair of the account waits on its timer.
  bool hasPendingRepair(const std::string& email) const;

 private:
  IntegrationOrchestrator(std::shared_ptr<jira::JiraBloc> jiraBloc, std::shared_ptr<IntegrationService> integrations,
                          std::vector<Duration> retryDelays, Duration initialDelay, std::shared_ptr<AppLogger> log,
                          Scheduler& scheduler);

  void onAuthState(const AuthState& state);
  void maybeInit();
  Task<void> initialize();
  Task<void> initializeAccounts(std::string signedIn);
  void scheduleRepair(const std::string& email);
  Task<bool> repairAttempt(std::string email, int attempt);
  bool scopeAttached() const;

  std::shared_ptr<jira::JiraBloc> jira_;
  std::shared_ptr<IntegrationService> integrations_;
  std::vector<Duration> retry_delays_;
  Duration initial_delay_;
  std::shared_ptr<AppLogger> log_;
  Scheduler& scheduler_;
  std::shared_ptr<jira::JiraSessionScope> scope_;
  std::optional<std::string> signed_in_;
  std::optional<std::string> last_initialized_;
  bool running_ = false;
  bool disposed_ = false;
  std::map<std::string, std::unique_ptr<BackoffScheduler>> repairs_;
  std::vector<TimerHandle> delayed_;
  Subscription subscription_;
};

}  // namespace qv
