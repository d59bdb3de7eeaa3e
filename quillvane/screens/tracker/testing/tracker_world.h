// For the tracker's display tests: a tracker page over a real entry
// database file, a real Epoch store and a real autotracking coordinator
// over a preference file, with a fake clock, a navigator that records what
// it is asked to open, and a log whose lines can be read.
#pragma once

#include <gtest/gtest.h>

#include <any>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/async/completer.h"
#include "base/async/run.h"
#include "base/async/virtual_scheduler.h"
#include "base/ids/uuid.h"
#include "quillvane/bloc/epochs_bloc.h"
#include "quillvane/bloc/testing/in_memory_keyring_store.h"
#include "quillvane/bloc/workspace_filter_bloc.h"
#include "quillvane/screens/tracker/tracker_page.h"
#include "quillvane/services/autotracking/capture/profile_runtime_coordinator.h"
#include "quillvane/services/autotracking/capture/shared_preferences_enablement_store.h"
#include "quillvane/services/epochs/epoch_privacy_service.h"
#include "quillvane/services/keys/epoch_key_manager.h"
#include "quillvane/services/keys/testing/key_manager_world.h"
#include "quillvane/services/profile/profile_scoped_secure_storage.h"
#include "quillvane/theme/app_frame.h"
#include "quillvane/theme/material_theme.h"
#include "quillvane/widgets/testing/gui_test_support.h"
#include "quillvane_schema/dao/epochs_dao.h"
#include "quillvane_schema/database/autotracking_native_config.h"
#include "testing/fakes/in_memory_secure_storage.h"
#include "testing/fakes/temp_dir.h"

namespace qv::test {

class RecordingNavigator final : public Navigator {
 public:
  Task<std::any> pushNamed(const std::string& name, std::any arguments) override {
    pushed.push_back(name);
    arguments_.push_back(std::move(arguments));
    Completer<std::any> done;
    done.complete(std::any());
    return done.future();
  }
  bool pop(std::any) override { return false; }
  void replaceNamed(const std::string&, std::any) override {}
  RoutePtr currentRoute() const override { return nullptr; }

  std::vector<std::string> pushed;
  const std::any& lastArguments() const { return arguments_.back(); }

 private:
  std::vector<std::any> arguments_;
};

// Recording window requests, so nothing moves the test display.
class StillWindow final : public WindowControls {
 public:
  void startMove(const PointerPress&) override {}
  void startResize(WindowEdge, const PointerPress&) override {}
  bool isMaximized() override { return false; }
  void maximize() override {}
  void unmaximize() override {}
  void minimize() override {}
  void close() override {}
};

inline Instant localInstant(int year, int month, int day, int hour, int minute, int second = 0) {
  GDateTime* local = g_date_time_new_local(year, month, day, hour, minute, second);
  const Instant at = Instant::fromSeconds(g_date_time_to_unix(local));
  g_date_time_unref(local);
  return at;
}

class TrackerWorld : public ::testing::Test, protected InMemoryKeyringStore {
 protected:
  static void SetUpTestSuite() { testing::initGtkForTests(); }

  void SetUp() override {
    navigation_->attach(navigator_);
    makeCoordinator();
  }

  void TearDown() override {
    closePage();
    if (store_ && !store_->isStopped()) {
      try {
        runTask(store_->dispose());
      } catch (...) {
      }
    }
    store_.reset();
    runTask(database_->close());
  }

  void makeCoordinator() {
    preferences_ = std::make_shared<PreferenceStore>(dir_.file("preferences.json"));
    auto prefs = preferences_;
    auto store = std::make_shared<autotracking::SharedPreferencesAutotrackingEnablementStore>([prefs] { return prefs; });
    // No desktop in the environment: switching capture on fails as unsupported.
    coordinator_ = std::make_shared<autotracking::AutotrackingProfileRuntimeCoordinator>(
        store, store, [] { return autotracking::QuillvaneAutotrackingPresetConfiguration::defaults(); },
        std::make_shared<autotracking::DefaultAutotrackingRuntimeFactory>(std::make_shared<FakeEnvironment>()),
        clock_);
    runTask(coordinator_->switchProfile(profileId_, dir_.path()));
  }

  void makeStore() {
    EpochsBlocCollaborators collaborators = storeCollaborators(clock_);
    // Private writes wait here while a test holds them.
    std::shared_ptr<std::optional<Completer<void>>> held = held_writes_;
    collaborators.personalMutationGuard = [held]() -> Task<void> {
      if (*held) {
        Task<void> released = (*held)->future();
        co_await std::move(released);
      }
    };
    collaborators.minuteBeatScheduler = &minuteBeat_;
    store_ = EpochsBloc::create(std::move(collaborators));
  }

  // Private writes wait until releaseWrites().
  void holdWrites() { held_writes_->emplace(); }
  void releaseWrites() {
    Completer<void> held = std::move(**held_writes_);
    held_writes_->reset();
    held.complete();
  }

  TrackerServices services() {
    if (!store_) makeStore();
    TrackerServices services;
    services.navigation = navigation_;
    services.log = logger_;
    services.epochs = store_;
    services.workspaceFilter = filter_;
    services.keyManager = keyManager_;
    services.autotracking = coordinator_;
    return services;
  }

  TrackerPage::Options options() {
    TrackerPage::Options options;
    options.clock = &clock_;
    options.windowControls = std::make_shared<StillWindow>();
    options.themeMode = [this] { return theme_; };
    options.onThemeModeChanged = [this](ThemeMode mode) { theme_ = mode; };
    return options;
  }

  // Shows the page in a frame of the application's size and theme.
  TrackerPage& openPage(TrackerPage::Options given) {
    page_ = std::make_unique<TrackerPage>(services(), std::move(given));
    frame_ = std::make_unique<AppFrame>("Quillvane", MaterialTheme().light(), MaterialTheme().dark(), theme_);
    frame_->add(*page_);
    window_.add(*frame_);
    window_.showAndWait();
    EXPECT_TRUE(testing::runUntil([&] { return page_->get_allocated_height() >= 700; }));
    return *page_;
  }
  TrackerPage& openPage() { return openPage(options()); }

  void closePage() {
    if (!page_) return;
    window_.remove();
    frame_->remove();
    page_.reset();
    frame_.reset();
  }

  void chooseListView() {
    runTask(coordinator_->setTrackingView(autotracking::TrackingView::list));
    testing::pumpEvents();
  }

  void add(EpochEntity epoch) { runTask(database_->epochsDao().addEpoch(std::move(epoch))); }

  EpochEntity ended(Instant start, Duration length, std::string title) {
    EpochEntity epoch;
    epoch.start = start;
    epoch.end = start + length;
    epoch.title = std::move(title);
    epoch.userId = "user-1";
    return epoch;
  }

  // Only a guard against a hang: a loaded machine may take long to lay out
  // a window of 120 entries.
  bool waitFor(const std::function<bool()>& done) { return testing::runUntil(done, std::chrono::seconds(30)); }

  FakeClock clock_{localInstant(2025, 12, 14, 15, 0)};
  std::shared_ptr<std::optional<Completer<void>>> held_writes_ = std::make_shared<std::optional<Completer<void>>>();
  // The store's minute beat runs on it; nothing else does.
  VirtualScheduler minuteBeat_;
  ThemeMode theme_ = ThemeMode::light;
  std::shared_ptr<PreferenceStore> preferences_;
  std::shared_ptr<autotracking::AutotrackingProfileRuntimeCoordinator> coordinator_;
  std::shared_ptr<NavigationService> navigation_ = std::make_shared<NavigationService>();
  RecordingNavigator navigator_;
  testing::TestWindow window_;
  std::unique_ptr<AppFrame> frame_;
  std::unique_ptr<TrackerPage> page_;
};

}  // namespace qv::test
