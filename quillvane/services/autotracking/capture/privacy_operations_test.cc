// The timeline's privacy operations: which selected values are safe to build
// a rule from, when an operation is offered, the catalogue's refusals, and
// that safe values never reach a text form meant for logs.
#include "quillvane/services/autotracking/capture/privacy_operations.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tracking_contracts/errors.h"

namespace qv::autotracking::test {
namespace {

using Kind = AutotrackingPrivacySafeMatchKind;
using Operation = QuillvaneAutotrackingActivityCurationOperation;

QuillvaneAutotrackingReviewConstituent evidence(std::string app, std::string title) {
  QuillvaneAutotrackingReviewConstituent constituent;
  constituent.displayApp = std::move(app);
  constituent.displayTitle = std::move(title);
  return constituent;
}

AutotrackingPrivacyOperationDescriptor descriptor(std::string id, std::string label = "Keep it",
                                                  std::string explanation = "Hide it.") {
  return {std::move(id), std::move(label), std::move(explanation), {Kind::application}, Operation::countTimeOnly};
}

TEST(AutotrackingPrivacySafeMatchTest, OnlyPlainVisibleValuesAreSafe) {
  struct Case {
    std::string value;
    std::optional<std::string> safe;
  };
  const std::vector<Case> cases{
      {"  Editor  ", "Editor"},
      {" Hidden ", std::nullopt},
      {"HIDDEN BY A PRIVACY RULE", std::nullopt},
      {"Unknown App", std::nullopt},
      {"masked", std::nullopt},
      {"Masked tape", "Masked tape"},
      {"   ", std::nullopt},
      {"a\tb", std::nullopt},
      {"a\x7f", std::nullopt},
      {std::string(512, 'x'), std::string(512, 'x')},
      {std::string(513, 'x'), std::nullopt},
      // 256 characters outside the BMP are 512 UTF-16 units; one more is too long.
      {[] { std::string s; for (int i = 0; i < 256; ++i) s += "\xF0\x9F\x98\x80"; return s; }(), "keep"},
      {[] { std::string s; for (int i = 0; i < 256; ++i) s += "\xF0\x9F\x98\x80"; return s + "x"; }(), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value.substr(0, 40));
    auto safe = AutotrackingPrivacySafeMatchContext::safeValue(c.value);
    if (c.safe == std::optional<std::string>("keep")) {
      EXPECT_EQ(safe, c.value);
    } else {
      EXPECT_EQ(safe, c.safe);
    }
  }
}

TEST(AutotrackingPrivacySafeMatchTest, ContextHoldsApplicationThenTitleAndOwnsItsMatches) {
  auto context = AutotrackingPrivacySafeMatchContext::fromSelectedEvidence(evidence(" Mail ", "Inbox"), false, false);
  ASSERT_EQ(context.matches().size(), 2u);
  EXPECT_EQ(context.matches()[0].kind, Kind::application);
  EXPECT_EQ(context.matches()[0].value, "Mail");
  EXPECT_EQ(context.matches()[1].kind, Kind::windowTitle);
  EXPECT_EQ(context.matches()[1].id(), "windowTitle");
  EXPECT_TRUE(context.owns(context.matches()[1]));
  auto other = AutotrackingPrivacySafeMatchContext::fromSelectedEvidence(evidence("Mail", "Inbox"), false, false);
  EXPECT_FALSE(other.owns(context.matches()[0])) << "a match belongs to the selection that made it";
}

TEST(AutotrackingPrivacySafeMatchTest, SafeValuesStayOutOfTextForms) {
  auto context = AutotrackingPrivacySafeMatchContext::fromSelectedEvidence(evidence("Secret App", "x"), false, false);
  EXPECT_EQ(context.matches()[0].toString(), "AutotrackingPrivacySafeMatch(application, value: redacted)");
  auto prefill =
      AutotrackingPrivacyRulePrefill::from(*AutotrackingPrivacyOperationSet::production()["count_as_break"],
                                           context.matches()[1]);
  EXPECT_EQ(prefill.target, AutotrackingPrivacyTarget::windowTitle);
  EXPECT_EQ(prefill.pattern, "x");
  EXPECT_EQ(prefill.priority, 100);
  EXPECT_EQ(prefill.activityCurationOperation, Operation::countAsBreak);
  EXPECT_EQ(prefill.toString(), "AutotrackingPrivacyRulePrefill(target: AutotrackingPrivacyTarget.windowTitle, "
                                "pattern: redacted)");
  EXPECT_EQ(toString(Kind::windowTitle), "AutotrackingPrivacySafeMatchKind.windowTitle");
}

TEST(AutotrackingPrivacyOperationAvailabilityTest, ProductionOperationsFollowTheSafeMatches) {
  const auto& production = AutotrackingPrivacyOperationSet::production();
  ASSERT_EQ(production.descriptors().size(), 3u);
  EXPECT_EQ(production.descriptors()[0].id(), "count_time_only");
  EXPECT_EQ(production.descriptors()[1].label(), "Mark its time as a break");
  EXPECT_EQ(production.descriptors()[2].activityCurationOperation(), Operation::excludeEntirely);
  EXPECT_EQ(production["nope"], nullptr);

  auto protectedContext = AutotrackingPrivacySafeMatchContext::fromSelectedEvidence(evidence("Mail", "Inbox"), true, false);
  auto redacted = AutotrackingPrivacySafeMatchContext::fromSelectedEvidence(evidence("Mail", "Inbox"), false, true);
  for (const auto& operation : production.descriptors()) {
    SCOPED_TRACE(operation.id());
    auto none = AutotrackingPrivacyOperationAvailability::resolve(protectedContext, operation);
    EXPECT_FALSE(none.isAvailable);
    EXPECT_TRUE(none.matches.empty());
    EXPECT_EQ(none.unavailableReason, "No safe application or window title is available.");
    auto one = AutotrackingPrivacyOperationAvailability::resolve(redacted, operation);
    EXPECT_TRUE(one.isAvailable);
    ASSERT_EQ(one.matches.size(), 1u);
    EXPECT_EQ(one.matches[0].kind, Kind::application);
    EXPECT_FALSE(one.unavailableReason);
  }
}

TEST(AutotrackingPrivacyOperationAvailabilityTest, ASingleRequirementNamesWhatIsMissing) {
  auto titleOnly = AutotrackingPrivacySafeMatchContext::fromSelectedEvidence(evidence("unknown", "Inbox"), false, false);
  auto appOnly = AutotrackingPrivacySafeMatchContext::fromSelectedEvidence(evidence("Mail", "hidden"), false, false);
  AutotrackingPrivacyOperationDescriptor needsApp{"a.b", "A", "B.", {Kind::application}, Operation::countAsBreak};
  AutotrackingPrivacyOperationDescriptor needsTitle{"a.c", "A", "B.", {Kind::windowTitle}, Operation::countAsBreak};
  EXPECT_EQ(AutotrackingPrivacyOperationAvailability::resolve(titleOnly, needsApp).unavailableReason,
            "A safe application name is unavailable.");
  EXPECT_EQ(AutotrackingPrivacyOperationAvailability::resolve(appOnly, needsTitle).unavailableReason,
            "A safe window title is unavailable.");
  auto offered = AutotrackingPrivacyOperationAvailability::resolve(titleOnly, needsTitle);
  ASSERT_TRUE(offered.isAvailable);
  EXPECT_EQ(offered.matches[0].value, "Inbox");
}

TEST(AutotrackingPrivacyOperationSetTest, ValidatedRefusesMalformedCatalogues) {
  using List = std::vector<AutotrackingPrivacyOperationDescriptor>;
  struct Case {
    const char* what;
    List list;
    const char* error;  // nullptr: accepted
  };
  const std::vector<Case> cases{
      {"one item", {descriptor("ab")}, "A privacy operation set must contain 2 to 4 items."},
      {"five items",
       {descriptor("aa"), descriptor("ab"), descriptor("ac"), descriptor("ad"), descriptor("ae")},
       "A privacy operation set must contain 2 to 4 items."},
      {"capital", {descriptor("Count"), descriptor("ab")}, "A privacy operation identifier is malformed."},
      {"one character", {descriptor("c"), descriptor("ab")}, "A privacy operation identifier is malformed."},
      {"65 characters", {descriptor("a" + std::string(64, 'b')), descriptor("ab")},
       "A privacy operation identifier is malformed."},
      {"dotted", {descriptor("c.b"), descriptor("ab")}, nullptr},
      {"49-character label", {descriptor("ab", std::string(49, 'x')), descriptor("ac")},
       "A privacy operation label is malformed."},
      {"48-character label", {descriptor("ab", std::string(48, 'x')), descriptor("ac")}, nullptr},
      {"padded label", {descriptor("ab", " Keep"), descriptor("ac")}, "A privacy operation label is malformed."},
      {"empty label", {descriptor("ab", ""), descriptor("ac")}, "A privacy operation label is malformed."},
      {"161-character explanation", {descriptor("ab", "Keep", std::string(161, 'x')), descriptor("ac")},
       "A privacy operation explanation is malformed."},
      {"explanation with a newline", {descriptor("ab", "Keep", "Two\nlines"), descriptor("ac")},
       "A privacy operation explanation is malformed."},
      {"no requirement",
       {AutotrackingPrivacyOperationDescriptor{"ab", "A", "B.", {}, Operation::countAsBreak}, descriptor("ac")},
       "A privacy operation must declare an availability requirement."},
      {"repeated id", {descriptor("ab"), descriptor("ac"), descriptor("ab")},
       "Privacy operation identifiers must be unique."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.error == nullptr) {
      auto set = AutotrackingPrivacyOperationSet::validated(c.list);
      EXPECT_EQ(set.descriptors().size(), c.list.size());
      EXPECT_NE(set[c.list[0].id()], nullptr);
      continue;
    }
    try {
      AutotrackingPrivacyOperationSet::validated(c.list);
      ADD_FAILURE() << "accepted";
    } catch (const tracking::ArgumentError& error) {
      EXPECT_EQ(error.message(), c.error);
    }
  }
}

}  // namespace
}  // namespace qv::autotracking::test
