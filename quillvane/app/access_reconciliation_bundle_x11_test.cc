// A profile whose private entries sit under a Personal data key the account
// never received, met by the real bundle signed in on the loopback backend:
// the start-up plans their reprotection (the log says so), an edit of such
// an entry is refused while the plan stands, and switching HTTP sync on in
// "Privacy and Sync" resumes the reconciliation, after which the same edit
// is saved. The session harness leaves the profile on the bundle's data
// root with the session's real keyring, as an older build would have; only
// the pointer and the keyboard act (xdotool), the widgets are found through
// the accessibility bus.
#include <cstdio>
#include <filesystem>
#include <optional>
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

constexpr char kPrincipal[] = "harness-user";
constexpr char kStartRefused[] = "Could not start tracking. Try again.";
constexpr char kPlanLine[] = "[PERSONAL ACCESS RECONCILIATION] Reprotection planned: epochs=2 keys=1";

// "key=value" out of a harness line.
std::string fieldOf(const std::string& line, const std::string& name) {
  const std::size_t at = line.find(" " + name + "=");
  if (at == std::string::npos) return "";
  const std::size_t from = at + name.size() + 2;
  return line.substr(from, line.find(' ', from) - from);
}

class AccessReconciliationBundle : public ::testing::Test {
 protected:
  AccessReconciliationBundle() : backend_(kPrincipal, SystemClock::instance().now().seconds()) {
    test::makeSocketsFolder(home_.path());
    backend_.answerRefreshWith(test::FakeBackend::RefreshAnswer::rotate);
    backend_.enablePortalKeys(kPrincipal);
    backend_.enablePersonalAuthority("9d8e7f6a-5b4c-4d3e-8f2a-1b0c9d8e7f6a");
    backend_.setDataAccessState("not_set_up");
    backend_.enableSyncService();
  }
  ~AccessReconciliationBundle() override {
    test::clearKeyringEntriesOf(dataRoot());
  }
  void SetUp() override {
    program_ = test::copyBundleConfigured(home_.path(),
                                          [&](nlohmann::json& config) { test::pointAtBackend(config, backend_); });
  }

  fs::path dataRoot() const { return home_.path() / "home" / ".config" / "quillvane"; }
  nlohmann::json snapshot() const {
    return nlohmann::json::parse(test::inspect(home_.path() / "sockets" / "reconcile.sock"));
  }
  static bool labelShows(Accessibility& a11y, const std::string& text) {
    return a11y.find(kLabel, [&](const std::string& name) { return name == text; }).has_value();
  }

  // The harness's profile: onboarded on this device with an Access Code,
  // two entries under a key of its own; the account then holds the UMK and
  // the onboarding's key as its active one, as another device left it.
  void seedProfile() {
    fs::create_directories(dataRoot());
    const ProcessResult seeded = test::runSessionHarness(
        {"--data-root", dataRoot().string(), "--backend-base-url", backend_.baseUrl(), "--device-keyring",
         "--remembered-session", "--seed-personal-access", "--seed-local-only-epochs", "2"});
    ASSERT_EQ(seeded.exit.exitCode, 0) << seeded.standardOutput << seeded.standardError;
    const std::vector<std::string> lines = test::linesStarting(seeded.standardOutput, "seeded local-only ");
    ASSERT_EQ(lines.size(), 1u) << seeded.standardOutput;
    const std::string umk = fieldOf(lines[0], "umk");
    const std::string account = fieldOf(lines[0], "personal-dek");
    localDek_ = fieldOf(lines[0], "dek");
    accountDek_ = account;
    ASSERT_FALSE(umk.empty() || umk == "-" || account.empty() || account == "-") << lines[0];
    backend_.seedUmkWrap({{"wrap_id", "5f0c1d2e-3a4b-4c5d-8e6f-7a8b9c0d1e2f"},
                          {"wrap_type", "recovery"},
                          {"key_id", umk},
                          {"scope", "umk"},
                          {"user_id", kPrincipal},
                          {"ciphertext", "c2VhbGVk"},
                          {"metadata", {{"alg", "aes-gcm"}, {"v", 1}}}});
    backend_.seedPersonalDekWrap({{"dek_id", account},
                                  {"umk_key_id", umk},
                                  {"ciphertext", "c2VhbGVk"},
                                  {"metadata", nlohmann::ordered_json::object()}});
    backend_.setActivePersonalDek(account, 1);
    backend_.setDataAccessState("existing");
  }

  // Opens the editor of the first seeded entry, retitles it and saves.
  void editFirstEntry(Accessibility& a11y, const std::string& title) {
    std::optional<test::Node> entry = a11y.waitFor(kLabel, [](const std::string& text) {
      return text.rfind("Local entry 1", 0) == 0 || text.rfind("Reprotected entry", 0) == 0;
    });
    ASSERT_TRUE(entry) << "no seeded entry in the list\n" << a11y.describe();
    ASSERT_NO_FATAL_FAILURE(test::clickOn(a11y, *entry));
    ASSERT_TRUE(a11y.waitFor(kLabel, "Edit activity")) << "the editor did not open in\n" << a11y.describe();
    std::optional<test::Node> field = a11y.waitForTextHolding(entry->name);
    ASSERT_TRUE(field) << a11y.describe();
    ASSERT_NO_FATAL_FAILURE(test::typeInto(a11y, *field, title));
    // The title's completions may be showing: a click on the heading closes
    // them, so the next one reaches Save.
    ASSERT_NO_FATAL_FAILURE(test::clickOn(a11y, kLabel, "Edit activity"));
    ASSERT_NO_FATAL_FAILURE(test::clickOn(a11y, kPushButton, "Save"));
  }

  test::TempDir home_;
  test::FakeBackend backend_;
  std::string localDek_;
  std::string accountDek_;
  fs::path program_;
  X11Client x11_;
};

TEST_F(AccessReconciliationBundle, AnOpenPlanRefusesAnEditUntilTurningHttpSyncOnReprotectsTheEntries) {
  ASSERT_NO_FATAL_FAILURE(seedProfile());

  Bundle bundle(test::bundleEnvironment(home_.path(), "reconcile.sock"), program_);
  ASSERT_TRUE(bundle.waitForLine("QuillvaneStartup milestone=windowSetupComplete")) << bundle.output();
  ASSERT_TRUE(test::waitForReadySnapshot(home_.path() / "sockets" / "reconcile.sock")) << bundle.output();
  const nlohmann::json state = snapshot();
  const fs::path database = state["paths"]["database"].get<std::string>();
  const fs::path log = database.parent_path() / "quillvane.log";
  EXPECT_TRUE(step("the start-up planned the reprotection",
                   [&] { return test::contentOf(log).find(kPlanLine) != std::string::npos; }))
      << test::contentOf(log);
  EXPECT_EQ(state["sync"]["httpEnabled"], false) << state.dump(2);

  Accessibility a11y;
  ASSERT_TRUE(a11y.attach(bundle.pid())) << "the bundle never joined the accessibility bus";
  ASSERT_NO_FATAL_FAILURE(test::leaveFirstStartOffersForLater(a11y));
  Window window = x11_.waitForWindow(bundle.pid());
  ASSERT_NE(window, static_cast<Window>(None));
  ASSERT_NO_FATAL_FAILURE(test::clickOn(a11y, kPushButton, "Settings"));
  ASSERT_NO_FATAL_FAILURE(test::clickOn(a11y, kToggleButton, "View: Timeline"));
  ASSERT_NO_FATAL_FAILURE(test::clickOn(a11y, kMenuItem, "List"));
  ASSERT_NO_FATAL_FAILURE(test::leaveFirstStartOffersForLater(a11y));

  // 1. While the plan stands a Personal write is refused and nothing is stored.
  const std::string underLocalKey = "SELECT count(*) FROM epochs WHERE dek_id = '" + localDek_ + "'";
  ASSERT_EQ(test::storeNumber(database, underLocalKey), 2);
  ASSERT_EQ(test::storeNumber(database, "SELECT count(*) FROM epochs"), 2);
  const std::string payloads = "SELECT id, encrypted_payload, dek_id FROM epochs ORDER BY id";
  const std::vector<test::StoreRow> stored = test::storeRows(database, payloads);
  ASSERT_NO_FATAL_FAILURE(editFirstEntry(a11y, "Edited under the plan"));
  EXPECT_TRUE(step("the edit is refused with a snack bar", [&] {
    return a11y.find(kLabel, [](const std::string& text) {
      return text.rfind("Failed to update task: ", 0) == 0 && text.find("reprotected") != std::string::npos;
    }).has_value();
  })) << a11y.describe();
  EXPECT_EQ(test::storeRows(database, payloads), stored) << "the refused edit was written";
  ASSERT_NO_FATAL_FAILURE(test::clickOn(a11y, kPushButton, "Back"));
  ASSERT_TRUE(a11y.waitUntilGone(kLabel, [](const std::string& text) { return text == "Edit activity"; }))
      << a11y.describe();
  ASSERT_NO_FATAL_FAILURE(test::clickOn(a11y, kPushButton, "Start tracking"));
  EXPECT_TRUE(step("Start is refused with a snack bar", [&] { return labelShows(a11y, kStartRefused); }))
      << a11y.describe();
  EXPECT_TRUE(a11y.find(kPushButton, [](const std::string& name) { return name == "Start tracking"; }))
      << a11y.describe();
  EXPECT_EQ(test::storeNumber(database, "SELECT count(*) FROM epochs"), 2) << "an entry was stored under the plan";
  // The snack bar lies over the bottom bar's buttons while it shows.
  ASSERT_TRUE(a11y.waitUntilGone(kLabel, [](const std::string& text) { return text == kStartRefused; }))
      << a11y.describe();
  // 2. HTTP sync on, in "Privacy and Sync": the reconciliation resumes first.
  ASSERT_NO_FATAL_FAILURE(test::clickOn(a11y, kPushButton, "Settings"));
  ASSERT_TRUE(a11y.waitFor(kPushButton, "Export to CSV")) << "the sheet is not open in\n" << a11y.describe();
  ASSERT_NO_FATAL_FAILURE(test::clickInView(a11y, kPushButton, "Privacy and Sync", x11_.geometryOf(window)));
  std::optional<test::Node> http;
  ASSERT_TRUE(step("the HTTP Sync switch shows", [&] {
    http = a11y.find(kToggleButton, [](const std::string& name) { return name == "HTTP Sync"; });
    return http.has_value();
  })) << a11y.describe();
  ASSERT_FALSE(http->checked);
  ASSERT_NO_FATAL_FAILURE(test::clickOn(a11y, *http));
  EXPECT_TRUE(step("the entries are reprotected under the account's key", [&] {
    return test::storeNumber(database, "SELECT count(*) FROM epochs WHERE dek_id = '" + accountDek_ + "'")
               .value_or(0) == 2;
  })) << test::contentOf(log);
  EXPECT_TRUE(step("HTTP sync is on", [&] { return snapshot()["sync"]["httpEnabled"] == true; }))
      << a11y.describe() << test::contentOf(log);

  // 3. The same edit is saved now.
  ASSERT_NO_FATAL_FAILURE(test::clickOn(a11y, kPushButton, "Back"));
  ASSERT_NO_FATAL_FAILURE(editFirstEntry(a11y, "Reprotected entry"));
  ASSERT_TRUE(a11y.waitUntilGone(kLabel, [](const std::string& text) { return text == "Edit activity"; }))
      << "the editor stays open in\n" << a11y.describe();
  EXPECT_TRUE(a11y.waitFor(kLabel, "Reprotected entry")) << a11y.describe();
  test::closeBundle(x11_, bundle);
}

}  // namespace
}  // namespace qv
