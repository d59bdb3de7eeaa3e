// Test-only: the feedback prompt over a loopback campaign service (a fake
// HTTP server whose "/api/eligible" answer the test sets), a real device
// preference file, a virtual scheduler for the 3 s timer, a fake wall clock
// for the 12-hour rule, and hooks that record dialogs, notices and opened
// links; the sign-in state comes from the account holders' ApiBloc.
#pragma once

#include <gtest/gtest.h>

#include <glib.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/async/completer.h"
#include "base/async/virtual_scheduler.h"
#include "quillvane/screens/account/testing/account_screen_world.h"
#include "quillvane/services/profile/preference_store.h"
#include "quillvane/services/reachout/reachout_prompt_observer.h"
#include "quillvane/services/reachout/reachout_service.h"
#include "quillvane/services/reachout/reachout_state.h"
#include "testing/fakes/fake_http_server.h"
#include "testing/fakes/temp_dir.h"

namespace qv::test {

class ReachoutWorld {
 public:
  static nlohmann::json campaignJson(const std::string& slug, const std::string& url = "https://forms.example.test/f") {
    return {{"slug", slug}, {"title", "Tell us " + slug}, {"description", "Two minutes"}, {"url", url}};
  }
  static nlohmann::json eligibleBody(const nlohmann::json& campaign) {
    return {{"eligible", true}, {"campaign", campaign}};
  }

  ReachoutWorld() {
    server.on("GET", "/api/eligible", [this](const FakeHttpRequest&) {
      std::lock_guard lock(mutex_);
      return answer_;
    });
  }

  void answer(FakeHttpResponse response) {
    std::lock_guard lock(mutex_);
    answer_ = std::move(response);
  }
  void offer(const nlohmann::json& campaign) { answer(FakeHttpResponse::json(200, eligibleBody(campaign))); }
  std::size_t requests() const { return server.requestCount(); }

  std::shared_ptr<ReachoutService> makeService(Duration timeout = std::chrono::seconds(20)) {
    ReachoutService::Options options;
    options.baseUrl = server.baseUrl() + "/some/path?dropped=1";
    options.locale = "de";
    options.connectTimeout = timeout;
    options.requestTimeout = timeout;
    return std::make_shared<ReachoutService>(std::move(options));
  }

  // A new observer, as a new build of the screen stack makes one.
  std::unique_ptr<ReachoutPromptObserver> makeObserver(std::shared_ptr<ReachoutService> service = nullptr) {
    ReachoutPromptObserver::Collaborators with;
    with.service = service ? std::move(service) : makeService();
    with.preferences = preferences;
    with.apiBloc = account.apiBloc();
    with.log = account.logger;
    with.clock = &clock;
    with.scheduler = &scheduler;
    ReachoutPromptObserver::Hooks hooks;
    hooks.isOnScreen = [this] { return onScreen; };
    hooks.hasDialogPlace = [this] { return dialogPlace; };
    hooks.showDialog = [this](const ReachoutCampaign& campaign, ReachoutDialogActions actions) {
      dialogs.push_back(campaign);
      awaiting_ = true;
      actions_ = std::move(actions);
      dialog_ = Completer<std::optional<ReachoutDialogResult>>();
      return dialog_.future();
    };
    hooks.showNotice = [this](const std::string& message) { notices.push_back(message); };
    hooks.openUrl = [this](std::string url) -> Task<bool> {
      opened.push_back(url);
      co_return openSucceeds;
    };
    return std::make_unique<ReachoutPromptObserver>(std::move(with), std::move(hooks));
  }

  // The first frame of a new launch and the 3 s after it; then the check's end.
  void launch(ReachoutPromptObserver& observer) {
    observer.onFirstFrame();
    turnLoopUntil([&] { return observer.hasPendingCheck(); }, "the check scheduled");
    scheduler.advance(std::chrono::seconds(3));
    settle(observer);
  }
  // Turns the loop until the observer checks no more or waits on a dialog.
  void settle(ReachoutPromptObserver& observer) {
    turnLoopUntil([&] { return !observer.isChecking() || awaiting_; }, "the check ends");
  }
  static void turnLoopUntil(const std::function<bool()>& done, const char* what) {
    AccountScreenWorld::waitUntil(done, what);
  }
  // Presses a dialog button as the dialog's view does.
  void closeDialog(std::optional<ReachoutDialogResult> result) {
    awaiting_ = false;
    dialog_.complete(result);
  }
  void pressDontAskAgain() {
    runTask(actions_.suppress());
    closeDialog(ReachoutDialogResult::suppressed);
  }
  bool pressShare() {
    const bool shared = runTask(actions_.share());
    if (shared) closeDialog(ReachoutDialogResult::opened);
    return shared;
  }
  ReachoutCampaignLocalState localState(const std::string& slug) {
    ReachoutState state(*preferences, clock);
    return runTask(state.getReachoutCampaignLocalState(slug));
  }
  void setLaunches(std::int64_t count) { runTask(preferences->setInt(kReachoutLaunchCountKey, count)); }

  AccountScreenWorld account;
  FakeHttpServer server;
  TempDir dir;
  std::shared_ptr<PreferenceStore> preferences = std::make_shared<PreferenceStore>(dir.path() / "prefs.json");
  VirtualScheduler scheduler;
  FakeClock clock{Instant::fromSeconds(1'800'000'000)};
  bool onScreen = true;
  bool dialogPlace = true;
  bool openSucceeds = true;
  std::vector<ReachoutCampaign> dialogs;
  std::vector<std::string> notices;
  std::vector<std::string> opened;

 private:
  std::mutex mutex_;
  FakeHttpResponse answer_ = FakeHttpResponse::json(200, {{"eligible", false}});
  ReachoutDialogActions actions_;
  bool awaiting_ = false;
  Completer<std::optional<ReachoutDialogResult>> dialog_;
};

}  // namespace qv::test
