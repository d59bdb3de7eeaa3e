// The "Data access" page in the real bundle, signed in on the loopback
// backend with a fresh account: Profile, "Data access" opens the page; "Set
// up Personal Access" runs the set-up wizard and the Personal Access card
// changes; on a device without keys the set-up offers the account's saved
// Access Code first, and "Unlock Access" takes it; after turning protection
// off, "Unlock Access" takes the code the set-up showed; and "Re-key local
// personal data…" through both of its dialogs leaves the local recovery
// pending, shown on the page and on "Privacy and Sync". Only the pointer and
// the keyboard act (xdotool); the widgets are found through the
// accessibility bus. Each case has its own home, keyring entries and
// profile (the fixture's).
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

// A file compiled after another that brought Xlib keeps its macros out of
// these headers.
#pragma push_macro("None")
#pragma push_macro("Bool")
#pragma push_macro("Status")
#pragma push_macro("True")
#pragma push_macro("False")
#pragma push_macro("CurrentTime")
#pragma push_macro("Always")
#pragma push_macro("Above")
#pragma push_macro("Below")
#pragma push_macro("Opposite")
#pragma push_macro("Success")
#undef None
#undef Bool
#undef Status
#undef True
#undef False
#undef CurrentTime
#undef Always
#undef Above
#undef Below
#undef Opposite
#undef Success
#include "base/async/run.h"
#include "base/ids/uuid.h"
#include "quillvane/screens/encryption_settings/recovery_secret.h"
#include "quillvane/services/access/personal_access_backend_paths.h"
#include "quillvane/services/keys/provisioning/testing/provisioning_world.h"
#include "quillvane/services/keys/testing/key_manager_world.h"
#pragma pop_macro("Success")
#pragma pop_macro("Opposite")
#pragma pop_macro("Below")
#pragma pop_macro("Above")
#pragma pop_macro("Always")
#pragma pop_macro("CurrentTime")
#pragma pop_macro("False")
#pragma pop_macro("True")
#pragma pop_macro("Status")
#pragma pop_macro("Bool")
#pragma pop_macro("None")
// Last: the driver brings Xlib, whose macros (None, Bool) clash with names above.
#include "quillvane/app/testing/access_bundle.h"

namespace qv {
namespace {

using test::Accessibility;
using test::kCheckBox;
using test::kLabel;
using test::kPushButton;
using test::kText;
using test::Node;
using test::step;

constexpr char kSetUpButton[] = "Set up Personal Access";
constexpr char kNotSetUp[] = "Personal Access not set up";
constexpr char kPending[] = "Local recovery pending";
constexpr char kUnlockButton[] = "Unlock Personal Access";
constexpr char kTurnOffButton[] = "Turn off protection on this device";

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

  crypto::SecretKey code{crypto::Bytes(32, 0x21)};
  std::string kid;
  crypto::KeyWrapRecord wrap;
};

class DataAccessBundleTest : public test::AccessBundle {
 protected:
  // A label, a heading or a live region showing exactly `text`.
  static bool textShows(Accessibility& a11y, const std::string& text) {
    for (unsigned role : {test::kLabel, test::kHeading, test::kStatusBar}) {
      if (a11y.find(role, [&](const std::string& name) { return name == text; })) return true;
    }
    return false;
  }
  // Opens the collapsed entry `title` from the keyboard: Tab until its
  // header has the focus, then Space (under this display's bare X server a
  // pointer click on an expander header does not reach its toggle). True
  // once `inside` shows.
  bool expand(const std::string& title, const std::string& inside) {
    Accessibility& a11y = *a11y_;
    std::optional<Node> entry = test::scrollIntoView(a11y, test::kToggleButton, title, x11_.geometryOf(window_));
    if (!entry) return false;
    for (int press = 0; press < 60 && !a11y.focused(*entry); ++press) {
      if (!test::runXdotool({"key", "Tab"})) return false;
    }
    if (!step("\"" + title + "\" has the keyboard focus", [&] { return a11y.focused(*entry); })) return false;
    if (!test::runXdotool({"key", "space"})) return false;
    return static_cast<bool>(step("\"" + title + "\" opens", [&] {
      std::optional<Node> button = a11y.find(kPushButton, [&](const std::string& name) { return name == inside; });
      if (!button) return false;
      const std::optional<std::array<int, 4>> box = a11y.extents(*button);
      return box && (*box)[3] > 0;
    }));
  }
  static bool buttonShows(Accessibility& a11y, const std::string& text) {
    return a11y.find(kPushButton, [&](const std::string& name) { return name == text; }).has_value();
  }

  // Signed in; Settings, Profile, "Data access".
  void openDataAccess() {
    Accessibility& a11y = *a11y_;
    ASSERT_NO_FATAL_FAILURE(test::clickOn(a11y, kPushButton, "Settings"));
    ASSERT_NO_FATAL_FAILURE(test::clickOn(a11y, kPushButton, "Profile"));
    ASSERT_NO_FATAL_FAILURE(test::clickInView(a11y, kPushButton, "Data access", x11_.geometryOf(window_)));
    ASSERT_TRUE(step("the \"Data access\" page shows its sections", [&] {
      return textShows(a11y, "Personal access") &&
             textShows(a11y, "Manage access to protected records and this device\u2019s local coverage.");
    })) << a11y.describe();
  }

  // "Set up Personal Access" on the card, then the wizard's code typed back;
  // the Access Code it showed.
  std::string setUpWithAnAccessCode() {
    Accessibility& a11y = *a11y_;
    EXPECT_TRUE(step("the card offers the set-up", [&] { return buttonShows(a11y, kSetUpButton); },
                     std::chrono::seconds(60)))
        << a11y.describe() << logTail();
    test::clickInView(a11y, kPushButton, kSetUpButton, x11_.geometryOf(window_));
    EXPECT_TRUE(a11y.waitFor(kLabel, "Set up Access")) << "no wizard in\n" << a11y.describe();
    test::clickOn(a11y, kPushButton, "Continue");
    EXPECT_TRUE(a11y.waitFor(kLabel, "Save Access Code")) << a11y.describe();
    std::string code;
    step("the wizard shows its Access Code", [&] {
      std::optional<Node> shown = a11y.find(kLabel, [](const std::string& name) { return name == "Access code"; });
      code = shown ? a11y.textOf(*shown) : "";
      return !code.empty();
    });
    if (code.empty()) return code;
    test::clickOn(a11y, kCheckBox, "I have saved the code");
    test::typeInto(a11y, kText, "Type access code here", code);
    test::clickOn(a11y, kPushButton, "Complete Setup");
    EXPECT_TRUE(step("the wizard closes", [&] { return !textShows(a11y, "Save Access Code"); },
                     std::chrono::seconds(90)))
        << a11y.describe() << logTail() << requestsSeen();
    return code;
  }

  // The page once set up: the card no longer offers the set-up, and the
  // device actions for a held key show.
  bool showsSetUp() {
    Accessibility& a11y = *a11y_;
    return !textShows(a11y, kNotSetUp) && !buttonShows(a11y, kSetUpButton) &&
           textShows(a11y, "Advanced device actions");
  }
};

TEST_F(DataAccessBundleTest, AFreshAccountSetsUpWithAnAccessCodeAndThePersonalAccessCardChanges) {
  ASSERT_NO_FATAL_FAILURE(start("data-access.sock"));
  ASSERT_NO_FATAL_FAILURE(signIn());
  ASSERT_NO_FATAL_FAILURE(openDataAccess());
  Accessibility& a11y = *a11y_;
  ASSERT_TRUE(step("the card says Personal Access is not set up", [&] { return textShows(a11y, kNotSetUp); },
                   std::chrono::seconds(60)))
      << a11y.describe() << logTail();
  EXPECT_FALSE(textShows(a11y, "Advanced device actions")) << "no key, no device actions";

  const std::string code = setUpWithAnAccessCode();
  ASSERT_FALSE(code.empty()) << a11y.describe();
  EXPECT_TRUE(step("the card shows Personal Access set up", [&] { return showsSetUp(); }, std::chrono::seconds(60)))
      << a11y.describe() << logTail();
  EXPECT_TRUE(setupState().value_or("").starts_with("complete:")) << setupState().value_or("(none)");
  EXPECT_EQ(backend_.countOf("POST", access::paths::kAccessSetupStaging), 1u);
  EXPECT_EQ(snapshot()["sync"]["httpEnabled"], false) << "setting up from this page turns no sync on";
  test::closeBundle(x11_, *bundle_);
}

TEST_F(DataAccessBundleTest, ADeviceWithoutKeysRestoresTheAccountsAccessCodeThroughTheChoiceAndUnlockAccess) {
  // Another device set up Personal Access: the account holds its Access
  // Code wrap and names its UMK and active Personal DEK; this device holds
  // no key of it.
  const OtherDevicesAccess access(principal_);
  backend_.enablePersonalAuthority(kDekId, 7);
  backend_.seedUmkWrap(keys::test::serverUmkWrap(access.wrap, principal_));
  backend_.setActivePersonalDek(kDekId, 7);
  backend_.setDataAccessState("existing");
  ASSERT_NO_FATAL_FAILURE(start("unlock-page.sock"));
  ASSERT_NO_FATAL_FAILURE(signIn());
  ASSERT_NO_FATAL_FAILURE(openDataAccess());
  Accessibility& a11y = *a11y_;
  ASSERT_TRUE(step("the card asks to finish the set-up", [&] {
    return textShows(a11y, "Finish Personal Access setup") && buttonShows(a11y, kSetUpButton) &&
           textShows(a11y, "Personal authority anchor: unlock required to enroll.");
  }, std::chrono::seconds(60))) << a11y.describe() << logTail();
  EXPECT_FALSE(textShows(a11y, "Advanced device actions")) << "no key, no device actions";

  // The account's saved method is offered before a new set-up.
  ASSERT_NO_FATAL_FAILURE(test::clickInView(a11y, kPushButton, kSetUpButton, x11_.geometryOf(window_)));
  ASSERT_TRUE(a11y.waitFor(kLabel, "Use Existing Access Method?")) << a11y.describe();
  ASSERT_NO_FATAL_FAILURE(test::clickOn(a11y, kPushButton, "Use Existing Access"));
  ASSERT_TRUE(a11y.waitFor(kLabel, "Unlock Access")) << a11y.describe();
  std::optional<Node> field = a11y.waitFor(test::kPasswordText, "Access Code or Password");
  ASSERT_TRUE(field) << a11y.describe();
  ASSERT_NO_FATAL_FAILURE(test::typeInto(a11y, *field, encryption_settings::formatAccessCode(access.code)));
  ASSERT_NO_FATAL_FAILURE(test::clickOn(a11y, kPushButton, "Unlock access"));
  ASSERT_TRUE(step("\"Access unlocked successfully!\" shows",
                   [&] { return textShows(a11y, "Access unlocked successfully!"); }, std::chrono::seconds(60)))
      << a11y.describe() << logTail() << requestsSeen();
  // The key is held here now: the device actions show and the anchor no
  // longer waits for an unlock.
  EXPECT_TRUE(step("the page shows the key held", [&] {
    return textShows(a11y, "Advanced device actions") &&
           !textShows(a11y, "Personal authority anchor: unlock required to enroll.");
  }, std::chrono::seconds(60))) << a11y.describe() << logTail();
  EXPECT_EQ(setupState(), "complete:" + access.kid);
  EXPECT_EQ(backend_.countOf("POST", access::paths::kAccessSetupStaging), 0u) << "nothing new was set up";
  test::closeBundle(x11_, *bundle_);
}

TEST_F(DataAccessBundleTest, AfterTurningProtectionOffUnlockAccessTakesTheCodeAndTheKeyIsHeldAgain) {
  ASSERT_NO_FATAL_FAILURE(start("unlock-after-off.sock"));
  ASSERT_NO_FATAL_FAILURE(signIn());
  ASSERT_NO_FATAL_FAILURE(openDataAccess());
  Accessibility& a11y = *a11y_;
  const std::string code = setUpWithAnAccessCode();
  ASSERT_FALSE(code.empty()) << a11y.describe();
  ASSERT_TRUE(step("the page shows the device actions", [&] { return showsSetUp(); }, std::chrono::seconds(60)))
      << a11y.describe() << logTail();
  const std::string kept = setupState().value_or("");
  ASSERT_TRUE(kept.starts_with("complete:")) << kept;

  // Turning protection off clears the keys on this device.
  ASSERT_TRUE(expand("Device actions", kTurnOffButton)) << a11y.describe();
  ASSERT_NO_FATAL_FAILURE(test::clickInView(a11y, kPushButton, kTurnOffButton, x11_.geometryOf(window_)));
  ASSERT_TRUE(a11y.waitFor(kLabel, kTurnOffButton)) << a11y.describe();
  ASSERT_NO_FATAL_FAILURE(test::clickOn(a11y, kPushButton, "Turn off protection"));
  ASSERT_TRUE(step("the turn-off reports success", [&] {
    return textShows(a11y, "Data protection disabled successfully");
  }, std::chrono::seconds(60))) << a11y.describe() << logTail();
  ASSERT_TRUE(step("the card offers the unlock", [&] {
    return !textShows(a11y, "Advanced device actions") && buttonShows(a11y, kUnlockButton);
  }, std::chrono::seconds(60))) << a11y.describe() << logTail();

  ASSERT_NO_FATAL_FAILURE(test::clickInView(a11y, kPushButton, kUnlockButton, x11_.geometryOf(window_)));
  ASSERT_TRUE(a11y.waitFor(kLabel, "Unlock Access")) << a11y.describe();
  std::optional<Node> field = a11y.waitFor(test::kPasswordText, "Access Code or Password");
  ASSERT_TRUE(field) << a11y.describe();
  ASSERT_NO_FATAL_FAILURE(test::typeInto(a11y, *field, code));
  ASSERT_NO_FATAL_FAILURE(test::clickOn(a11y, kPushButton, "Unlock access"));
  ASSERT_TRUE(step("\"Access unlocked successfully!\" shows",
                   [&] { return textShows(a11y, "Access unlocked successfully!"); }, std::chrono::seconds(60)))
      << a11y.describe() << logTail() << requestsSeen();
  EXPECT_TRUE(step("the page shows the key held again", [&] { return showsSetUp(); }, std::chrono::seconds(60)))
      << a11y.describe() << logTail();
  EXPECT_EQ(setupState(), kept);
  EXPECT_EQ(backend_.countOf("POST", access::paths::kAccessSetupStaging), 1u) << "nothing new was set up";
  test::closeBundle(x11_, *bundle_);
}

TEST_F(DataAccessBundleTest, AReKeyThroughBothDialogsLeavesTheRecoveryPendingOnThePageAndOnPrivacyAndSync) {
  ASSERT_NO_FATAL_FAILURE(start("rekey-page.sock"));
  ASSERT_NO_FATAL_FAILURE(signIn());
  ASSERT_NO_FATAL_FAILURE(openDataAccess());
  Accessibility& a11y = *a11y_;
  ASSERT_FALSE(setUpWithAnAccessCode().empty()) << a11y.describe();
  ASSERT_TRUE(step("the page shows the device actions", [&] { return showsSetUp(); }, std::chrono::seconds(60)))
      << a11y.describe() << logTail();
  EXPECT_FALSE(textShows(a11y, kPending));

  ASSERT_TRUE(expand("Exceptional local recovery", "Re-key local personal data\u2026")) << a11y.describe();
  ASSERT_NO_FATAL_FAILURE(
      test::clickInView(a11y, kPushButton, "Re-key local personal data\u2026", x11_.geometryOf(window_)));
  ASSERT_TRUE(a11y.waitFor(kLabel, "Re-key local personal data?")) << a11y.describe();
  ASSERT_NO_FATAL_FAILURE(test::clickOn(a11y, kPushButton, "Prepare re-key"));
  ASSERT_TRUE(step("the new Access Code shows", [&] { return textShows(a11y, "New Access Code Generated"); },
                   std::chrono::seconds(90)))
      << a11y.describe() << logTail();
  ASSERT_NO_FATAL_FAILURE(test::clickOn(a11y, kPushButton, "I have saved my access code"));
  ASSERT_TRUE(a11y.waitFor(kLabel, "Apply local personal re-key?")) << a11y.describe();
  ASSERT_NO_FATAL_FAILURE(test::clickOn(a11y, kPushButton, "Re-key personal data"));
  ASSERT_TRUE(step("the re-key reports the pending recovery", [&] {
    return a11y
        .find(kLabel,
              [](const std::string& name) {
                return name.find("Local recovery is pending and synchronization remains blocked.") !=
                       std::string::npos;
              })
        .has_value();
  }, std::chrono::seconds(90))) << a11y.describe() << logTail();
  EXPECT_TRUE(step("the page shows the pending notice", [&] { return textShows(a11y, kPending); },
                   std::chrono::seconds(60)))
      << a11y.describe();
  // Back through the profile screen to the tracker, then "Privacy and Sync".
  ASSERT_NO_FATAL_FAILURE(test::clickOn(a11y, kPushButton, "Back"));
  ASSERT_TRUE(step("the page closes", [&] { return !textShows(a11y, "Advanced device actions"); }))
      << a11y.describe();
  ASSERT_NO_FATAL_FAILURE(test::clickOn(a11y, kPushButton, "Back"));
  ASSERT_TRUE(a11y.waitFor(kPushButton, "Settings")) << a11y.describe();
  ASSERT_NO_FATAL_FAILURE(test::clickOn(a11y, kPushButton, "Settings"));
  ASSERT_NO_FATAL_FAILURE(test::clickInView(a11y, kPushButton, "Privacy and Sync", x11_.geometryOf(window_)));
  EXPECT_TRUE(step("\"Privacy and Sync\" shows the pending notice", [&] {
    return textShows(a11y, "Privacy and Sync") && textShows(a11y, kPending) &&
           textShows(a11y,
                     "Local recovery is pending. Synchronization stays off until recovery is completed or safely "
                     "rolled back.");
  }, std::chrono::seconds(60))) << a11y.describe();
  test::closeBundle(x11_, *bundle_);
}

}  // namespace
}  // namespace qv
