// A local Personal re-key made by the session harness on the real bundle's
// own data root, with the session's real keyring, as the data-access screen
// would make it: the next start of the bundle signs in to the same profile
// on the loopback backend, refuses Start (nothing stored) while the hold
// stands, and "Privacy and Sync" shows HTTP sync off. Only the pointer acts,
// through XTest; the widgets are found through the accessibility bus.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/async/clock.h"
#include "quillvane/app/testing/bundle_driver.h"
#include "quillvane/app/testing/keyring_entries.h"
#include "quillvane/app/testing/store_rows.h"
#include "quillvane/tools/session_harness_test_support.h"
#include "testing/fakes/fake_backend.h"
#include "testing/fakes/temp_dir.h"
#include "testing/test_paths.h"

namespace qv {
namespace {

namespace fs = std::filesystem;
using test::Accessibility;
using test::Bundle;
using test::kLabel;
using test::kMenuItem;
using test::kPushButton;
using test::kToggleButton;
using test::step;
using test::X11Client;

// The harness signs in as this account.
constexpr char kPrincipal[] = "harness-user";
constexpr char kRefusal[] = "Could not start tracking. Try again.";
constexpr char kRefusalLine[] =
    "[TRACKER] Starting tracking failed: Personal recovery is already active. Resume that recovery before "
    "authority pointers can be checked.";

int epochCount(const fs::path& database) {
  return static_cast<int>(test::storeNumber(database, "SELECT count(*) FROM epochs").value_or(-1));
}

class PersonalRekeyBundle : public ::testing::Test {
 protected:
  PersonalRekeyBundle() : backend_(kPrincipal, SystemClock::instance().now().seconds()) {
    test::makeSocketsFolder(home_.path());
    backend_.answerRefreshWith(test::FakeBackend::RefreshAnswer::rotate);
    backend_.enablePortalKeys(kPrincipal);
    // The start-up authority gate asks the account's data-access state.
    backend_.enablePersonalAuthority("9d8e7f6a-5b4c-4d3e-8f2a-1b0c9d8e7f6a");
    backend_.setDataAccessState("not_set_up");
  }
  ~PersonalRekeyBundle() override {
    test::clearKeyringEntriesOf(dataRoot());
  }

  void SetUp() override { copyBundle(); }

  // The bundle with its configuration's bases on the fake backend.
  void copyBundle() {
    program_ = test::copyBundleConfigured(home_.path(),
                                          [&](nlohmann::json& config) { test::pointAtBackend(config, backend_); });
  }

  // Where the bundle keeps its data under the test's home.
  fs::path dataRoot() const { return home_.path() / "home" / ".config" / "quillvane"; }

  nlohmann::json snapshot(const std::string& socket) const {
    return nlohmann::json::parse(test::inspect(home_.path() / "sockets" / socket));
  }
  static bool labelShows(Accessibility& a11y, const std::string& text) {
    return a11y.find(kLabel, [&](const std::string& name) { return name == text; }).has_value();
  }

  test::TempDir home_;
  test::FakeBackend backend_;
  fs::path program_;
  X11Client x11_;
};

TEST_F(PersonalRekeyBundle, AfterTheHarnessRekeyStartIsRefusedAndSyncIsOff) {
  // An onboarded profile with HTTP sync on, re-keyed on the bundle's data root.
  fs::create_directories(dataRoot());
  const ProcessResult rekeyed = test::runSessionHarness(
      {"--data-root", dataRoot().string(), "--backend-base-url", backend_.baseUrl(), "--device-keyring",
       "--remembered-session", "--seed-personal-access", "--http-sync", "--rekey"});
  ASSERT_EQ(rekeyed.exit.exitCode, 0) << rekeyed.standardOutput << rekeyed.standardError;
  const std::vector<std::string> seeded = test::linesStarting(rekeyed.standardOutput, "seeded profile=");
  ASSERT_EQ(seeded.size(), 1u) << rekeyed.standardOutput;
  const std::string profileId = seeded[0].substr(std::string("seeded profile=").size());
  ASSERT_EQ(test::linesStarting(rekeyed.standardOutput, "hold state="),
            std::vector<std::string>{"hold state=local_history_committed"})
      << rekeyed.standardOutput;

  Bundle bundle(test::bundleEnvironment(home_.path(), "rekey.sock"), program_);
  ASSERT_TRUE(bundle.waitForLine("QuillvaneStartup milestone=windowSetupComplete")) << bundle.output();
  ASSERT_TRUE(test::waitForReadySnapshot(home_.path() / "sockets" / "rekey.sock")) << bundle.output();
  const nlohmann::json state = snapshot("rekey.sock");
  ASSERT_EQ(state["profile"]["id"], profileId) << state.dump(2);
  const fs::path database = state["paths"]["database"].get<std::string>();
  EXPECT_EQ(database.parent_path(), dataRoot() / "profiles" / profileId);
  EXPECT_EQ(state["sync"]["httpEnabled"], false) << state.dump(2);
  const int storedBefore = epochCount(database);
  ASSERT_GE(storedBefore, 0);

  Accessibility a11y;
  ASSERT_TRUE(a11y.attach(bundle.pid())) << "the bundle never joined the accessibility bus";
  ASSERT_NO_FATAL_FAILURE(test::leaveFirstStartOffersForLater(a11y));
  Window window = x11_.waitForWindow(bundle.pid());
  ASSERT_NE(window, static_cast<Window>(None));
  // The profile is new to the bundle: its tracker opens on the timeline.
  ASSERT_NO_FATAL_FAILURE(test::clickOn(a11y, kPushButton, "Settings"));
  ASSERT_NO_FATAL_FAILURE(test::clickOn(a11y, kToggleButton, "View: Timeline"));
  ASSERT_NO_FATAL_FAILURE(test::clickOn(a11y, kMenuItem, "List"));
  ASSERT_TRUE(a11y.waitFor(kPushButton, "Start tracking")) << a11y.describe();
  ASSERT_NO_FATAL_FAILURE(test::leaveFirstStartOffersForLater(a11y));

  ASSERT_NO_FATAL_FAILURE(test::clickOn(a11y, kPushButton, "Start tracking"));
  EXPECT_TRUE(step("Start is refused with a snack bar", [&] { return labelShows(a11y, kRefusal); }))
      << a11y.describe();
  // The start-up gate found the hold and refuses Personal writes with its
  // message, logged as written.
  const fs::path log = database.parent_path() / "quillvane.log";
  EXPECT_TRUE(step("the refusal is logged with the hold's message",
                   [&] { return test::contentOf(log).find(kRefusalLine) != std::string::npos; }))
      << test::contentOf(log);
  EXPECT_TRUE(a11y.find(kPushButton, [](const std::string& name) { return name == "Start tracking"; }))
      << a11y.describe();
  EXPECT_EQ(epochCount(database), storedBefore) << "an entry was stored while the hold stands";
  // The snack bar lies over the bottom bar's buttons while it shows.
  ASSERT_TRUE(a11y.waitUntilGone(kLabel, [](const std::string& text) { return text == kRefusal; }))
      << a11y.describe();

  // Settings, then the sheet's "Privacy and Sync" entry, wheeled into view.
  ASSERT_NO_FATAL_FAILURE(test::clickOn(a11y, kPushButton, "Settings"));
  ASSERT_TRUE(a11y.waitFor(kPushButton, "Export to CSV")) << "the sheet is not open in\n" << a11y.describe();
  ASSERT_NO_FATAL_FAILURE(test::clickInView(a11y, kPushButton, "Privacy and Sync", x11_.geometryOf(window)));
  // The hold's notice stands at the top of the page with the inspection panel.
  ASSERT_TRUE(step("the page titled \"Privacy and Sync\" opens with the recovery notice", [&] {
    return labelShows(a11y, "Privacy and Sync") && labelShows(a11y, "Local recovery pending");
  })) << a11y.describe();
  EXPECT_TRUE(a11y.find(kPushButton, [](const std::string& name) { return name == "Inspect server safely"; }))
      << a11y.describe();
  // The notice's panels push the switch below the fold: wheeled into view.
  std::optional<test::Node> http = test::scrollIntoView(a11y, kToggleButton, "HTTP Sync", x11_.geometryOf(window));
  ASSERT_TRUE(http) << "the HTTP Sync switch never shows in\n" << a11y.describe();
  EXPECT_FALSE(http->checked) << "HTTP sync shows on after the re-key";
  EXPECT_EQ(snapshot("rekey.sock")["sync"]["httpEnabled"], false);
  test::closeBundle(x11_, bundle);
}

}  // namespace
}  // namespace qv
