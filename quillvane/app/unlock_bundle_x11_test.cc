// Unlocking Personal Access from a shared folder in the real bundle: a
// profile signed in on the loopback backend holds no keys, while its account
// and a shared folder hold an Access Code wrap made on another device. On
// "Privacy and Sync" the person picks that folder in the desktop's folder
// chooser, which offers the unlock; the code typed sloppily unlocks, the
// folder stays chosen, and after a restart Personal Access is still
// unlocked. Only the pointer and the keyboard act (xdotool).
#include <cctype>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/async/run.h"
#include "base/ids/uuid.h"
#include "quillvane/screens/encryption_settings/recovery_secret.h"
#include "quillvane/screens/synchronization/sync_folder_picker.h"
#include "quillvane/services/keys/provisioning/testing/provisioning_world.h"
#include "quillvane/services/keys/testing/key_manager_world.h"
// Last: the driver brings Xlib, whose macros (None, Bool) clash with names above.
#include "quillvane/app/testing/folder_chooser_driver.h"
#include "quillvane/app/testing/access_bundle.h"

namespace qv {
namespace {

namespace fs = std::filesystem;
using test::Accessibility;
using test::kLabel;
using test::kPushButton;
using test::Node;
using test::step;

constexpr char kUnlocked[] = "Access unlocked successfully!";
constexpr char kDekId[] = "9d8e7f6a-5b4c-4d3e-8f2a-1b0c9d8e7f6a";

// The account's key as another device set it up: an Access Code wrap of a
// UMK this device has never held.
struct OtherDevicesAccess {
  explicit OtherDevicesAccess(const std::string& principal) {
    keys::test::KeyManagerWorld world;
    world.signIn(principal);
    std::unique_ptr<keys::EpochKeyManager> manager = world.newManager();
    kid = generateUuidV4();
    wrap = runTask(manager->createRecoveryWrapForUmk(crypto::SecretKey(crypto::Bytes(32, 0x5a)), kid, code));
    wrap.userId = principal;
  }
  // Where the folder sync keeps a UMK's wraps.
  void placeIn(const fs::path& folder) const {
    const fs::path dir = folder / ".quillvane/keys/umk" / kid / "wraps";
    fs::create_directories(dir);
    std::ofstream(dir / (wrap.wrapId + ".json")) << wrap.toJson().dump();
  }

  crypto::SecretKey code{crypto::Bytes(32, 0x21)};
  std::string kid;
  crypto::KeyWrapRecord wrap;
};

// The display form typed as a person might: lower case, with blanks.
std::string sloppily(const std::string& code) {
  std::string typed = " ";
  for (char c : code) typed += c == '-' ? std::string(" - ") : std::string(1, static_cast<char>(std::tolower(c)));
  return typed + " ";
}

class UnlockBundleTest : public test::AccessBundle {};

TEST_F(UnlockBundleTest, AFolderWithTheWrapOffersTheUnlockWhoseCodeUnlocksKeepsTheFolderAndSurvivesARestart) {
  const OtherDevicesAccess access(principal_);
  // The other device finished its set-up: the account's pointers name its
  // UMK and an active Personal DEK, so the start-up check passes.
  backend_.enablePersonalAuthority(kDekId, 7);
  backend_.seedUmkWrap(keys::test::serverUmkWrap(access.wrap, principal_));
  backend_.setActivePersonalDek(kDekId, 7);
  backend_.setDataAccessState("existing");
  const fs::path folder = home_.path() / "share";
  access.placeIn(folder);

  ASSERT_NO_FATAL_FAILURE(start("unlock.sock"));
  ASSERT_NO_FATAL_FAILURE(signIn());
  ASSERT_NO_FATAL_FAILURE(openPrivacyAndSync());
  Accessibility& a11y = *a11y_;
  EXPECT_FALSE(setupState().has_value()) << "the device holds no set-up before the unlock";

  ASSERT_NO_FATAL_FAILURE(
      test::clickInView(a11y, kPushButton, synchronization::kChooseSharedFolder, x11_.geometryOf(window_)));
  ASSERT_NO_FATAL_FAILURE(test::chooseFolderInChooser(a11y, folder, synchronization::kChooseSharedFolder));
  // Without keys the device may not store a sync folder yet: the unlock
  // comes first.
  ASSERT_TRUE(a11y.waitFor(kLabel, "Unlock Access")) << "the folder offers no unlock in\n" << a11y.describe() << logTail();
  EXPECT_EQ(snapshot()["sync"]["filesystemRoot"], "") << "nothing is stored before the unlock";
  std::optional<Node> field = a11y.waitFor(test::kPasswordText, "Access Code or Password");
  ASSERT_TRUE(field) << a11y.describe();
  const std::string code = encryption_settings::formatAccessCode(access.code);
  ASSERT_NO_FATAL_FAILURE(test::typeInto(a11y, *field, sloppily(code)));
  ASSERT_NO_FATAL_FAILURE(test::clickOn(a11y, kPushButton, "Unlock access"));
  ASSERT_TRUE(step("\"Access unlocked successfully!\" shows", [&] { return labelShows(a11y, kUnlocked); },
                   std::chrono::seconds(60)))
      << a11y.describe();
  EXPECT_FALSE(labelShows(a11y, "Unlock Access")) << "the dialog closed";
  EXPECT_TRUE(step("the chosen folder is stored", [&] { return snapshot()["sync"]["filesystemRoot"] == folder.string(); }))
      << snapshot().dump(2) << logTail();
  EXPECT_TRUE(step("the folder stays chosen", [&] {
    std::optional<Node> path = a11y.find(test::kText, [](const std::string& name) { return name == "Shared folder path"; });
    return path && a11y.textOf(*path) == folder.string();
  })) << a11y.describe();
  EXPECT_EQ(setupState(), "complete:" + access.kid);
  EXPECT_EQ(snapshot()["sync"]["filesystemRoot"], folder.string()) << snapshot().dump(2);
  test::closeBundle(x11_, *bundle_);

  ASSERT_NO_FATAL_FAILURE(start("restart.sock"));
  const nlohmann::json state = snapshot();
  EXPECT_TRUE(signedIn()) << state.dump(2);
  EXPECT_EQ(setupState(), "complete:" + access.kid);
  EXPECT_EQ(state["sync"]["filesystemRoot"], folder.string());
  ASSERT_NO_FATAL_FAILURE(openPrivacyAndSync());
  EXPECT_FALSE(labelShows(*a11y_, "Unlock Access"));
  test::closeBundle(x11_, *bundle_);
}

}  // namespace
}  // namespace qv
