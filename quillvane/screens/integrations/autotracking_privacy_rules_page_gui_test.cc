// The privacy rules page under Xvfb over the session's real coordinator and
// a profile's preference file, worked with the pointer and the keyboard: a
// rule added in the dialog, switched off, edited and deleted, each seen in
// the card list and in the file; how rules are listed; a save the preference
// store refuses; and the web-address card against the fake host-integration
// service of a GNOME Wayland session.
#include <gtest/gtest.h>

#include <mutex>

#include "quillvane/screens/integrations/autotracking_privacy_rules_page.h"
#include "quillvane/screens/integrations/testing/privacy_gui_driver.h"
#include "quillvane/screens/integrations/testing/privacy_screen_world.h"

namespace qv::autotracking::test {
namespace {

using Action = AutotrackingPrivacyAction;
using Target = AutotrackingPrivacyTarget;
using qv::testing::FakeHostIntegrationReply;
using qv::testing::FakeHostIntegrationScript;
using qv::testing::FakeHostIntegrationService;
using qv::testing::FakeJson;

AutotrackingPrivacyRule rule(std::string id, Target target, std::string pattern, std::int64_t priority,
                             std::vector<Action> actions = {Action::suppressAtSource}) {
  AutotrackingPrivacyRule made;
  made.id = std::move(id);
  made.target = target;
  made.pattern = std::move(pattern);
  made.priority = priority;
  made.actions = std::move(actions);
  return made;
}

// The desktop's accessibility switch as the service keeps it; `stuckOn`
// makes a disable request leave it on. Runs on the fake's thread.
struct DesktopAccessibility {
  std::mutex mutex;
  bool enabled = false;
  bool stuckOn = false;

  std::optional<FakeHostIntegrationReply> answer(const FakeJson& request) {
    if (request.value("type", "") != "accessibility") return std::nullopt;
    const std::string operation = request.value("operation", "");
    std::lock_guard lock(mutex);
    bool changed = false;
    if (operation == "enable" || (operation == "disable" && !stuckOn)) {
      changed = enabled != (operation == "enable");
      enabled = operation == "enable";
    }
    return FakeHostIntegrationReply{FakeJson{{"type", "accessibility"},
                                             {"requestId", request.value("requestId", "")},
                                             {"busAvailable", true},
                                             {"known", true},
                                             {"enabled", enabled},
                                             {"readerAvailable", true},
                                             {"settingChanged", changed},
                                             {"accessibilityControllable", true}}};
  }
};

class PrivacyRulesPageTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { qv::testing::initGtkForTests(); }
  void TearDown() override {
    if (AutotrackingPrivacyRuleDialog* dialog = openRuleDialog()) dialog->response(Gtk::RESPONSE_CANCEL);
    if (window_.get_child() != nullptr) window_.remove();
    page_.reset();
    qv::testing::pumpEvents();
  }

  AutotrackingPrivacyRulesPage& show() {
    page_ = std::make_unique<AutotrackingPrivacyRulesPage>(world_.rules(), [] { return AutotrackingPrivacySuggestions{}; });
    notices_ = page_->scaffold().snackBarHost().queue().addListener([this] {
      if (const auto& shown = page_->scaffold().snackBarHost().queue().current()) notices.push_back(shown->message);
    });
    window_.add(*page_);
    window_.showAndWait();
    qv::testing::giveKeyboardFocus(window_);
    settle();
    return *page_;
  }
  // Lets status reads and rebuilds finish.
  void settle() {
    qv::testing::runUntil([&] { return !page_->controller().checkingOptionalUrl(); });
    qv::testing::pumpEvents();
  }
  std::string text(const std::string& name) { return named<Gtk::Label>(*page_, name).get_text(); }
  nlohmann::json storedRules() { return world_.storedPolicy().value("rules", nlohmann::json::array()); }

  PrivacyScreenWorld world_;
  qv::testing::TestWindow window_;
  std::unique_ptr<AutotrackingPrivacyRulesPage> page_;
  Subscription notices_;
  std::vector<std::string> notices;
};

TEST_F(PrivacyRulesPageTest, ARuleAddedInTheDialogIsListedStoredSwitchedEditedAndDeleted) {
  auto& page = show();
  EXPECT_NE(page.find("privacy-rules-empty"), nullptr);
  EXPECT_EQ(page.find("optional-url-card"), nullptr) << "no web addresses on this desktop";

  click(page.addButton());
  auto& dialog = waitForRuleDialog();
  EXPECT_EQ(dialog.get_title(), "Add privacy rule");
  typeInto(dialog, dialog.patternEntry(), "Slack");
  EXPECT_EQ(dialog.treatmentPicker().kindDropdown().shownLabel().get_text(), "Hide activity");
  choose(dialog, *dialog.treatmentPicker().hiddenTimeDropdown(), 1);
  click(dialog.saveButton());
  ASSERT_TRUE(qv::testing::runUntil([&] { return page.ruleCardKeys().size() == 1; }));
  qv::testing::pumpEvents();

  const auto stored = storedRules();
  ASSERT_EQ(stored.size(), 1u);
  const std::string id = stored[0]["id"];
  EXPECT_EQ(id.rfind("privacy-", 0), 0u);
  EXPECT_EQ(stored[0]["activityCurationOperation"], "count_as_break");
  EXPECT_EQ(stored[0]["pattern"], "Slack");
  EXPECT_EQ(page.ruleCardKeys(), std::vector<std::string>{"autotracking-privacy-rule-" + id});
  EXPECT_EQ(text("privacy-rule-title-" + id), "App name contains \u201CSlack\u201D");
  EXPECT_EQ(text("privacy-rule-subtitle-" + id),
            "Hide activity; mark time as a break \u00B7 priority 100 \u00B7 Filters accepted evidence");
  EXPECT_EQ(page.find("privacy-rules-empty"), nullptr);

  clickNamed(page, "privacy-rule-enabled-" + id);
  ASSERT_TRUE(qv::testing::runUntil([&] { return storedRules()[0]["enabled"] == false; }));
  ASSERT_TRUE(qv::testing::runUntil([&] { return !world_.coordinator->privacyPolicy().value()->rules[0].enabled; }));
  qv::testing::pumpEvents();
  EXPECT_FALSE(named<Gtk::Switch>(page, "privacy-rule-enabled-" + id).get_active());
  EXPECT_EQ(openRuleDialog(), nullptr) << "turning the switch does not open the rule";

  clickNamed(page, "privacy-rule-title-" + id);
  auto& edit = waitForRuleDialog();
  EXPECT_EQ(edit.get_title(), "Edit privacy rule");
  EXPECT_EQ(edit.patternEntry().get_text(), "Slack");
  EXPECT_FALSE(edit.enabledSwitch().get_active());
  typeInto(edit, edit.priorityEntry(), "20");
  click(edit.saveButton());
  ASSERT_TRUE(qv::testing::runUntil([&] { return world_.coordinator->privacyPolicy().value()->rules[0].priority == 20; }));
  qv::testing::pumpEvents();
  ASSERT_EQ(storedRules().size(), 1u);
  EXPECT_EQ(storedRules()[0]["id"], id) << "an edit keeps the rule's id";
  EXPECT_EQ(text("privacy-rule-subtitle-" + id),
            "Hide activity; mark time as a break \u00B7 priority 20 \u00B7 Filters accepted evidence");

  clickNamed(page, "privacy-rule-delete-" + id);
  ASSERT_TRUE(qv::testing::runUntil([&] { return page.find("privacy-rules-empty") != nullptr; }))
      << "deleted at once, without a confirmation";
  EXPECT_TRUE(storedRules().empty());
  EXPECT_TRUE(page.ruleCardKeys().empty());
  EXPECT_TRUE(notices.empty());
}

TEST_F(PrivacyRulesPageTest, RulesAreListedByPriorityWithoutInternalOnesAndNamedByTheirTreatment) {
  world_.savePolicy({rule("internal", Target::collectorKey, "linux.x11", 1)});
  auto& page = show();
  EXPECT_NE(page.find("privacy-rules-empty"), nullptr) << "internal-source rules are never listed";
  EXPECT_TRUE(page.ruleCardKeys().empty());

  auto regexp = rule("titles", Target::windowTitle, "^Bank .*$", 50, {Action::suppressAtSource, Action::forcePrivate});
  regexp.matchKind = AutotrackingPrivacyMatchKind::regexp;
  world_.savePolicy({rule("internal", Target::collectorKey, "linux.x11", 1), regexp,
                     rule("apps", Target::appId, "org.chat", 10, {Action::suppressAtSource, Action::dropBeforeStorage})});
  qv::testing::runUntil([&] { return page.ruleCardKeys().size() == 2; });
  qv::testing::pumpEvents();
  EXPECT_EQ(page.ruleCardKeys(),
            (std::vector<std::string>{"autotracking-privacy-rule-apps", "autotracking-privacy-rule-titles"}));
  EXPECT_EQ(page.find("privacy-rules-empty"), nullptr);
  EXPECT_EQ(text("privacy-rule-title-titles"), "Window title matches \u201C^Bank .*$\u201D");
  EXPECT_EQ(text("privacy-rule-subtitle-titles"), "Unsupported treatment \u00B7 priority 50");
  EXPECT_EQ(text("privacy-rule-title-apps"), "App ID contains \u201Corg.chat\u201D");
  EXPECT_EQ(text("privacy-rule-subtitle-apps"), "Do not record \u00B7 priority 10");
  EXPECT_EQ(named<Gtk::Button>(page, "privacy-rule-delete-apps").get_tooltip_text(), "Delete rule");
}

TEST_F(PrivacyRulesPageTest, AStoredRuleWhoseExpressionCannotBeUsedIsMarkedWithTheReason) {
  auto broken = rule("broken", Target::windowTitle, "Invoice 4471 (", 10, {Action::suppressAtSource,
                                                                           Action::dropBeforeStorage});
  broken.matchKind = AutotrackingPrivacyMatchKind::regexp;
  auto breaks = rule("breaks", Target::appName, "[", 20, {Action::countAsBreak});
  breaks.matchKind = AutotrackingPrivacyMatchKind::regexp;
  world_.savePolicy({broken, breaks, rule("fine", Target::appName, "Chat", 30, {Action::suppressAtSource})});
  auto& page = show();
  qv::testing::runUntil([&] { return page.ruleCardKeys().size() == 3; });
  qv::testing::pumpEvents();
  const std::string problem = text("privacy-rule-problem-broken");
  EXPECT_EQ(problem.rfind("This regular expression cannot be used (", 0), 0u) << problem;
  EXPECT_NE(problem.find("). Until you edit it, the rule applies to every window title."), std::string::npos)
      << problem;
  EXPECT_NE(text("privacy-rule-problem-breaks").find("Until you edit it, the rule matches nothing."),
            std::string::npos);
  EXPECT_EQ(page.find("privacy-rule-problem-fine"), nullptr);
  EXPECT_NE(named<Gtk::Widget>(page, "autotracking-privacy-rule-broken").get_accessible()->get_name().find(problem),
            std::string::npos);
}

TEST_F(PrivacyRulesPageTest, ASaveTheStoreRefusesIsReportedAndTheOldPolicyStaysShown) {
  world_.savePolicy({rule("keep", Target::appName, "Mail", 100)});
  auto& page = show();
  ASSERT_EQ(page.ruleCardKeys().size(), 1u);
  // The file's place is taken: no write can land.
  std::filesystem::remove(world_.preferencesFile());
  std::filesystem::create_directories(world_.preferencesFile() / "taken");

  clickNamed(page, "privacy-rule-delete-keep");
  ASSERT_TRUE(qv::testing::runUntil([&] { return !notices.empty(); }));
  EXPECT_EQ(notices, std::vector<std::string>{"Privacy settings could not be saved. Try again."});
  qv::testing::pumpEvents();
  EXPECT_EQ(page.ruleCardKeys(), std::vector<std::string>{"autotracking-privacy-rule-keep"});
  EXPECT_EQ(openRuleDialog(), nullptr) << "the delete button does not open the rule";

  ASSERT_FALSE(named<Gtk::Switch>(page, "privacy-capture-screenshots").get_active());
  clickNamed(page, "privacy-capture-screenshots");
  // The second notice waits behind the first, or shows once the first is gone.
  ASSERT_TRUE(qv::testing::runUntil(
      [&] { return page.scaffold().snackBarHost().queue().waiting() == 1 || notices.size() == 2; }));
  qv::testing::pumpEvents();
  EXPECT_FALSE(named<Gtk::Switch>(page, "privacy-capture-screenshots").get_active())
      << "the switch shows the policy the coordinator still holds";
  EXPECT_FALSE(world_.coordinator->privacyPolicy().value()->captureScreenshots);
}

TEST_F(PrivacyRulesPageTest, TheBrowserAccessibilityToggleSwitchesTheDesktopSettingAndChecksItBack) {
  auto desktop = std::make_shared<DesktopAccessibility>();
  FakeHostIntegrationScript script;
  FakeJson hello = FakeHostIntegrationService::defaultHello();
  hello["capabilities"]["supportsUrlTracking"] = true;
  script.hello = hello;
  script.answer = [desktop](const FakeJson& request) { return desktop->answer(request); };
  world_.startService(std::move(script));
  world_.useDesktop("wayland", "GNOME");
  auto& page = show();

  ASSERT_NE(page.find("optional-url-card"), nullptr);
  EXPECT_EQ(text("optional-url-title"), "Browser accessibility");
  EXPECT_EQ(text("optional-url-state"), "Not ready");
  EXPECT_FALSE(named<Gtk::Switch>(page, "browser-accessibility-toggle").get_active());
  EXPECT_TRUE(named<Gtk::Switch>(page, "browser-accessibility-toggle").is_sensitive());
  const std::string detail = named<Gtk::EventBox>(page, "optional-url-detail").get_tooltip_text();
  EXPECT_NE(detail.find("Browser accessibility changes a desktop-wide setting and may affect other apps."),
            std::string::npos);
  EXPECT_NE(detail.find("Setup never grants capture consent or starts activity recording."), std::string::npos);

  clickNamed(page, "browser-accessibility-toggle");
  ASSERT_TRUE(qv::testing::runUntil([&] { return !notices.empty(); }));
  EXPECT_EQ(notices, std::vector<std::string>{"Accessibility was enabled and read back."});
  settle();
  EXPECT_TRUE(named<Gtk::Switch>(page, "browser-accessibility-toggle").get_active());
  EXPECT_EQ(text("optional-url-state"), "Ready");

  desktop->stuckOn = true;
  clickNamed(page, "browser-accessibility-toggle");
  ASSERT_TRUE(qv::testing::runUntil([&] { return notices.size() == 2; }));
  EXPECT_EQ(notices.back(), "Browser accessibility change could not be verified. Check status again.");
  settle();
  EXPECT_TRUE(named<Gtk::Switch>(page, "browser-accessibility-toggle").get_active()) << "the desktop's own answer";
}

TEST_F(PrivacyRulesPageTest, WithoutAReadableStatusOrUrlCaptureThereIsNoWebAddressCard) {
  world_.useDesktop("wayland", "GNOME");  // the service is not running
  auto& page = show();
  EXPECT_TRUE(page.controller().urlCardShown()) << "the desktop offers web addresses, unverified";
  EXPECT_EQ(text("optional-url-state"), "Status unknown");
  EXPECT_EQ(page.find("optional-url-enable"), nullptr) << "nothing to enable while unverified";

  world_.useDesktop("x11", "GNOME");
  window_.remove();
  page_.reset();
  auto& again = show();
  EXPECT_EQ(again.find("optional-url-card"), nullptr);
}

}  // namespace
}  // namespace qv::autotracking::test
