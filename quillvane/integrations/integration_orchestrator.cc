#include "quillvane/integrations/integration_orchestrator.h"

#include "base/async/detach.h"
#include "quillvane/integrations/atlassian/jira_bloc.h"
#include "quillvane/integrations/atlassian/jira_integration_api_wrapper.h"
#include "quillvane/integrations/atlassian/jira_session_scope.h"
#include "quillvane/integrations/integration_service.h"
#include "quillvane/utils/app_logger.h"
#include "quillvane/utils/unhandled_error.h"

namespace qv {

namespace {

using Wrapper = jira::JiraIntegrationAPIWrapper;

std::shared_ptr<jira::JiraSessionScope> scopeAtConstruction() {
  std::shared_ptr<jira::JiraSessionScope> scope = jira::JiraSessionScope::ambient();
  if (!scope) scope = Wrapper::currentSession();
  return scope;
}

std::optional<std::string> signedInEmailOf(const AuthState& state) {
  if (const auto* authenticated = std::get_if<AuthAuthenticated>(&state)) return authenticated->email;
  return std::nullopt;
}

}  // namespace

std::vector<Duration> IntegrationOrchestrator::sessionRetryDelays() {
  return {std::chrono::seconds(2), std::chrono::seconds(10), std::chrono::seconds(20), std::chrono::seconds(45)};
}

IntegrationOrchestrator::IntegrationOrchestrator(std::shared_ptr<jira::JiraBloc> jiraBloc,
                                                 std::shared_ptr<IntegrationService> integrations,
                                                 std::vector<Duration> retryDelays, Duration initialDelay,
                                                 std::shared_ptr<AppLogger> log, Scheduler& scheduler)
    : jira_(std::move(jiraBloc)),
      integrations_(std::move(integrations)),
      retry_delays_(std::move(retryDelays)),
      initial_delay_(initialDelay),
      log_(log ? std::move(log) : resolveLoggerOrFallback()),
      scheduler_(scheduler),
      scope_(scopeAtConstruction()) {}

std::shared_ptr<IntegrationOrchestrator> IntegrationOrchestrator::create(
    AuthStateSource& auth, std::shared_ptr<jira::JiraBloc> jiraBloc, std::shared_ptr<IntegrationService> integrations,
    std::vector<Duration> retryDelays, Duration initialDelay, std::shared_ptr<AppLogger> log, Scheduler& scheduler) {
  std::shared_ptr<IntegrationOrchestrator> orchestrator(new IntegrationOrchestrator(
      std::move(jiraBloc), std::move(integrations), std::move(retryDelays), initialDelay, std::move(log), scheduler));
  orchestrator->signed_in_ = signedInEmailOf(auth.state());
  std::weak_ptr<IntegrationOrchestrator> weak = orchestrator;
  // The stream replays the current state at once: that is the first start test.
  orchestrator->subscription_ = auth.states().listen([weak](const AuthState& state) {
    if (auto held = weak.lock()) held->onAuthState(state);
  });
  orchestrator->maybeInit();
  return orchestrator;
}

IntegrationOrchestrator::~IntegrationOrchestrator() {
  subscription_.cancel();
  for (auto& [email, repair] : repairs_) repair->reset();
}

bool IntegrationOrchestrator::scopeAttached() const { return scope_ && !scope_->isRetired(); }

bool IntegrationOrchestrator::hasPendingRepair(const std::string& email) const {
  auto found = repairs_.find(email);
  return found != repairs_.end() && found->second->isScheduled();
}

void IntegrationOrchestrator::onAuthState(const AuthState& state) {
  signed_in_ = signedInEmailOf(state);
  maybeInit();
}

void IntegrationOrchestrator::maybeInit() {
  if (running_ || disposed_ || !scopeAttached() || !signed_in_ || !jira_) return;
  std::shared_ptr<jira::JiraIntegrationConfig> config;
  try {
    config = Wrapper::jiraConfig();
  } catch (...) {
    return;
  }
  if (!config || !config->enabled) return;
  if (last_initialized_ == signed_in_) {
    bool valid = false;
    try {
      valid = jira_->isConfigValid();
    } catch (...) {
    }
    if (valid) return;
  }
  running_ = true;
  std::weak_ptr<IntegrationOrchestrator> weak = weak_from_this();
  scheduler_.post([weak] {
    auto held = weak.lock();
    if (!held) return;
    if (held->disposed_ || !held->scopeAttached()) {
      held->running_ = false;
      return;
    }
    detach(held->initialize(), [](std::exception_ptr) {});
  });
}

Task<void> IntegrationOrchestrator::initialize() {
  auto self = shared_from_this();
  const std::string signedIn = signed_in_.value_or("");
  std::exception_ptr failure;
  try {
    std::function<Task<void>()> body = [this, signedIn] { return initializeAccounts(signedIn); };
    co_await scope_->run(std::move(body));
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    log_->error("[ORCH] Jira initialization failed: " + describeError(failure));
  } else {
    last_initialized_ = signedIn;
  }
  running_ = false;
}

Task<void> IntegrationOrchestrator::initializeAccounts(std::string signedIn) {
  log_->debug("[ORCH] Initializing Jira for " + signedIn);
  std::shared_ptr<jira::JiraIntegrationConfig> config = Wrapper::jiraConfig();
  if (!config || !config->enabled) co_return;
  const std::vector<schema::UserEntity> users = co_await jira_->getIntegrationUsers();
  if (disposed_) co_return;
  bool anyEmail = false;
  for (const schema::UserEntity& user : users) anyEmail = anyEmail || !user.email.empty();
  if (!anyEmail) co_return;
  for (const schema::UserEntity& user : users) {
    if (user.email.empty() || user.email == signedIn) continue;
    const bool tokens = co_await Wrapper::hasTokensForUser(user.email);
    if (disposed_) co_return;
    if (!tokens) {
      co_await jira_->setupUserIntegration(user.email);
      if (disposed_) co_return;
      continue;
    }
    if (!Wrapper::getAuthenticatedClient(user.email)) Wrapper::initAuthenticatedClient(user.email);
    if (jira_->isConfigValid(user.email)) continue;
    log_->debug("[ORCH] Delaying sites/projects refresh for " + user.email + " by " +
                std::to_string(std::chrono::duration_cast<std::chrono::seconds>(initial_delay_).count()) + "s");
    std::weak_ptr<IntegrationOrchestrator> weak = weak_from_this();
    const std::string email = user.email;
    delayed_.push_back(scheduler_.schedule(initial_delay_, [weak, email] {
      if (auto held = weak.lock()) held->scheduleRepair(email);
    }));
  }
  if (disposed_) co_return;
  detach(integrations_->sync(), [](std::exception_ptr) {});
}

void IntegrationOrchestrator::scheduleRepair(const std::string& email) {
  if (disposed_ || !scopeAttached()) return;
  try {
    if (jira_->isConfigValid(email)) return;
  } catch (...) {
    return;
  }
  auto found = repairs_.find(email);
  if (found != repairs_.end() && (found->second->isScheduled() || found->second->isAttemptRunning())) return;
  std::weak_ptr<IntegrationOrchestrator> weak = weak_from_this();
  auto repair = std::make_unique<BackoffScheduler>(
      retry_delays_,
      [weak, email](int attempt) -> Task<bool> {
        auto held = weak.lock();
        if (!held) return []() -> Task<bool> { co_return false; }();
        return held->repairAttempt(email, attempt);
      },
      scheduler_);
  repair->ensureScheduled();
  repairs_[email] = std::move(repair);
}

Task<bool> IntegrationOrchestrator::repairAttempt(std::string email, int attempt) {
  auto self = shared_from_this();
  if (disposed_ || !scopeAttached()) co_return false;
  std::function<Task<bool>()> body = [this, email, attempt]() -> Task<bool> {
    return [](IntegrationOrchestrator* orchestrator, std::string account, int n) -> Task<bool> {
      if (orchestrator->jira_->isConfigValid(account)) {
        orchestrator->log_->debug("[ORCH] Repair no longer needed for " + account);
        co_return false;
      }
      std::exception_ptr failure;
      try {
        co_await Wrapper::updateSitesProjects(account);
      } catch (...) {
        failure = std::current_exception();
      }
      if (orchestrator->disposed_ || !orchestrator->scopeAttached()) co_return false;
      if (failure) {
        orchestrator->log_->warning("[ORCH] Repair attempt " + std::to_string(n + 1) + " failed for " + account +
                                    ": " + describeError(failure));
        co_return true;
      }
      if (!orchestrator->jira_->isConfigValid(account)) {
        orchestrator->log_->debug("[ORCH] Repair attempt " + std::to_string(n + 1) +
                                  " did not yield a valid config for " + account);
        co_return true;
      }
      orchestrator->log_->debug("[ORCH] Repair refresh completed for " + account + "; fetching tasks and syncing");
      detach(orchestrator->integrations_->sync(), [](std::exception_ptr) {});
      co_return false;
    }(this, email, attempt);
  };
  co_return co_await scope_->run(std::move(body));
}

Task<void> IntegrationOrchestrator::dispose() {
  disposed_ = true;
  subscription_.cancel();
  for (TimerHandle& timer : delayed_) timer.cancel();
  delayed_.clear();
  for (auto& [email, repair] : repairs_) repair->reset();
  repairs_.clear();
  co_return;
}

}  // namespace qv
