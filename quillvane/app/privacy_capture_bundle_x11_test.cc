// Privacy rules in the real bundle while it captures: an X11 session under
// the fake window manager with the fake logind on a private system bus.
// Rules are typed on the rules page with the pointer and the keyboard, or
// stored before the start as an older version left them; windows come to
// the front as a desktop brings them. After the bundle has closed, every
// file of the profile (journal, screenshot index and folder, log) is read
// back for what the rules keep out.

#include <algorithm>
#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/async/run.h"
#include "quillvane/services/autotracking/capture/shared_preferences_enablement_store.h"
#include "quillvane/services/profile/preference_store.h"
#include "testing/fakes/ewmh_wm/fake_ewmh_window_manager.h"
#include "testing/fakes/logind/fake_logind.h"
#include "testing/fakes/temp_dir.h"
// Last: they bring the Xlib header, whose macros (None, Bool) other headers use as names.
#include "quillvane/app/testing/bundle_driver.h"
#include "quillvane/app/testing/store_rows.h"
#include "quillvane/app/testing/screen_colour.h"

namespace qv {
namespace {

namespace fs = std::filesystem;
using test::Accessibility;
using test::Bundle;
using test::kLabel;
using test::kMenuItem;
using test::kPushButton;
using test::kStatusBar;
using test::kText;
using test::kToggleButton;
using test::Node;

constexpr char kSession[] = "c2";

std::function<bool(const std::string&)> startsWith(const std::string& prefix) {
  return [prefix](const std::string& text) { return text.starts_with(prefix); };
}

// The one number `query` gives in a SQLite file, read beside its writer; 0
// without the file.
long long countIn(const fs::path& file, const std::string& query) {
  if (!fs::exists(file)) return 0;
  return test::storeNumber(file, query).value_or(-1);
}

std::string windowUuid(std::uint32_t window) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%x", window);
  return text;
}

// The files under `root` whose bytes hold `needle`.
std::vector<fs::path> filesHolding(const fs::path& root, const std::string& needle) {
  std::vector<fs::path> found;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (bytes.find(needle) != std::string::npos) found.push_back(entry.path());
  }
  return found;
}

class PrivacyCaptureBundleTest : public ::testing::Test {
 protected:
  PrivacyCaptureBundleTest() {
    test::makeSocketsFolder(home_.path());
    xterm_ = wm_.addWindow(test::windowSpecFromArgument("XTerm:release notes"));
    logind_ = test::startFakeLogindForThisUser(bus_, kSession);
  }

  std::map<std::string, std::string> environment(const std::string& socket) const {
    return test::x11SessionEnvironment(home_.path(), socket, kSession);
  }

  // Starts the bundle and waits until it answers; the profile's directory.
  fs::path open(Bundle& bundle, const std::string& socket) { return test::openedProfile(bundle, home_.path(), socket); }

  // Settings, then the capture settings, then the rules page, with the pointer.
  void openRulesPage(Accessibility& a11y, Bundle& bundle) {
    const Window window = x11_.waitForWindow(bundle.pid());
    ASSERT_NE(window, static_cast<Window>(None));
    const std::array<int, 4> frame = x11_.geometryOf(window);
    ASSERT_NO_FATAL_FAILURE(test::clickOn(a11y, kPushButton, "Settings"));
    ASSERT_NO_FATAL_FAILURE(test::clickInView(a11y, kPushButton, "Capture settings and status", frame));
    ASSERT_TRUE(a11y.waitFor(kLabel, "Automated capture settings")) << a11y.describe();
    ASSERT_NO_FATAL_FAILURE(test::clickInView(a11y, kPushButton, "Manage privacy rules", frame));
    ASSERT_TRUE(a11y.waitFor(kLabel, "Privacy rules")) << a11y.describe();
  }

  // Picks `item` from the drop-down whose button's name starts with `caption`.
  static void choose(Accessibility& a11y, const std::string& caption, const std::string& item) {
    std::optional<Node> button = a11y.waitFor(kToggleButton, startsWith(caption + ": "));
    ASSERT_TRUE(button) << "no \"" << caption << "\" drop-down in\n" << a11y.describe();
    ASSERT_NO_FATAL_FAILURE(test::clickOn(a11y, *button));
    ASSERT_NO_FATAL_FAILURE(test::clickOn(a11y, kMenuItem, item));
    ASSERT_TRUE(a11y.waitFor(kToggleButton, caption + ": " + item)) << a11y.describe();
  }

  fs::path journal(const fs::path& profile) const { return profile / "autotracking" / "raw" / "events.sqlite"; }
  fs::path screenshotIndex(const fs::path& profile) const {
    return profile / "autotracking" / "screenshots" / "index.sqlite";
  }
  long long unavailableRows(const fs::path& profile) const {
    return countIn(journal(profile), "SELECT count(*) FROM raw_event_journal WHERE payload_json = "
                                     "'{\"kind\":\"captureUnavailable\"}'");
  }

  // Declared first: the system bus outlives everyone who talks on it.
  test::PrivateSystemBus bus_;
  std::unique_ptr<test::FakeLogind> logind_;
  test::FakeEwmhWindowManager wm_;
  std::uint32_t xterm_ = 0;
  test::TempDir home_;
  test::X11Client x11_;
};

TEST_F(PrivacyCaptureBundleTest, ADoNotRecordRuleTypedOnTheRulesPageKeepsAHugeTitleOutOfEveryFile) {
  const std::string padding(17000, 'x');
  fs::path profile;
  {
    Bundle bundle(environment("typed.sock"));
    profile = open(bundle, "typed.sock");
    Accessibility a11y;
    ASSERT_TRUE(a11y.attach(bundle.pid())) << "the bundle never joined the accessibility bus";
    ASSERT_NO_FATAL_FAILURE(test::leaveFirstStartOffersForLater(a11y));
    ASSERT_NO_FATAL_FAILURE(test::switchCaptureOnInSheet(a11y));
    ASSERT_TRUE(a11y.waitFor(kStatusBar, "Tracking \u00b7 XTerm")) << a11y.describe() << bundle.output();

    ASSERT_NO_FATAL_FAILURE(openRulesPage(a11y, bundle));
    std::optional<Node> screenshots = a11y.waitFor(kToggleButton, "Capture screenshots");
    ASSERT_TRUE(screenshots) << a11y.describe();
    ASSERT_FALSE(screenshots->checked);
    ASSERT_NO_FATAL_FAILURE(test::clickOn(a11y, *screenshots));
    ASSERT_TRUE(test::step("the screenshot switch turns on", [&] {
      std::optional<Node> now = a11y.find(kToggleButton, [](const std::string& text) {
        return text == "Capture screenshots";
      });
      return now && now->checked;
    }));

    ASSERT_NO_FATAL_FAILURE(test::clickOn(a11y, kPushButton, "Add rule"));
    ASSERT_NO_FATAL_FAILURE(choose(a11y, "Match field", "Window title"));
    ASSERT_NO_FATAL_FAILURE(test::typeInto(a11y, kText, "Pattern", "Budget 2027"));
    ASSERT_NO_FATAL_FAILURE(choose(a11y, "Treatment", "Do not record"));
    ASSERT_NO_FATAL_FAILURE(test::clickOn(a11y, kPushButton, "Save rule"));
    ASSERT_TRUE(a11y.waitUntilGone(kPushButton, [](const std::string& text) { return text == "Save rule"; }))
        << a11y.describe();
    ASSERT_TRUE(a11y.waitFor(kLabel, startsWith("Window title contains \u201CBudget 2027\u201D"))) << a11y.describe();

    // The phrase comes 17,000 characters into the title of the window in front.
    const long long unavailableBefore = unavailableRows(profile);
    const std::uint32_t gedit = wm_.addWindow(test::windowSpecFromArgument("Gedit:" + padding + " Budget 2027 forecast"));
    x11_.focus(gedit);
    ASSERT_TRUE(test::step("the window's event is journaled as unavailable",
                           [&] { return unavailableRows(profile) > unavailableBefore; }));
    // The next window is recorded and photographed: capture and screenshots run.
    const std::uint32_t kate = wm_.addWindow(test::windowSpecFromArgument("Kate:notes"));
    x11_.focus(kate);
    ASSERT_TRUE(test::step("the window after it is journaled", [&] {
      return countIn(journal(profile),
                     "SELECT count(*) FROM raw_event_journal WHERE subject_app_name_raw = 'Kate'") > 0;
    }));
    ASSERT_TRUE(test::step("the window after it is photographed", [&] {
      return countIn(screenshotIndex(profile), "SELECT count(*) FROM screenshot_cache WHERE status = 'captured' "
                                               "AND window_uuid = '" + windowUuid(kate) + "'") > 0;
    }));
    EXPECT_EQ(countIn(screenshotIndex(profile),
                      "SELECT count(*) FROM screenshot_cache WHERE window_uuid = '" + windowUuid(gedit) + "'"),
              0);
    test::closeBundle(x11_, bundle);
  }

  EXPECT_EQ(countIn(journal(profile), "SELECT count(*) FROM raw_event_journal WHERE subject_app_name_raw = 'Gedit'"),
            0);
  for (const std::string& part : {std::string("forecast"), std::string(64, 'x')}) {
    EXPECT_EQ(filesHolding(home_.path(), part), std::vector<fs::path>{}) << "files holding \"" << part << "\"";
  }
  std::ifstream log(profile / "quillvane.log");
  const std::string logText((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
  EXPECT_NE(logText.find("Automated tracking event=runtime.started"), std::string::npos) << "the log is elsewhere";
  EXPECT_EQ(logText.find("forecast"), std::string::npos);
}

TEST_F(PrivacyCaptureBundleTest, AStoredRuleWhoseExpressionDoesNotCompileHidesItsTargetAndIsMarkedOnItsCard) {
  fs::path profile;
  {
    // The first start makes the profile; it is closed before the rule is stored.
    Bundle bundle(environment("first.sock"));
    profile = open(bundle, "first.sock");
    Accessibility a11y;
    ASSERT_TRUE(a11y.attach(bundle.pid())) << "the bundle never joined the accessibility bus";
    ASSERT_NO_FATAL_FAILURE(test::leaveFirstStartOffersForLater(a11y));
    test::closeBundle(x11_, bundle);
  }
  {
    // As an older version stored it: an expression that no longer compiles.
    // <data root>/profiles/<id>/
    const fs::path dataRoot = profile.parent_path().parent_path();
    auto preferences = std::make_shared<PreferenceStore>(PreferenceStore::fileIn(dataRoot));
    autotracking::SharedPreferencesAutotrackingEnablementStore store([preferences] { return preferences; });
    autotracking::AutotrackingPrivacyPolicy policy;
    autotracking::AutotrackingPrivacyRule rule;
    rule.id = "invoice";
    rule.target = autotracking::AutotrackingPrivacyTarget::windowTitle;
    rule.pattern = "Invoice 4471 (";
    rule.matchKind = autotracking::AutotrackingPrivacyMatchKind::regexp;
    rule.actions = {autotracking::AutotrackingPrivacyAction::suppressAtSource,
                    autotracking::AutotrackingPrivacyAction::dropBeforeStorage};
    policy.rules = {rule};
    runTask(store.writePrivacyPolicy(policy));
    runTask(store.writeCaptureEnabled(true));
  }

  const std::uint32_t invoice = wm_.addWindow(test::windowSpecFromArgument("Writer:Invoice 4471 (Northwind)"));
  x11_.focus(invoice);
  {
    Bundle bundle(environment("second.sock"));
    open(bundle, "second.sock");
    Accessibility a11y;
    ASSERT_TRUE(a11y.attach(bundle.pid())) << "the bundle never joined the accessibility bus";
    ASSERT_NO_FATAL_FAILURE(test::leaveFirstStartOffersForLater(a11y));
    ASSERT_TRUE(test::step("the window in front is journaled as unavailable",
                           [&] { return unavailableRows(profile) > 0; }))
        << bundle.output();

    ASSERT_NO_FATAL_FAILURE(openRulesPage(a11y, bundle));
    const std::string reasonStart = "This regular expression cannot be used (";
    std::optional<Node> mark = a11y.waitFor(kLabel, startsWith(reasonStart));
    ASSERT_TRUE(mark) << "the card is not marked in\n" << a11y.describe();
    EXPECT_TRUE(mark->name.ends_with("Until you edit it, the rule applies to every window title.")) << mark->name;
    // What a person sees there: the reason in the theme's error colour.
    const std::optional<std::array<int, 4>> box = test::settledExtents(a11y, *mark);
    ASSERT_TRUE(box);
    const std::vector<std::uint32_t> shown = test::screenColoursIn((*box)[0], (*box)[1], (*box)[2], (*box)[3]);
    ASSERT_FALSE(shown.empty()) << "the screen could not be read";
    const auto inErrorColour = std::count_if(shown.begin(), shown.end(), [](std::uint32_t colour) {
      return test::closeTo(colour, 0xBA1A1A, 40) || test::closeTo(colour, 0xFFB4AB, 40);
    });
    EXPECT_GT(inErrorColour, 20) << "the reason is not drawn in the error colour; the screen is saved as "
                                 << test::saveStepScreenshot("broken-rule-mark").string();
    test::closeBundle(x11_, bundle);
  }
  EXPECT_EQ(countIn(journal(profile), "SELECT count(*) FROM raw_event_journal WHERE subject_app_name_raw = 'Writer'"),
            0);
  EXPECT_EQ(filesHolding(home_.path(), "Northwind"), std::vector<fs::path>{});
}

}  // namespace
}  // namespace qv
