// A local recovery hold stops personal writes in the real bundle: with a
// pending hold of the profile in the session's keyring, pressing Start is
// refused (a snack bar and a log line, no entry stored); once the hold is
// cleared, the next press records. Only the pointer acts, through XTest.

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "quillvane/app/testing/bundle_driver.h"
#include "quillvane/app/testing/store_rows.h"
#include "quillvane/services/profile/recovery_hold/testing/recovery_hold_fixture.h"
#include "testing/fakes/temp_dir.h"

namespace qv {
namespace {

namespace fs = std::filesystem;
using test::Accessibility;
using test::Bundle;
using test::inspect;
using test::kLabel;
using test::kMenuItem;
using test::kPushButton;
using test::kToggleButton;
using test::step;
using test::waitForReadySnapshot;
using test::X11Client;

constexpr char kSchema[] = "app.quillvane.Tracker.secrets";
constexpr char kRefusal[] = "Could not start tracking. Try again.";

// One entry of the application's schema in the session's keyring, as the
// secure storage plugin keeps it: the key in the "key" attribute.
bool storeInKeyring(const std::string& key, const std::string& value) {
  const std::string command =
      "secret-tool store --label='Quillvane test' xdg:schema " + std::string(kSchema) + " key '" + key + "'";
  FILE* pipe = popen(command.c_str(), "w");
  if (pipe == nullptr) return false;
  std::fwrite(value.data(), 1, value.size(), pipe);
  return pclose(pipe) == 0;
}

bool clearFromKeyring(const std::string& key) {
  const std::string command = "secret-tool clear xdg:schema " + std::string(kSchema) + " key '" + key + "'";
  return std::system(command.c_str()) == 0;
}

int liveEpochCount(const fs::path& database) {
  return static_cast<int>(
      test::storeNumber(database, "SELECT count(*) FROM epochs WHERE coalesce(is_deleted, 0) = 0").value_or(-1));
}

std::string fileText(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class RecoveryHoldBundleTest : public ::testing::Test {
 protected:
  RecoveryHoldBundleTest() {
    fs::create_directories(home_.path() / "sockets");
    fs::permissions(home_.path() / "sockets", fs::perms::owner_all, fs::perm_options::replace);
  }
  ~RecoveryHoldBundleTest() override {
    for (const std::string& key : written_) clearFromKeyring(key);
  }

  std::map<std::string, std::string> environment(const std::string& socket) const {
    return test::bundleEnvironment(home_.path(), socket);
  }
  nlohmann::json snapshot(const std::string& socket) const {
    return nlohmann::json::parse(inspect(home_.path() / "sockets" / socket));
  }
  static void clickOn(Accessibility& a11y, unsigned role, const std::string& name) {
    ASSERT_NO_FATAL_FAILURE(test::clickOn(a11y, role, name));
  }

  test::TempDir home_;
  X11Client x11_;
  std::vector<std::string> written_;
};

TEST_F(RecoveryHoldBundleTest, APendingHoldRefusesStartUntilItIsCleared) {
  // A first start makes the profile and leaves it on the list view.
  std::string profileId;
  fs::path database;
  {
    Bundle bundle(environment("first.sock"));
    ASSERT_TRUE(bundle.waitForLine("QuillvaneStartup milestone=windowSetupComplete")) << bundle.output();
    ASSERT_TRUE(waitForReadySnapshot(home_.path() / "sockets" / "first.sock")) << bundle.output();
    const nlohmann::json state = snapshot("first.sock");
    profileId = state["profile"]["id"].get<std::string>();
    database = state["paths"]["database"].get<std::string>();
    Accessibility a11y;
    ASSERT_TRUE(a11y.attach(bundle.pid())) << "the bundle never joined the accessibility bus";
    ASSERT_NO_FATAL_FAILURE(test::leaveFirstStartOffersForLater(a11y));
    ASSERT_NO_FATAL_FAILURE(clickOn(a11y, kPushButton, "Settings"));
    ASSERT_NO_FATAL_FAILURE(clickOn(a11y, kToggleButton, "View: Timeline"));
    ASSERT_NO_FATAL_FAILURE(clickOn(a11y, kMenuItem, "List"));
    ASSERT_TRUE(a11y.waitFor(kPushButton, "Start tracking")) << a11y.describe();
    ASSERT_NO_FATAL_FAILURE(test::leaveFirstStartOffersForLater(a11y));
    test::closeBundle(x11_, bundle);
  }
  ASSERT_FALSE(profileId.empty());
  ASSERT_EQ(liveEpochCount(database), 0);

  // The profile's re-key opened a hold and did not finish.
  const std::string stateKey = "profile/" + profileId + "/local_recovery_pending_state_v1";
  const std::string bundleKey = "profile/" + profileId + "/local_recovery_pending_key_bundle_v1";
  written_ = {stateKey, bundleKey};
  ASSERT_TRUE(storeInKeyring(bundleKey, recovery_hold::test::stagingBundle(profileId).toJson().dump()));
  ASSERT_TRUE(storeInKeyring(stateKey, recovery_hold::test::stagingState(profileId).toJson().dump()));

  Bundle bundle(environment("second.sock"));
  ASSERT_TRUE(bundle.waitForLine("QuillvaneStartup milestone=windowSetupComplete")) << bundle.output();
  ASSERT_TRUE(waitForReadySnapshot(home_.path() / "sockets" / "second.sock")) << bundle.output();
  Accessibility a11y;
  ASSERT_TRUE(a11y.attach(bundle.pid()));
  ASSERT_NO_FATAL_FAILURE(test::leaveCaptureSetUpForLater(a11y));
  ASSERT_TRUE(a11y.waitFor(kPushButton, "Start tracking")) << a11y.describe();

  ASSERT_NO_FATAL_FAILURE(clickOn(a11y, kPushButton, "Start tracking"));
  EXPECT_TRUE(step("Start is refused with a snack bar",
                   [&] { return a11y.find(kLabel, [](const std::string& text) { return text == kRefusal; }).has_value(); }))
      << a11y.describe();
  const fs::path log = database.parent_path() / "quillvane.log";
  // The log keeps the kind of the refusal; the redaction drops every
  // exception's details.
  const std::string refusalLine = "[TRACKER] Starting tracking failed: LocalRecoveryPending[error details redacted]";
  EXPECT_TRUE(step("the refusal is logged",
                   [&] { return fileText(log).find(refusalLine) != std::string::npos; }))
      << fileText(log);
  EXPECT_TRUE(a11y.find(kPushButton, [](const std::string& name) { return name == "Start tracking"; }))
      << a11y.describe();
  EXPECT_EQ(liveEpochCount(database), 0) << "an entry was stored while the hold stands";

  // The recovery ends: the hold is gone, and the very next press records.
  ASSERT_TRUE(clearFromKeyring(bundleKey));
  ASSERT_TRUE(clearFromKeyring(stateKey));
  ASSERT_TRUE(a11y.waitUntilGone(kLabel, [](const std::string& text) { return text == kRefusal; }))
      << a11y.describe();
  ASSERT_NO_FATAL_FAILURE(clickOn(a11y, kPushButton, "Start tracking"));
  EXPECT_TRUE(step("Start records once the hold is cleared",
                   [&] {
                     return a11y.find(kPushButton, [](const std::string& name) { return name == "Stop tracking"; })
                         .has_value();
                   }))
      << a11y.describe();
  EXPECT_TRUE(step("the entry is stored", [&] { return liveEpochCount(database) == 1; }));
  test::closeBundle(x11_, bundle);
}

}  // namespace
}  // namespace qv
