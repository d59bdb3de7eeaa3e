// The privacy rule dialog and the treatment picker under Xvfb, worked with
// the pointer and the keyboard only: the new rule's defaults, the hide
// treatment set aside for App ID and restored, an existing rule's notice,
// what the Save button follows, and what Save and Cancel hand back.
#include <gtest/gtest.h>

#include <optional>

#include "base/async/detach.h"
#include "quillvane/screens/integrations/autotracking_privacy_rule_dialog.h"
#include "quillvane/screens/integrations/testing/privacy_gui_driver.h"

namespace qv::autotracking::test {
namespace {

using Target = AutotrackingPrivacyTarget;
using Treatment = AutotrackingPrivacyTreatment;
using Operation = QuillvaneAutotrackingActivityCurationOperation;

class RuleDialogTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { qv::testing::initGtkForTests(); }
  void SetUp() override { window_.showAndWait(); }
  void TearDown() override {
    if (AutotrackingPrivacyRuleDialog* dialog = openRuleDialog()) {
      qv::testing::tapKey(*dialog, GDK_KEY_Escape);
      qv::testing::runUntil([&] { return result_.has_value(); });
    }
    qv::testing::pumpEvents();
  }

  AutotrackingPrivacyRuleDialog& open(std::optional<AutotrackingPrivacyRule> existing = std::nullopt,
                                      AutotrackingPrivacySuggestions suggestions = {}) {
    result_.reset();
    auto task = run(window_, std::move(existing), [this] { return profileCurrent_; }, std::move(suggestions),
                    &profileChanges_, &result_);
    detach(std::move(task));
    return waitForRuleDialog();
  }

  static Task<void> run(Gtk::Window& window, std::optional<AutotrackingPrivacyRule> existing,
                        std::function<bool()> check, AutotrackingPrivacySuggestions suggestions,
                        ChangeNotifier* changes, std::optional<std::optional<AutotrackingPrivacyRule>>* out) {
    auto showing = showAutotrackingPrivacyRuleEditor(window, std::move(existing), std::move(check),
                                                     std::move(suggestions), false, false, changes);
    auto rule = co_await std::move(showing);
    *out = std::move(rule);
  }

  std::optional<AutotrackingPrivacyRule> saved(AutotrackingPrivacyRuleDialog& dialog) {
    click(dialog.saveButton());
    EXPECT_TRUE(qv::testing::runUntil([&] { return result_.has_value(); })) << "the dialog closes";
    return result_ ? *result_ : std::nullopt;
  }

  static std::string shownTreatment(AutotrackingPrivacyRuleDialog& dialog) {
    auto& picker = dialog.treatmentPicker();
    std::string text = picker.kindDropdown().shownLabel().get_text();
    if (auto* time = picker.hiddenTimeDropdown()) text += " / " + time->shownLabel().get_text();
    return text;
  }

  qv::testing::TestWindow window_;
  bool profileCurrent_ = true;
  ChangeNotifier profileChanges_;
  std::optional<std::optional<AutotrackingPrivacyRule>> result_;
};

TEST_F(RuleDialogTest, ANewRuleOpensWithItsDefaultsAndSavesWhatWasTyped) {
  auto& dialog = open();
  EXPECT_EQ(dialog.get_title(), "Add privacy rule");
  EXPECT_EQ(dialog.targetDropdown().shownLabel().get_text(), "App name");
  EXPECT_EQ(dialog.matchKindDropdown().shownLabel().get_text(), "Contains literal text");
  EXPECT_EQ(dialog.priorityEntry().get_text(), "100");
  EXPECT_TRUE(dialog.enabledSwitch().get_active());
  EXPECT_TRUE(dialog.acceptedEvidenceSwitch().get_active());
  EXPECT_EQ(shownTreatment(dialog), "Hide activity / Keep its time as work");
  EXPECT_EQ(dialog.treatmentPicker().kindDropdown().get_name(), "privacy-treatment-hideActivity");
  EXPECT_EQ(dialog.patternHelper().get_text(), "Type to filter activity observed for the selected field.");
  EXPECT_FALSE(dialog.hideNotice().get_visible());
  EXPECT_FALSE(dialog.saveButton().is_sensitive()) << "no pattern yet";

  typeInto(dialog, dialog.patternEntry(), "Slack");
  EXPECT_TRUE(dialog.saveButton().is_sensitive());
  choose(dialog, *dialog.treatmentPicker().hiddenTimeDropdown(), 1);
  EXPECT_EQ(shownTreatment(dialog), "Hide activity / Mark its time as a break");
  EXPECT_EQ(dialog.treatmentPicker().hiddenTimeDropdown()->get_name(), "privacy-hidden-time-breakTime");
  click(dialog.acceptedEvidenceSwitch());
  EXPECT_FALSE(dialog.acceptedEvidenceSwitch().get_active());

  auto rule = saved(dialog);
  ASSERT_TRUE(rule);
  EXPECT_EQ(rule->pattern, "Slack");
  EXPECT_EQ(rule->target, Target::appName);
  EXPECT_EQ(rule->priority, 100);
  EXPECT_EQ(rule->activityCurationOperation, Operation::countAsBreak);
  EXPECT_TRUE(rule->actions.empty());
  EXPECT_FALSE(rule->applyToAcceptedEpochEvidence);
  EXPECT_EQ(rule->id.rfind("privacy-", 0), 0u);
}

TEST_F(RuleDialogTest, AppIdSetsTheHideTreatmentAsideAndWindowTitleRestoresIt) {
  auto& dialog = open();
  typeInto(dialog, dialog.patternEntry(), "mail");
  choose(dialog, *dialog.treatmentPicker().hiddenTimeDropdown(), 1);
  choose(dialog, dialog.targetDropdown(), 0);
  EXPECT_EQ(dialog.targetDropdown().shownLabel().get_text(), "App ID");
  EXPECT_TRUE(dialog.hideNotice().get_visible());
  EXPECT_EQ(dialog.hideNotice().get_text(),
            "Hide activity is available only for app name, window title or web address. Choose a supported "
            "treatment before saving this rule.");
  EXPECT_FALSE(dialog.saveButton().is_sensitive());
  EXPECT_EQ(shownTreatment(dialog), "Track without screenshots");
  EXPECT_EQ(dialog.treatmentPicker().kindDropdown().menuItems().size(), 3u) << "hide activity is not offered";

  choose(dialog, dialog.targetDropdown(), 2);
  EXPECT_EQ(dialog.targetDropdown().shownLabel().get_text(), "Window title");
  EXPECT_FALSE(dialog.hideNotice().get_visible());
  EXPECT_EQ(shownTreatment(dialog), "Hide activity / Mark its time as a break");
  EXPECT_TRUE(dialog.saveButton().is_sensitive());
}

TEST_F(RuleDialogTest, AnAppIdRuleThatHidesOpensWithTheNoticeUntilATreatmentIsPicked) {
  AutotrackingPrivacyRule rule;
  rule.id = "r-app";
  rule.target = Target::appId;
  rule.pattern = "org.mail";
  rule.activityCurationOperation = Operation::countAsBreak;
  auto& dialog = open(rule);
  EXPECT_EQ(dialog.get_title(), "Edit privacy rule");
  EXPECT_TRUE(dialog.hideNotice().get_visible());
  EXPECT_FALSE(dialog.saveButton().is_sensitive());
  choose(dialog, dialog.treatmentPicker().kindDropdown(), 2);  // Do not record
  EXPECT_FALSE(dialog.hideNotice().get_visible());
  auto result = saved(dialog);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->id, "r-app");
  EXPECT_EQ(result->actions,
            (std::vector<AutotrackingPrivacyAction>{AutotrackingPrivacyAction::suppressAtSource,
                                                    AutotrackingPrivacyAction::dropBeforeStorage}));
  EXPECT_FALSE(result->activityCurationOperation);
}

TEST_F(RuleDialogTest, UnknownActionsOpenAsTrackWithoutScreenshotsAndSavingReplacesThem) {
  AutotrackingPrivacyRule rule;
  rule.id = "r-odd";
  rule.target = Target::windowTitle;
  rule.pattern = "Budget";
  rule.priority = 40;
  rule.actions = {AutotrackingPrivacyAction::forcePrivate, AutotrackingPrivacyAction::neverSuggest};
  auto& dialog = open(rule);
  EXPECT_EQ(shownTreatment(dialog), "Track without screenshots");
  EXPECT_EQ(dialog.priorityEntry().get_text(), "40");
  auto result = saved(dialog);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->id, "r-odd");
  EXPECT_EQ(result->actions, std::vector<AutotrackingPrivacyAction>{AutotrackingPrivacyAction::suppressAtSource});
}

TEST_F(RuleDialogTest, SaveFollowsThePriorityAndThePatternAsTyped) {
  auto& dialog = open();
  typeInto(dialog, dialog.patternEntry(), "(");
  EXPECT_TRUE(dialog.saveButton().is_sensitive()) << "literal text";
  choose(dialog, dialog.matchKindDropdown(), 1);
  EXPECT_EQ(dialog.matchKindDropdown().shownLabel().get_text(), "Regular expression");
  EXPECT_EQ(dialog.patternHelper().get_text(), "Type a regular expression. A suggestion is inserted as escaped text.");
  EXPECT_FALSE(dialog.saveButton().is_sensitive()) << "a lone parenthesis does not compile";
  // The disabled Save says why, beside it and on it.
  const std::string why = dialog.saveReason().get_text();
  EXPECT_TRUE(dialog.saveReason().get_visible());
  EXPECT_EQ(why.rfind("This regular expression cannot be used (", 0), 0u) << why;
  EXPECT_NE(why.find("). Correct it to save this rule."), std::string::npos) << why;
  EXPECT_EQ(dialog.saveButton().get_tooltip_text(), why);
  typeInto(dialog, dialog.patternEntry(), "(a|b)");
  EXPECT_TRUE(dialog.saveButton().is_sensitive());
  EXPECT_FALSE(dialog.saveReason().get_visible());

  struct Case {
    const char* typed;
    bool valid;
  };
  for (const Case& c : {Case{"-5", true}, Case{"0x1F", true}, Case{"1.5", false}, Case{"", false}}) {
    SCOPED_TRACE(c.typed);
    typeInto(dialog, dialog.priorityEntry(), c.typed);
    EXPECT_EQ(dialog.priorityEntry().get_text(), c.typed);
    EXPECT_EQ(dialog.saveButton().is_sensitive(), c.valid);
    if (!c.valid) {
      EXPECT_EQ(dialog.saveReason().get_text(), "Enter the priority as a whole number to save this rule.");
    }
  }
  typeInto(dialog, dialog.priorityEntry(), "-5");
  auto rule = saved(dialog);
  ASSERT_TRUE(rule);
  EXPECT_EQ(rule->priority, -5);
  EXPECT_EQ(rule->matchKind, AutotrackingPrivacyMatchKind::regexp);
  EXPECT_EQ(rule->pattern, "(a|b)");
}

TEST_F(RuleDialogTest, AProfileChangeDisablesSaveAndCancelGivesNothing) {
  auto& dialog = open();
  typeInto(dialog, dialog.patternEntry(), "Mail");
  ASSERT_TRUE(dialog.saveButton().is_sensitive());
  profileCurrent_ = false;
  profileChanges_.notifyListeners();
  qv::testing::pumpEvents();
  EXPECT_FALSE(dialog.saveButton().is_sensitive());
  EXPECT_EQ(dialog.saveReason().get_text(), "The active profile changed. Cancel and open the rule again.");
  click(dialog.saveButton());
  EXPECT_FALSE(result_.has_value()) << "an insensitive Save does nothing";
  click(dialog.cancelButton());
  ASSERT_TRUE(qv::testing::runUntil([&] { return result_.has_value(); }));
  EXPECT_EQ(*result_, std::nullopt);
}

TEST_F(RuleDialogTest, ObservedValuesTurnThePatternIntoASearchField) {
  auto& dialog = open(std::nullopt, {{Target::windowTitle, {"Inbox"}}});
  EXPECT_FALSE(dialog.patternEntry().get_completion()) << "none observed for the app name";
  EXPECT_FALSE(dialog.patternEntry().get_icon_name(Gtk::ENTRY_ICON_SECONDARY).size());
  choose(dialog, dialog.targetDropdown(), 2);
  EXPECT_TRUE(dialog.patternEntry().get_completion());
  EXPECT_EQ(dialog.patternEntry().get_icon_name(Gtk::ENTRY_ICON_SECONDARY), "system-search-symbolic");
  EXPECT_NE(findNamed(dialog, "privacy-pattern-autocomplete-windowTitle-literal"), nullptr);
}

class TreatmentPickerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { qv::testing::initGtkForTests(); }
};

TEST_F(TreatmentPickerTest, ChoosingAKindReportsTheTreatmentItGives) {
  struct Case {
    Treatment shown;
    bool allowHide;
    std::size_t item;
    std::size_t items;
    Treatment reported;
  };
  const std::vector<Case> cases{
      {Treatment::trackAppOnly, true, 2, 4, Treatment::hideAsWork},
      {Treatment::hideAsBreak, true, 2, 4, Treatment::hideAsBreak},
      {Treatment::hideAsBreak, true, 0, 4, Treatment::trackWithoutScreenshots},
      {Treatment::trackAppOnly, false, 2, 3, Treatment::doNotRecord},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(toString(c.shown) + " item " + std::to_string(c.item));
    qv::testing::TestWindow window;
    std::optional<Treatment> reported;
    AutotrackingPrivacyTreatmentPicker picker(c.shown, [&](Treatment t) { reported = t; }, c.allowHide);
    window.add(picker);
    window.showAndWait();
    qv::testing::giveKeyboardFocus(window);
    EXPECT_EQ(picker.kindDropdown().menuItems().size(), c.items);
    EXPECT_EQ(picker.hiddenTimeDropdown() != nullptr, isHideTreatment(c.shown));
    choose(window, picker.kindDropdown(), c.item);
    EXPECT_EQ(reported, c.reported);
    window.remove();
  }
}

}  // namespace
}  // namespace qv::autotracking::test
