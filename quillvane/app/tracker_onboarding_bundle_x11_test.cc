// The tracker walkthrough in the real bundle, as a person meets it on a
// fresh profile: the capture set-up offered first, then the timeline
// walkthrough up to the settings sheet's tour and "Finish onboarding"; a
// restart shows neither again; "Replay onboarding" runs it once more; and
// the first click on a suggestion (captured activity of the last hour,
// written by the capture_sim child while the bundle is closed) explains the
// inspector. Everything is done with the pointer through XTest (xdotool);
// the widgets are found on the accessibility bus.
#include <glib.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/async/run.h"
#include "base/process/run_process.h"
#include "quillvane/app/testing/bundle_driver.h"
#include "quillvane/app/testing/scripted_morning.h"
#include "testing/fakes/temp_dir.h"
#include "testing/test_paths.h"

namespace qv {
namespace {

namespace fs = std::filesystem;
using test::Accessibility;
using test::Bundle;
using test::kHeading;
using test::kLabel;
using test::kPushButton;
using test::Node;

std::function<bool(const std::string&)> textStartingWith(const std::string& prefix) {
  return [prefix](const std::string& text) { return text.starts_with(prefix); };
}

// Minutes since local midnight.
int minutesIntoLocalDay() {
  GDateTime* now = g_date_time_new_now_local();
  const int minutes = g_date_time_get_hour(now) * 60 + g_date_time_get_minute(now);
  g_date_time_unref(now);
  return minutes;
}

class TrackerOnboardingBundle : public ::testing::Test {
 protected:
  TrackerOnboardingBundle() {
    fs::create_directories(home_.path() / "sockets");
    fs::permissions(home_.path() / "sockets", fs::perms::owner_all, fs::perm_options::replace);
  }

  // Starts the bundle, waits until it answers and takes the pointer to it.
  fs::path open(Bundle& bundle, const std::string& socket, Accessibility& a11y) {
    EXPECT_TRUE(bundle.waitForLine("QuillvaneStartup milestone=windowSetupComplete")) << bundle.output();
    EXPECT_TRUE(test::waitForReadySnapshot(home_.path() / "sockets" / socket)) << bundle.output();
    const nlohmann::json state = nlohmann::json::parse(test::inspect(home_.path() / "sockets" / socket));
    EXPECT_TRUE(a11y.attach(bundle.pid())) << "the bundle never joined the accessibility bus";
    window_ = x11_.waitForWindow(bundle.pid());
    EXPECT_NE(window_, static_cast<Window>(None));
    EXPECT_TRUE(test::runXdotool({"windowfocus", "--sync", std::to_string(window_)}));
    return fs::path(state["paths"]["database"].get<std::string>()).parent_path();
  }

  std::map<std::string, std::string> environment(const std::string& socket) const {
    return test::bundleEnvironment(home_.path(), socket);
  }

  // Next on the card until the step that reads `line` shows.
  void nextTo(Accessibility& a11y, const std::string& line) {
    ASSERT_NO_FATAL_FAILURE(test::clickOn(a11y, kPushButton, "Next"));
    ASSERT_TRUE(a11y.waitFor(kLabel, line)) << "no \"" << line << "\" in\n" << a11y.describe();
  }

  // The timeline run from its welcome to the sheet's tour and its finish.
  void walkTheTimelineRun(Accessibility& a11y) {
    ASSERT_TRUE(a11y.waitFor(kHeading, "Welcome to your Timeline")) << a11y.describe();
    EXPECT_FALSE(a11y.find(kPushButton, [](const std::string& n) { return n == "Back"; })) << "Back on the first step";
    ASSERT_NO_FATAL_FAILURE(
        nextTo(a11y, "This label shows capture status and, when available, the current application."));
    ASSERT_NO_FATAL_FAILURE(
        nextTo(a11y, "Move between periods with the arrows or choose the date in the Timeline toolbar."));
    ASSERT_NO_FATAL_FAILURE(nextTo(a11y, "Suggestions will appear in this Timeline section when captured activity is ready to review."));
    ASSERT_NO_FATAL_FAILURE(nextTo(a11y, "Use the + action to create a time entry yourself."));
    ASSERT_NO_FATAL_FAILURE(nextTo(a11y, "You can also drag an empty range directly on the day Timeline."));
    ASSERT_NO_FATAL_FAILURE(test::clickOn(a11y, kPushButton, "Next"));
    ASSERT_TRUE(a11y.waitFor(kLabel, "Main menu walkthrough (1/10)")) << a11y.describe();
    // The tour keeps the entry it talks about in sight, so its own heading
    // may scroll away; its text names the entry.
    const std::array<const char*, 10> tour = {
        "View and capture: Choose List or Timeline independently from automated capture.",
        "Export to CSV: Exports your tracked entries to a CSV file.",
        "Integrations: Configures external integrations such as Jira.",
        "Profile: Opens your account and profile details.",
        "Privacy and Sync: Manages encryption, privacy, and synchronization settings.",
        "AI note settings: Configures note-writing connections and preferences.",
        "Keyboard shortcuts: Shows the desktop commands available in each context.",
        "Theme: Chooses the system, light, or dark appearance.",
        "Replay onboarding: Runs this onboarding walkthrough again.",
        "About: Shows app information and version details.",
    };
    for (std::size_t entry = 0; entry < tour.size(); ++entry) {
      if (entry > 0) {
        ASSERT_NO_FATAL_FAILURE(test::clickOn(a11y, kPushButton, "Next item"));
      }
      ASSERT_TRUE(a11y.waitFor(kLabel, tour[entry])) << a11y.describe();
    }
    ASSERT_NO_FATAL_FAILURE(test::clickOn(a11y, kPushButton, "Finish onboarding"));
    ASSERT_TRUE(a11y.waitUntilGone(kLabel, textStartingWith("Main menu walkthrough"))) << a11y.describe();
  }

  // Focus changes over the last 50 minutes, as the capture writer records them.
  void captureTheLastHour(const fs::path& profile) {
    const std::int64_t now = g_get_real_time() / 1'000'000;
    const fs::path script = home_.path() / "hour.jsonl";
    std::ofstream out(script);
    const std::array<std::pair<int, const char*>, 3> focus = {{{50, "editor"}, {30, "browser"}, {5, "editor"}}};
    int sequence = 0;
    for (const auto& [minutesAgo, app] : focus) {
      ++sequence;
      nlohmann::ordered_json line;
      line["eventId"] = "hour-" + std::to_string(sequence);
      line["observedAt"] = test::isoUtc(now - minutesAgo * 60);
      line["collectorKey"] = "linux.x11";
      line["collectorSequence"] = sequence;
      line["bootSessionId"] = "b";
      line["eventType"] = "focusChanged";
      line["payload"] = {{"appId", app},        {"appName", app},      {"windowTitle", std::string(app) + " work"},
                         {"isIdle", false},     {"isLocked", false},   {"isFullscreen", false}};
      out << line.dump() << "\n";
    }
    out.close();
    ProcessSpec spec{(qv::testing::buildDirectory() / "tools" / "capture_sim").string(), "--dir",
                     (profile / "autotracking").string(), "--script", script.string()};
    spec.standardError = ErrorStream::kPipe;
    spec.timeout = std::chrono::seconds(120);
    const ProcessResult result = runTask(runProcess(std::move(spec)));
    ASSERT_TRUE(result.exit.succeeded()) << result.standardOutput << result.standardError;
  }

  // The set-up's progress as the preferences hold it (the device-wide file
  // or the profile's snapshot, wherever the closed program left it), or null.
  nlohmann::json storedSetUpProgress() const {
    std::function<nlohmann::json(const nlohmann::json&)> search = [&](const nlohmann::json& node) -> nlohmann::json {
      if (!node.is_object()) return nullptr;
      for (const auto& [key, value] : node.items()) {
        if (key.ends_with("quillvane_automated_onboarding_v1") && value.is_string()) {
          return nlohmann::json::parse(value.get<std::string>(), nullptr, false);
        }
        if (nlohmann::json found = search(value); !found.is_null()) return found;
      }
      return nullptr;
    };
    const fs::path root = home_.path() / "home" / ".config" / "quillvane";
    if (!fs::exists(root)) return nullptr;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
      if (entry.path().extension() != ".json") continue;
      if (nlohmann::json found = search(nlohmann::json::parse(test::contentOf(entry.path()), nullptr, false));
          !found.is_null()) {
        return found;
      }
    }
    return nullptr;
  }

  test::TempDir home_;
  test::X11Client x11_;
  Window window_ = None;
};

bool isSetUpDialog(const std::string& name) { return name == "Set up automated capture"; }

// A close of the main window while the set-up dialog is open once never
// arrived: the program went on running. Now the set-up ends as "Later"
// would and the program ends as after any close.
TEST_F(TrackerOnboardingBundle, ClosingTheWindowWhileTheCaptureSetUpIsOpenEndsTheProgram) {
  {
    Bundle bundle(environment("first.sock"));
    Accessibility a11y;
    open(bundle, "first.sock", a11y);
    ASSERT_TRUE(a11y.waitFor(test::kDialog, isSetUpDialog)) << a11y.describe();
    ASSERT_TRUE(a11y.waitFor(kPushButton, "Later")) << a11y.describe();
    x11_.requestClose(window_);
    EXPECT_EQ(bundle.waitForExit(), 0) << bundle.output();
  }
  const nlohmann::json progress = storedSetUpProgress();
  ASSERT_TRUE(progress.is_object()) << "no set-up progress stored";
  EXPECT_EQ(progress.value("skipped", false), true) << progress.dump();
  EXPECT_EQ(progress.value("completed", true), false) << progress.dump();
  {
    // Left for later, it is offered again, and nothing else was lost.
    Bundle bundle(environment("second.sock"));
    Accessibility a11y;
    open(bundle, "second.sock", a11y);
    ASSERT_TRUE(a11y.waitFor(test::kDialog, isSetUpDialog)) << a11y.describe();
    ASSERT_NO_FATAL_FAILURE(test::leaveFirstStartOffersForLater(a11y));
    ASSERT_TRUE(a11y.waitFor(kPushButton, "Refresh timeline")) << a11y.describe();
    test::closeBundle(x11_, bundle);
  }
}

TEST_F(TrackerOnboardingBundle, AFreshProfileIsWalkedThroughOnceReplaysItAndMeetsTheInspectorAtItsFirstSuggestion) {
  const bool activityFitsToday = minutesIntoLocalDay() >= 60;
  fs::path profile;
  {
    Bundle bundle(environment("fresh.sock"));
    Accessibility a11y;
    profile = open(bundle, "fresh.sock", a11y);
    // The capture set-up comes first; "Later" leaves it for another time.
    ASSERT_NO_FATAL_FAILURE(test::clickOn(a11y, kPushButton, "Later"));
    ASSERT_NO_FATAL_FAILURE(walkTheTimelineRun(a11y));
    EXPECT_FALSE(a11y.find(kHeading, textStartingWith("Welcome to ")));
    test::closeBundle(x11_, bundle);
  }
  if (activityFitsToday) {
    ASSERT_NO_FATAL_FAILURE(captureTheLastHour(profile));
  }
  {
    Bundle bundle(environment("again.sock"));
    Accessibility a11y;
    open(bundle, "again.sock", a11y);
    ASSERT_TRUE(a11y.waitFor(kPushButton, "Refresh timeline")) << a11y.describe();
    // The set-up left for later is offered again until it is completed.
    bool walkthroughShown = false;
    ASSERT_NO_FATAL_FAILURE(test::leaveFirstStartOffersForLater(a11y, &walkthroughShown));
    EXPECT_FALSE(walkthroughShown) << "the walkthrough showed again";
    EXPECT_FALSE(a11y.find(kPushButton, [](const std::string& n) { return n == "Skip" || n == "Next"; }))
        << a11y.describe();

    const std::array<int, 4> window = x11_.geometryOf(window_);
    ASSERT_NO_FATAL_FAILURE(test::clickOn(a11y, kPushButton, "Settings"));
    ASSERT_NO_FATAL_FAILURE(test::clickInView(a11y, kPushButton, "Replay onboarding", window));
    ASSERT_TRUE(a11y.waitFor(kHeading, "Welcome to your Timeline")) << a11y.describe();
    ASSERT_NO_FATAL_FAILURE(test::clickOn(a11y, kPushButton, "Skip"));
    ASSERT_TRUE(a11y.waitUntilGone(kHeading, textStartingWith("Welcome to ")));

    if (activityFitsToday) {
      std::optional<Node> suggestion = a11y.waitFor(kPushButton, textStartingWith("Suggestion, "));
      ASSERT_TRUE(suggestion) << a11y.describe() << bundle.output();
      ASSERT_NO_FATAL_FAILURE(test::clickOn(a11y, *suggestion));
      ASSERT_TRUE(a11y.waitFor(kHeading, "Review this suggestion")) << a11y.describe();
      ASSERT_TRUE(a11y.waitFor(kLabel, "Adjust it if needed, then use Accept or Dismiss."));
      ASSERT_NO_FATAL_FAILURE(test::clickOn(a11y, kPushButton, "Finish"));
      ASSERT_TRUE(a11y.waitUntilGone(kHeading, textStartingWith("Review this suggestion")));
    }
    test::closeBundle(x11_, bundle);
  }
}

}  // namespace
}  // namespace qv
