#include "quillvane/services/reachout/reachout_prompt_observer.h"

#include "base/async/detach.h"
#include "quillvane/services/profile/preference_store.h"
#include "quillvane/services/reachout/reachout_service.h"
#include "quillvane/services/reachout/reachout_state.h"
#include "quillvane/utils/app_logger.h"

namespace qv {

namespace {

constexpr Duration kCheckDelay = std::chrono::seconds(3);
constexpr std::int64_t kFirstPromptedLaunch = 3;

std::string describe(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
  }
  return "unknown error";
}

}  // namespace

Task<bool> openReachoutCampaignLink(std::function<Task<bool>(std::string url)> open, std::string url) {
  if (!open || !isUsableCampaignUrl(url)) co_return false;
  const bool opened = co_await open(url);
  co_return opened;
}

std::string reachoutAuthState(const AuthState& state) {
  if (std::holds_alternative<AuthAuthenticated>(state)) return "logged_in";
  if (std::holds_alternative<AuthUnauthenticated>(state)) return "anonymous";
  return "unknown";
}

struct ReachoutPromptObserver::Core : std::enable_shared_from_this<Core> {
  Collaborators with;
  Hooks hooks;
  ReachoutState state;
  TimerHandle pending;
  bool checking = false;
  bool dialog_open = false;
  bool disposed = false;

  Core(Collaborators collaborators, Hooks observerHooks)
      : with(std::move(collaborators)), hooks(std::move(observerHooks)), state(*with.preferences, *with.clock) {}

  Scheduler& scheduler() const { return with.scheduler != nullptr ? *with.scheduler : Scheduler::current(); }
  bool onScreen() const { return !disposed && (!hooks.isOnScreen || hooks.isOnScreen()); }
  void trace(const std::string& message) const {
    if (with.log) {
      with.log->trace(message);
    } else {
      resolveLoggerOrFallback()->trace(message);
    }
  }

  void scheduleCheck() {
    if (disposed) return;
    std::weak_ptr<Core> weak = weak_from_this();
    pending = scheduler().schedule(kCheckDelay, [weak] {
      auto core = weak.lock();
      if (!core || core->disposed) return;
      detach(Core::checkEligibility(core), [](std::exception_ptr) {});
    });
  }

  static Task<void> countLaunch(std::shared_ptr<Core> core) {
    try {
      const std::int64_t launches = co_await core->state.incrementReachoutLaunchCount();
      static_cast<void>(launches);
    } catch (...) {
      core->trace("[REACHOUT] eligibility check failed: " + describe(std::current_exception()));
      co_return;
    }
    core->scheduleCheck();
  }

  static Task<void> checkEligibility(std::shared_ptr<Core> core) {
    if (!core->onScreen() || core->checking || core->dialog_open) co_return;
    const AuthState current = core->with.apiBloc ? core->with.apiBloc->state() : AuthState(AuthInitial{});
    const std::string authState = reachoutAuthState(current);
    core->checking = true;
    std::exception_ptr failure;
    try {
      co_await core->runCheck(authState);
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) core->trace("[REACHOUT] eligibility check failed: " + describe(failure));
    core->checking = false;
  }

  Task<void> runCheck(std::string authState) {
    auto self = shared_from_this();
    if (!state.canCheckNow()) co_return;
    const std::int64_t launches = co_await state.getReachoutLaunchCount();
    if (launches < kFirstPromptedLaunch) co_return;
    co_await state.markChecked();
    std::shared_ptr<ReachoutService> service = with.service;
    const ReachoutEligibility eligibility = co_await service->getEligibleCampaign(authState);
    if (!eligibility.campaign) co_return;
    const ReachoutCampaign campaign = *eligibility.campaign;
    const ReachoutCampaignLocalState local = co_await state.getReachoutCampaignLocalState(campaign.slug);
    if (local.suppressed || local.submitted) co_return;
    if (!onScreen()) co_return;
    co_await showCampaignDialog(campaign);
  }

  Task<void> showCampaignDialog(ReachoutCampaign campaign) {
    auto self = shared_from_this();
    if (!hooks.hasDialogPlace || !hooks.hasDialogPlace() || !hooks.showDialog) {
      trace("[REACHOUT] dialog skipped: navigator context is not ready");
      co_return;
    }
    dialog_open = true;
    std::optional<ReachoutDialogResult> result;
    std::exception_ptr failure;
    try {
      co_await state.markReachoutCampaignShown(campaign.slug);
      ReachoutDialogActions actions;
      // Plain lambdas that start coroutines: a coroutine lambda's captures
      // would die with the function object that holds them.
      actions.suppress = [self, slug = campaign.slug] { return self->state.suppressReachoutCampaign(slug); };
      actions.share = [self, slug = campaign.slug, url = campaign.url] { return self->openCampaign(slug, url); };
      std::optional<ReachoutDialogResult> answer = co_await hooks.showDialog(campaign, std::move(actions));
      result = answer;
    } catch (...) {
      failure = std::current_exception();
    }
    if (!failure && (!result || *result == ReachoutDialogResult::dismissed) && onScreen() && hooks.hasDialogPlace &&
        hooks.hasDialogPlace() && hooks.showNotice) {
      hooks.showNotice(kReachoutLaterNotice);
    }
    dialog_open = false;
    if (failure) std::rethrow_exception(failure);
  }

  Task<bool> openCampaign(std::string slug, std::string url) {
    auto self = shared_from_this();
    std::function<Task<bool>(std::string)> open = hooks.openUrl;
    std::function<Task<bool>()> opener = [open, url] { return openReachoutCampaignLink(open, url); };
    const bool opened = co_await state.launchAndRecordReachoutCampaignOpen(std::move(slug), std::move(opener));
    co_return opened;
  }

};

ReachoutPromptObserver::ReachoutPromptObserver(Collaborators collaborators, Hooks hooks)
    : core_(std::make_shared<Core>(std::move(collaborators), std::move(hooks))) {
  if (core_->with.apiBloc) {
    auto replayed = std::make_shared<bool>(false);
    std::weak_ptr<Core> weak = core_;
    auth_subscription_ = core_->with.apiBloc->states().listen([weak, replayed](const AuthState&) {
      // The stream replays the current state first; only changes count.
      if (!*replayed) {
        *replayed = true;
        return;
      }
      if (auto core = weak.lock()) core->scheduleCheck();
    });
  }
}

ReachoutPromptObserver::~ReachoutPromptObserver() {
  core_->disposed = true;
  core_->pending.cancel();
}

void ReachoutPromptObserver::onFirstFrame() {
  detach(Core::countLaunch(core_), [](std::exception_ptr) {});
}

bool ReachoutPromptObserver::isChecking() const { return core_->checking; }
bool ReachoutPromptObserver::isDialogOpen() const { return core_->dialog_open; }
bool ReachoutPromptObserver::hasPendingCheck() const { return core_->pending.isActive(); }

}  // namespace qv
