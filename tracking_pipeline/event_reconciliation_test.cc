#include "tracking_pipeline/event_reconciliation.h"

#include <gtest/gtest.h>

#include "tracking_pipeline/sha256_hex.h"

namespace qv::tracking {
namespace {

using Type = CollectorEventType;

RawActivityEvent event(std::string id, std::int64_t second, Type type = Type::focusChanged) {
  RawActivityEvent e;
  e.eventId = std::move(id);
  e.collectorKey = "kde.kwin";
  e.collectorSequence = second;
  e.bootSessionId = "A";
  e.observedAt = Instant::fromSeconds(1'800'000'000 + second);
  e.eventType = type;
  return e;
}

RawActivityEvent lifecycle(std::string id, std::int64_t second, std::int64_t order, std::string boot = "A",
                           Type type = Type::screenLocked) {
  RawActivityEvent e = event(std::move(id), second, type);
  e.bootSessionId = std::move(boot);
  e.lifecycleOrder = order;
  if (type == Type::screenLocked) e.authoritativeLockState = true;
  if (type == Type::screenUnlocked) e.authoritativeLockState = false;
  return e;
}

std::vector<std::string> ids(const std::vector<RawActivityEvent>& events) {
  std::vector<std::string> result;
  for (const RawActivityEvent& e : events) result.push_back(e.eventId);
  return result;
}

TEST(ReconcileAuthoritativeLifecycle, SortsCanonicallyAndKeepsTheFirstCopyOfAnId) {
  RawActivityEvent late = event("e1", 5);
  late.subjectAppId = "late copy";
  RawActivityEvent sameTimeOtherCollector = event("e0", 3);
  sameTimeOtherCollector.collectorKey = "gnome.shell";
  RawActivityEvent sameTimeHigherSequence = event("e2", 3);
  sameTimeHigherSequence.collectorSequence = 9;
  RawActivityEvent sameTimeSameSequence = event("e3", 3);
  std::vector<RawActivityEvent> kept = reconcileAuthoritativeLifecycle(
      {late, event("e1", 1), sameTimeHigherSequence, sameTimeOtherCollector, sameTimeSameSequence, event("e4", 2)});
  EXPECT_EQ(ids(kept), (std::vector<std::string>{"e1", "e4", "e0", "e3", "e2"}));
  EXPECT_FALSE(kept[0].subjectAppId.has_value());
}

TEST(ReconcileAuthoritativeLifecycle, OrdersMustIncreaseWithinABootSession) {
  std::vector<RawActivityEvent> kept = reconcileAuthoritativeLifecycle(
      {lifecycle("l1", 1, 1), lifecycle("l2", 2, 2, "A", Type::screenUnlocked), lifecycle("l2b", 3, 2),
       lifecycle("l3", 4, 3, "A", Type::collectorStateChanged), event("f", 5)});
  EXPECT_EQ(ids(kept), (std::vector<std::string>{"l1", "l2", "l3", "f"}));
}

TEST(ReconcileAuthoritativeLifecycle, ANewBootSessionRetiresTheOldOne) {
  std::vector<RawActivityEvent> kept = reconcileAuthoritativeLifecycle(
      {lifecycle("a1", 1, 1), lifecycle("a2", 2, 2, "A", Type::screenUnlocked), lifecycle("b1", 3, 1, "B"),
       lifecycle("a3", 4, 3, "A", Type::screenUnlocked), lifecycle("b2", 5, 2, "B", Type::screenUnlocked)});
  EXPECT_EQ(ids(kept), (std::vector<std::string>{"a1", "a2", "b1", "b2"}));
}

TEST(ReconcileAuthoritativeLifecycle, InvalidLifecycleCombinationsAreDropped) {
  RawActivityEvent lockedAsUnlocked = lifecycle("x1", 1, 1);
  lockedAsUnlocked.authoritativeLockState = false;
  RawActivityEvent stateWithoutOrder = event("x2", 2, Type::screenLocked);
  stateWithoutOrder.authoritativeLockState = true;
  RawActivityEvent orderZero = lifecycle("x3", 3, 0);
  RawActivityEvent noBoot = lifecycle("x4", 4, 1, "");
  RawActivityEvent orderedFocus = lifecycle("x5", 5, 1, "A", Type::focusChanged);
  std::vector<RawActivityEvent> kept = reconcileAuthoritativeLifecycle(
      {lockedAsUnlocked, stateWithoutOrder, orderZero, noBoot, orderedFocus, event("ok", 6, Type::screenLocked)});
  EXPECT_EQ(ids(kept), (std::vector<std::string>{"ok"}));
}

TEST(ReconcileImpliedUnlock, YieldsNoRecordsAndCountsTheEvents) {
  std::vector<RawActivityEvent> events = reconcileAuthoritativeLifecycle({event("a", 1), event("b", 2), event("a", 3)});
  ImpliedUnlockReconciliation result = reconcileImpliedUnlock(events);
  EXPECT_TRUE(result.records.empty());
  EXPECT_TRUE(result.acceptedAssertions.empty());
  EXPECT_EQ(result.diagnostics, (ImpliedUnlockDiagnostics{.eventsExamined = 2}));
}

TEST(ImpliedUnlockRecord, ComparisonAndIncident) {
  ImpliedUnlockRecord record{.recordId = "implied_unlock.v1:r1",
                             .effectiveAt = Instant::fromSeconds(1'800'000'000),
                             .rulesetVersion = "implied_unlock.v1",
                             .lifecycleContext = {.bootSessionId = "A", .precedingLockEventId = "l1"}};
  ImpliedUnlockRecord compared = withComparison(record, "u7", ImpliedUnlockComparisonState::supporting);
  EXPECT_EQ(compared.comparisonState, ImpliedUnlockComparisonState::supporting);
  EXPECT_EQ(compared.authoritativeObservationEventId, "u7");
  EXPECT_EQ(compared.lifecycleContext.subsequentAuthoritativeEventId, "u7");
  EXPECT_EQ(compared.lifecycleContext.precedingLockEventId, "l1");

  ImpliedUnlockIncident incident = ImpliedUnlockIncident::forRecord(compared);
  EXPECT_EQ(incident.incidentId, sha256Hex("implied_unlock.v1:r1:supporting"));
  EXPECT_EQ(incident.recordId, "implied_unlock.v1:r1");
  EXPECT_EQ(incident.rulesetVersion, "implied_unlock.v1");
}

}  // namespace
}  // namespace qv::tracking
