// The privacy treatments and the rule editor's state: how stored rules map
// to treatments, the hide treatment set aside for fields that cannot hide,
// when the form may be saved, the offered observed values, and the rule the
// editor makes.
#include "quillvane/screens/integrations/autotracking_privacy_rule_editor.h"

#include <gtest/gtest.h>

#include "base/ids/uuid.h"
#include "base/text/unicode_case.h"
#include "tracking_contracts/regular_expression.h"

namespace qv::autotracking::test {
namespace {

using AutotrackingPrivacyRuleEditorAction = AutotrackingPrivacyAction;
using AutotrackingPrivacyRuleEditorKind = AutotrackingPrivacyTreatmentKind;
using Operation = QuillvaneAutotrackingActivityCurationOperation;
using Target = AutotrackingPrivacyTarget;
using Treatment = AutotrackingPrivacyTreatment;

AutotrackingPrivacyRule ruleWith(std::vector<AutotrackingPrivacyRuleEditorAction> actions, std::optional<Operation> operation = std::nullopt,
                                 Target target = Target::appName) {
  AutotrackingPrivacyRule rule;
  rule.id = "r1";
  rule.target = target;
  rule.pattern = "Mail";
  rule.actions = std::move(actions);
  rule.activityCurationOperation = operation;
  rule.priority = 7;
  rule.enabled = false;
  rule.applyToAcceptedEpochEvidence = false;
  return rule;
}

TEST(AutotrackingPrivacyTreatmentTest, StoredRulesMapToTheirTreatment) {
  struct Case {
    const char* what;
    AutotrackingPrivacyRule rule;
    std::optional<Treatment> treatment;
  };
  const std::vector<Case> cases{
      {"curation wins over actions",
       ruleWith({AutotrackingPrivacyRuleEditorAction::suppressAtSource, AutotrackingPrivacyRuleEditorAction::redactTitle}, Operation::countAsBreak), Treatment::hideAsBreak},
      {"count time only", ruleWith({}, Operation::countTimeOnly), Treatment::hideAsWork},
      {"exclude entirely", ruleWith({}, Operation::excludeEntirely), Treatment::hideWithoutTime},
      {"do not record", ruleWith({AutotrackingPrivacyRuleEditorAction::dropBeforeStorage, AutotrackingPrivacyRuleEditorAction::suppressAtSource}), Treatment::doNotRecord},
      {"no screenshots", ruleWith({AutotrackingPrivacyRuleEditorAction::suppressAtSource}), Treatment::trackWithoutScreenshots},
      {"app only", ruleWith({AutotrackingPrivacyRuleEditorAction::redactUrl, AutotrackingPrivacyRuleEditorAction::suppressAtSource, AutotrackingPrivacyRuleEditorAction::redactTitle}), Treatment::trackAppOnly},
      {"app only and private",
       ruleWith({AutotrackingPrivacyRuleEditorAction::suppressAtSource, AutotrackingPrivacyRuleEditorAction::redactTitle, AutotrackingPrivacyRuleEditorAction::redactUrl, AutotrackingPrivacyRuleEditorAction::forcePrivate}),
       std::nullopt},
      {"nothing at all", ruleWith({}), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(treatmentFromRule(c.rule), c.treatment);
  }
}

TEST(AutotrackingPrivacyTreatmentTest, EachTreatmentRoundTripsThroughARule) {
  for (Treatment treatment : {Treatment::trackWithoutScreenshots, Treatment::trackAppOnly, Treatment::hideAsWork,
                              Treatment::hideAsBreak, Treatment::hideWithoutTime, Treatment::doNotRecord}) {
    SCOPED_TRACE(toString(treatment));
    const auto actions = actionsOf(treatment);
    EXPECT_EQ(treatmentFromRule(ruleWith({actions.begin(), actions.end()}, curationOperationOf(treatment))), treatment);
    EXPECT_EQ(isHideTreatment(treatment), hiddenTimeOf(treatment).has_value());
    if (auto time = hiddenTimeOf(treatment)) {
      EXPECT_EQ(hideTreatmentFor(*time), treatment);
    }
  }
  EXPECT_EQ(toString(Treatment::hideAsWork), "AutotrackingPrivacyTreatment.hideAsWork");
  EXPECT_EQ(toString(AutotrackingHiddenActivityTimeTreatment::breakTime),
            "AutotrackingHiddenActivityTimeTreatment.breakTime");
}

TEST(AutotrackingPrivacyTreatmentTest, ChoosingHideKeepsTheCurrentHideTreatment) {
  EXPECT_EQ(treatmentForKind(AutotrackingPrivacyRuleEditorKind::hideActivity, Treatment::trackAppOnly), Treatment::hideAsWork);
  EXPECT_EQ(treatmentForKind(AutotrackingPrivacyRuleEditorKind::hideActivity, Treatment::hideAsBreak), Treatment::hideAsBreak);
  EXPECT_EQ(treatmentForKind(AutotrackingPrivacyRuleEditorKind::doNotRecord, Treatment::hideAsBreak), Treatment::doNotRecord);
  EXPECT_EQ(treatmentForKind(AutotrackingPrivacyRuleEditorKind::trackAppOnly, Treatment::hideWithoutTime), Treatment::trackAppOnly);
}

AutotrackingPrivacyRuleEditor newEditor(AutotrackingPrivacySuggestions suggestions = {}) {
  AutotrackingPrivacyRuleEditor::Options options;
  options.suggestions = std::move(suggestions);
  return AutotrackingPrivacyRuleEditor(std::move(options));
}

AutotrackingPrivacyRuleEditor editorOf(AutotrackingPrivacyRule rule) {
  AutotrackingPrivacyRuleEditor::Options options;
  options.existing = std::move(rule);
  return AutotrackingPrivacyRuleEditor(std::move(options));
}

TEST(AutotrackingPrivacyRuleEditorTest, ANewRuleStartsHiddenAsWorkOnTheAppName) {
  auto editor = newEditor();
  EXPECT_EQ(editor.title(), "Add privacy rule");
  EXPECT_EQ(editor.target(), Target::appName);
  EXPECT_EQ(editor.matchKind(), AutotrackingPrivacyMatchKind::literal);
  EXPECT_EQ(editor.priority(), "100");
  EXPECT_TRUE(editor.enabled());
  EXPECT_TRUE(editor.applyToAcceptedEpochEvidence());
  EXPECT_EQ(editor.treatment(), Treatment::hideAsWork);
  EXPECT_FALSE(editor.valid()) << "no pattern yet";
  ASSERT_EQ(editor.ruleId().rfind("privacy-", 0), 0u);
  EXPECT_TRUE(isUuidV4(editor.ruleId().substr(8)));
  EXPECT_EQ(editor.ruleId().substr(8), toLowerUnicode(editor.ruleId().substr(8)));
  EXPECT_NE(newEditor().ruleId(), editor.ruleId());
  EXPECT_EQ(editor.targets(), (std::vector<Target>{Target::appId, Target::appName, Target::windowTitle}));
}

TEST(AutotrackingPrivacyRuleEditorTest, AFieldThatCannotHideSetsTheHideTreatmentAside) {
  auto editor = newEditor();
  editor.setPattern("Mail");
  editor.chooseTreatment(Treatment::hideAsBreak);
  editor.chooseTarget(Target::appId);
  EXPECT_TRUE(editor.hideTreatmentBlocked());
  EXPECT_EQ(editor.treatment(), Treatment::trackWithoutScreenshots);
  EXPECT_FALSE(editor.valid());
  editor.chooseTarget(Target::windowTitle);
  EXPECT_FALSE(editor.hideTreatmentBlocked());
  EXPECT_EQ(editor.treatment(), Treatment::hideAsBreak) << "the earlier hide treatment comes back";
  EXPECT_TRUE(editor.valid());

  // Picking a treatment drops what was set aside.
  editor.chooseTarget(Target::appId);
  editor.chooseTreatment(Treatment::trackAppOnly);
  EXPECT_FALSE(editor.hideTreatmentBlocked());
  editor.chooseTarget(Target::appName);
  EXPECT_EQ(editor.treatment(), Treatment::trackAppOnly);
}

TEST(AutotrackingPrivacyRuleEditorTest, ExistingRulesOpenWithTheirValues) {
  auto blocked = editorOf(ruleWith({}, Operation::countAsBreak, Target::appId));
  EXPECT_EQ(blocked.title(), "Edit privacy rule");
  EXPECT_TRUE(blocked.hideTreatmentBlocked()) << "an App ID rule cannot hide";
  EXPECT_EQ(blocked.treatment(), Treatment::trackWithoutScreenshots);
  EXPECT_FALSE(blocked.valid());
  blocked.chooseTreatment(Treatment::doNotRecord);
  EXPECT_TRUE(blocked.valid());

  auto unknown = editorOf(ruleWith({AutotrackingPrivacyRuleEditorAction::forcePrivate, AutotrackingPrivacyRuleEditorAction::neverSuggest}));
  EXPECT_EQ(unknown.treatment(), Treatment::trackWithoutScreenshots);
  EXPECT_EQ(unknown.ruleId(), "r1");
  EXPECT_EQ(unknown.priority(), "7");
  EXPECT_FALSE(unknown.enabled());
  EXPECT_FALSE(unknown.applyToAcceptedEpochEvidence());
  auto saved = unknown.save();
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->id, "r1") << "an edit keeps the id";
  EXPECT_EQ(saved->actions, std::vector<AutotrackingPrivacyRuleEditorAction>{AutotrackingPrivacyRuleEditorAction::suppressAtSource}) << "the unknown actions are replaced";
  EXPECT_FALSE(saved->activityCurationOperation);

  auto url = editorOf(ruleWith({AutotrackingPrivacyRuleEditorAction::suppressAtSource}, std::nullopt, Target::url));
  EXPECT_EQ(url.targets().back(), Target::url) << "an existing web-address rule keeps its field";
}

TEST(AutotrackingPrivacyRuleEditorTest, OptionalFieldsAreOfferedWhenSupported) {
  AutotrackingPrivacyRuleEditor::Options options;
  options.urlSupported = true;
  options.workspaceSupported = true;
  EXPECT_EQ(AutotrackingPrivacyRuleEditor(options).targets(),
            (std::vector<Target>{Target::appId, Target::appName, Target::windowTitle, Target::url, Target::workspaceId}));
}

TEST(AutotrackingPrivacyRuleEditorTest, PriorityParsing) {
  const std::vector<std::pair<std::string, std::optional<std::int64_t>>> cases{
      {"100", 100},
      {" -5 ", -5},
      {"+3", 3},
      {"0x1F", 31},
      {"0X1f", 31},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt},
      {"1.5", std::nullopt},
      {"", std::nullopt},
      {"  ", std::nullopt},
      {"0x", std::nullopt},
      {"1e3", std::nullopt},
      {"- 5", std::nullopt},
  };
  for (const auto& [text, value] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(parsePrivacyRulePriority(text), value);
  }
  auto editor = newEditor();
  editor.setPattern("Mail");
  editor.setPriority("1.5");
  EXPECT_FALSE(editor.valid());
  EXPECT_FALSE(editor.save());
  EXPECT_EQ(editor.draftRule().priority, 100) << "a draft falls back to the default priority";
  editor.setPriority("-5");
  ASSERT_TRUE(editor.save());
  EXPECT_EQ(editor.save()->priority, -5);
}

TEST(AutotrackingPrivacyRuleEditorTest, ExpressionsMustCompileWithTheCaptureEngine) {
  auto editor = newEditor();
  editor.setPattern("(");
  EXPECT_TRUE(editor.valid()) << "as literal text";
  editor.chooseMatchKind(AutotrackingPrivacyMatchKind::regexp);
  EXPECT_FALSE(editor.valid());
  editor.setPattern("  ^Mail (Inbox|Drafts)$ ");
  EXPECT_TRUE(editor.valid());
  EXPECT_EQ(editor.draftRule().pattern, "^Mail (Inbox|Drafts)$") << "stored trimmed";
  editor.setPattern("   ");
  EXPECT_FALSE(editor.valid());
}

TEST(AutotrackingPrivacyRuleEditorTest, AChosenSuggestionIsEscapedForExpressions) {
  auto editor = newEditor();
  EXPECT_EQ(editor.selectSuggestion("mail.example.com"), "mail.example.com");
  editor.chooseMatchKind(AutotrackingPrivacyMatchKind::regexp);
  const std::string tricky = "a.b*c+(d)[e]{2}|^$?\\f/g-h";
  const std::string escaped = editor.selectSuggestion(tricky);
  EXPECT_EQ(editor.selectSuggestion("mail.example.com"), "mail\\.example\\.com");
  auto expression = tracking::RegularExpression::ecmaScript(escaped);
  EXPECT_TRUE(expression.search("x" + tricky + "y")) << escaped;
  EXPECT_FALSE(expression.search("aXb*c+(d)[e]{2}|^$?\\f/g-h"));
}

TEST(AutotrackingPrivacyRuleEditorTest, SuggestionsAreTrimmedDeduplicatedAndOrdered) {
  auto editor = newEditor({{Target::appName, {"Mail", " mail ", "Email", "", "  ", "Calendar", "Maps"}},
                           {Target::windowTitle, {"Inbox"}}});
  EXPECT_TRUE(editor.hasSuggestions());
  EXPECT_EQ(editor.autocompleteKey(), "privacy-pattern-autocomplete-appName-literal");
  EXPECT_EQ(editor.suggestionsFor(" MA "), (std::vector<std::string>{"Mail", "Maps", "Email"}));
  EXPECT_EQ(editor.suggestionsFor(""), (std::vector<std::string>{"Calendar", "Email", "Mail", "Maps"}));
  editor.chooseTarget(Target::appId);
  EXPECT_FALSE(editor.hasSuggestions());
  EXPECT_TRUE(editor.suggestionsFor("").empty());

  std::vector<std::string> many;
  for (int i = 0; i < 20; ++i) many.push_back("app " + std::to_string(100 - i));
  auto crowded = newEditor({{Target::appName, many}});
  auto offered = crowded.suggestionsFor("app");
  ASSERT_EQ(offered.size(), 12u);
  EXPECT_EQ(offered.front(), "app 100");
  EXPECT_EQ(offered.back(), "app 91");
}

TEST(AutotrackingPrivacyRuleEditorTest, TheDraftCarriesTheTreatment) {
  auto editor = newEditor();
  editor.setPattern(" Slack ");
  editor.chooseTreatment(Treatment::hideAsBreak);
  auto rule = editor.draftRule();
  EXPECT_EQ(rule.pattern, "Slack");
  EXPECT_TRUE(rule.actions.empty());
  EXPECT_EQ(rule.activityCurationOperation, Operation::countAsBreak);
  EXPECT_TRUE(rule.enabled);
  EXPECT_TRUE(rule.applyToAcceptedEpochEvidence);
  editor.chooseTreatment(Treatment::doNotRecord);
  rule = editor.draftRule();
  EXPECT_EQ(rule.actions, (std::vector<AutotrackingPrivacyRuleEditorAction>{AutotrackingPrivacyRuleEditorAction::suppressAtSource, AutotrackingPrivacyRuleEditorAction::dropBeforeStorage}));
  EXPECT_FALSE(rule.activityCurationOperation);
}

TEST(AutotrackingPrivacyRuleEditorTest, ALostProfileBlocksSaving) {
  bool current = true;
  AutotrackingPrivacyRuleEditor::Options options;
  options.profileCurrent = [&current] { return current; };
  AutotrackingPrivacyRuleEditor editor(options);
  editor.setPattern("Mail");
  EXPECT_TRUE(editor.canSave());
  current = false;
  EXPECT_TRUE(editor.valid());
  EXPECT_FALSE(editor.canSave());
  EXPECT_FALSE(editor.save());
}

}  // namespace
}  // namespace qv::autotracking::test
