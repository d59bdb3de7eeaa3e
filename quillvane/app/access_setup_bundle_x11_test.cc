// Setting up Personal Access in the real bundle, signed in on the loopback
// backend with no keys yet: on "Privacy and Sync" the HTTP Sync switch opens
// the set-up wizard (straight away for a fresh account, after the choice for
// an account that already holds an access method); the Access Code it shows
// is typed back, the set-up completes on the backend and the switch stays
// on. Only the pointer and the keyboard act (xdotool); the widgets are found
// through the accessibility bus.
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "quillvane/app/testing/access_bundle.h"
#include "quillvane/services/access/personal_access_backend_paths.h"

namespace qv {
namespace {

using test::Accessibility;
using test::kCheckBox;
using test::kLabel;
using test::kPushButton;
using test::kText;
using test::Node;
using test::step;

constexpr char kChoiceTitle[] = "Existing Access Method Found";

class AccessSetupBundleTest : public test::AccessBundle {
 protected:
  // Signed in, on "Privacy and Sync", the HTTP Sync switch clicked.
  void switchHttpSyncOn() {
    ASSERT_NO_FATAL_FAILURE(start("setup.sock"));
    ASSERT_NO_FATAL_FAILURE(signIn());
    ASSERT_NO_FATAL_FAILURE(openPrivacyAndSync());
    std::optional<Node> http = httpSwitch();
    ASSERT_TRUE(http) << a11y_->describe();
    EXPECT_FALSE(http->checked);
    ASSERT_NO_FATAL_FAILURE(test::clickInView(*a11y_, test::kToggleButton, "HTTP Sync", x11_.geometryOf(window_)));
  }

  // The wizard's first step, then its code step; the Access Code it shows.
  std::string continueToTheCode() {
    Accessibility& a11y = *a11y_;
    EXPECT_TRUE(a11y.waitFor(kLabel, "Set up Access")) << "no wizard in\n" << a11y.describe();
    test::clickOn(a11y, kPushButton, "Continue");
    EXPECT_TRUE(a11y.waitFor(kLabel, "Save Access Code")) << a11y.describe();
    std::string code;
    step("the wizard shows its Access Code", [&] {
      std::optional<Node> shown = a11y.find(kLabel, [](const std::string& name) { return name == "Access code"; });
      code = shown ? a11y.textOf(*shown) : "";
      return !code.empty();
    });
    return code;
  }
};

TEST_F(AccessSetupBundleTest, AFreshAccountGetsTheWizardWhoseCodeTypedBackCompletesTheSetUpAndSyncStaysOn) {
  ASSERT_NO_FATAL_FAILURE(switchHttpSyncOn());
  Accessibility& a11y = *a11y_;
  const std::string code = continueToTheCode();
  ASSERT_FALSE(code.empty()) << a11y.describe();
  EXPECT_FALSE(labelShows(a11y, kChoiceTitle)) << "a fresh account has nothing to restore";
  EXPECT_EQ(backend_.countOf("POST", access::paths::kAccessSetupStaging), 0u) << "nothing is staged before the code";

  ASSERT_NO_FATAL_FAILURE(test::clickOn(a11y, kCheckBox, "I have saved the code"));
  ASSERT_NO_FATAL_FAILURE(test::typeInto(a11y, kText, "Type access code here", code));
  ASSERT_NO_FATAL_FAILURE(test::clickOn(a11y, kPushButton, "Complete Setup"));
  ASSERT_TRUE(step("the wizard closes", [&] { return !labelShows(a11y, "Save Access Code"); },
                   std::chrono::seconds(90)))
      << a11y.describe() << logTail() << requestsSeen();

  EXPECT_TRUE(step("the switch shows on", [&] {
    std::optional<Node> http = httpSwitch();
    return http && http->checked;
  })) << a11y.describe();
  EXPECT_TRUE(step("the snapshot has HTTP sync on", [&] { return snapshot()["sync"]["httpEnabled"] == true; }))
      << snapshot().dump(2);
  EXPECT_TRUE(setupState().value_or("").starts_with("complete:")) << setupState().value_or("(none)");
  EXPECT_EQ(backend_.countOf("POST", access::paths::kAccessSetupStaging), 1u);
  EXPECT_EQ(backend_.activationCommits(), 1u);
  EXPECT_TRUE(backend_.enrolledStatus().has_value()) << "the staged key pair was enrolled";
  test::closeBundle(x11_, *bundle_);
}

TEST_F(AccessSetupBundleTest, AnAccountWithAnEarlierWrapShowsTheChoiceWhoseSetUpNewLeadsToTheWizard) {
  // An earlier set-up left an Access Code wrap but never finished.
  backend_.enablePersonalAuthority("9d8e7f6a-5b4c-4d3e-8f2a-1b0c9d8e7f6a", 7);
  backend_.setDataAccessState("not_set_up");
  backend_.seedUmkWrap({{"wrap_id", "5f0c1d2e-3a4b-4c5d-8e6f-7a8b9c0d1e2f"},
                        {"wrap_type", "recovery"},
                        {"key_id", "3c2b1a09-8f7e-4d6c-9b5a-4e3d2c1b0a98"},
                        {"scope", "umk"},
                        {"user_id", principal_},
                        {"ciphertext", "c2VhbGVk"},
                        {"metadata", {{"alg", "aes-gcm"}, {"v", 1}}}});
  ASSERT_NO_FATAL_FAILURE(switchHttpSyncOn());
  Accessibility& a11y = *a11y_;
  ASSERT_TRUE(a11y.waitFor(kLabel, kChoiceTitle)) << "no choice in\n" << a11y.describe();
  EXPECT_FALSE(labelShows(a11y, "Set up Access")) << "the choice comes first";
  ASSERT_NO_FATAL_FAILURE(test::clickOn(a11y, kPushButton, "Set Up Without Restoring"));
  const std::string code = continueToTheCode();
  EXPECT_FALSE(code.empty()) << a11y.describe();
  EXPECT_FALSE(labelShows(a11y, kChoiceTitle));

  // Cancelled, nothing is set up and the switch stays off.
  std::optional<Node> cancel = a11y.findLast(kPushButton, "Cancel");
  ASSERT_TRUE(cancel) << a11y.describe();
  ASSERT_NO_FATAL_FAILURE(test::clickOn(a11y, *cancel));
  ASSERT_TRUE(step("the wizard closes", [&] { return !labelShows(a11y, "Save Access Code"); })) << a11y.describe();
  EXPECT_TRUE(step("the switch shows off", [&] {
    std::optional<Node> http = httpSwitch();
    return http && !http->checked;
  })) << a11y.describe();
  EXPECT_EQ(snapshot()["sync"]["httpEnabled"], false);
  EXPECT_EQ(backend_.countOf("POST", access::paths::kAccessSetupStaging), 0u);
  test::closeBundle(x11_, *bundle_);
}

}  // namespace
}  // namespace qv
