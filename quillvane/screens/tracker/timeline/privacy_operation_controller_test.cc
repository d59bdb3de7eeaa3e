// The privacy operation chooser's controller: a choice becomes a rule
// request only for the operation set and the activity it was drawn for.
#include "quillvane/screens/tracker/timeline/privacy_operation_controller.h"

#include <gtest/gtest.h>

#include <string>

namespace qv {
namespace {

using autotracking::AutotrackingPrivacyMatchKind;
using autotracking::AutotrackingPrivacyOperationSelectionException;
using autotracking::AutotrackingPrivacySafeMatchContext;
using autotracking::AutotrackingPrivacySafeMatchKind;
using autotracking::AutotrackingPrivacyTarget;
using Operation = autotracking::QuillvaneAutotrackingActivityCurationOperation;

AutotrackingPrivacySafeMatchContext contextOf(std::string app, std::string title, bool titleHidden = false) {
  autotracking::QuillvaneAutotrackingReviewConstituent evidence;
  evidence.displayApp = std::move(app);
  evidence.displayTitle = std::move(title);
  return AutotrackingPrivacySafeMatchContext::fromSelectedEvidence(evidence, false, titleHidden);
}

const autotracking::AutotrackingPrivacyOperationDescriptor& operation(const AutotrackingPrivacyOperationSetRef& set,
                                                                       const char* id) {
  return *(*set)[id];
}

TEST(PrivacyOperationController, AWindowTitleMatchBecomesALiteralEnabledRuleOfPriorityHundred) {
  const AutotrackingPrivacyOperationSetRef set = productionPrivacyOperations();
  AutotrackingPrivacyOperationController controller(set, contextOf("Editor", "report.md - Editor"));
  const auto& matches = controller.matchContext().matches();
  ASSERT_EQ(matches.size(), 2u);
  ASSERT_EQ(matches[1].kind, AutotrackingPrivacySafeMatchKind::windowTitle);

  const AutotrackingPrivacyOperationIntent intent = controller.dispatch(matches[1], operation(set, "count_as_break"));
  EXPECT_EQ(intent.prefill.target, AutotrackingPrivacyTarget::windowTitle);
  EXPECT_EQ(intent.prefill.pattern, "report.md - Editor");
  EXPECT_EQ(intent.prefill.matchKind, AutotrackingPrivacyMatchKind::literal);
  EXPECT_TRUE(intent.prefill.enabled);
  EXPECT_EQ(intent.prefill.priority, 100);
  EXPECT_EQ(intent.prefill.activityCurationOperation, Operation::countAsBreak);
  EXPECT_EQ(controller.dispatch(matches[0], operation(set, "exclude_entirely")).prefill.target,
            AutotrackingPrivacyTarget::appName);
}

TEST(PrivacyOperationController, AChoiceDrawnForAnotherActivityOrCatalogueIsRefused) {
  const AutotrackingPrivacyOperationSetRef set = productionPrivacyOperations();
  AutotrackingPrivacyOperationController controller(set, contextOf("Editor", "report.md"));
  const autotracking::AutotrackingPrivacySafeMatch stale = controller.matchContext().matches().front();

  // The same values, but another activity's context.
  controller.update(contextOf("Editor", "report.md"), set);
  EXPECT_THROW(controller.dispatch(stale, operation(set, "count_time_only")),
               AutotrackingPrivacyOperationSelectionException);

  // A descriptor equal in every field but not the one the set holds.
  const autotracking::AutotrackingPrivacyOperationDescriptor copy = operation(set, "count_time_only");
  const auto& current = controller.matchContext().matches().front();
  EXPECT_THROW(controller.dispatch(current, copy), AutotrackingPrivacyOperationSelectionException);
  EXPECT_EQ(controller.availabilityFor(copy).unavailableReason, "This privacy operation is unavailable.");
  EXPECT_NO_THROW(controller.dispatch(current, operation(set, "count_time_only")));
}

TEST(PrivacyOperationController, UpdateNotifiesOnlyForAnotherContextOrSet) {
  const AutotrackingPrivacyOperationSetRef set = productionPrivacyOperations();
  const AutotrackingPrivacySafeMatchContext context = contextOf("Editor", "report.md");
  AutotrackingPrivacyOperationController controller(set, context);
  int notified = 0;
  Subscription watch = controller.addListener([&] { ++notified; });
  controller.update(context, productionPrivacyOperations());
  EXPECT_EQ(notified, 0) << "same context, same catalogue";
  controller.update(contextOf("Editor", "report.md"), set);
  EXPECT_EQ(notified, 1);
}

TEST(PrivacyOperationController, WithoutSafeMatchesNoOperationIsAvailableForARule) {
  const AutotrackingPrivacyOperationSetRef set = productionPrivacyOperations();
  AutotrackingPrivacyOperationController controller(set, contextOf("Unknown app", "secret", true));
  EXPECT_TRUE(controller.matchContext().matches().empty());
  for (const auto& descriptor : set->descriptors()) {
    const auto availability = controller.availabilityFor(descriptor);
    EXPECT_FALSE(availability.isAvailable);
    EXPECT_EQ(availability.unavailableReason, "No safe application or window title is available.");
    EXPECT_FALSE(controller.offersKind(descriptor, AutotrackingPrivacySafeMatchKind::application));
  }
}

}  // namespace
}  // namespace qv
