#include "tracking_pipeline/event_reconciliation.h"

#include <algorithm>
#include <set>

#include "base/text/utf16_order.h"
#include "tracking_pipeline/authoritative_lifecycle_filter.h"
#include "tracking_pipeline/sha256_hex.h"

namespace qv::tracking {

bool rawEventPrecedes(const RawActivityEvent& a, const RawActivityEvent& b) {
  if (a.observedAt != b.observedAt) return a.observedAt < b.observedAt;
  if (int order = compareUtf16(a.collectorKey, b.collectorKey); order != 0) return order < 0;
  if (a.collectorSequence != b.collectorSequence) return a.collectorSequence < b.collectorSequence;
  return compareUtf16(a.eventId, b.eventId) < 0;
}

std::vector<RawActivityEvent> reconcileAuthoritativeLifecycle(std::vector<RawActivityEvent> events) {
  // A journal replay is nearly always in order already; moving every event
  // through a merge buffer would then be the costliest step of a projection.
  if (!std::is_sorted(events.begin(), events.end(), rawEventPrecedes)) {
    std::stable_sort(events.begin(), events.end(), rawEventPrecedes);
  }
  std::set<std::string> seen;
  AuthoritativeLifecycleFilter lifecycle;
  std::vector<RawActivityEvent> kept;
  kept.reserve(events.size());
  for (RawActivityEvent& event : events) {
    if (!seen.insert(event.eventId).second) continue;
    if (lifecycle.accept(event)) kept.push_back(std::move(event));
  }
  return kept;
}

ImpliedUnlockRecord withComparison(const ImpliedUnlockRecord& record, const std::string& observationEventId,
                                   ImpliedUnlockComparisonState state) {
  ImpliedUnlockRecord copy = record;
  copy.comparisonState = state;
  copy.authoritativeObservationEventId = observationEventId;
  copy.lifecycleContext.subsequentAuthoritativeEventId = observationEventId;
  return copy;
}

ImpliedUnlockIncident ImpliedUnlockIncident::forRecord(const ImpliedUnlockRecord& record) {
  return ImpliedUnlockIncident{
      .incidentId = sha256Hex(record.recordId + ":" + std::string(enumName(record.comparisonState))),
      .recordId = record.recordId,
      .comparisonState = record.comparisonState,
      .rulesetVersion = record.rulesetVersion,
      .reason = record.reason,
  };
}

ImpliedUnlockReconciliation reconcileImpliedUnlock(const std::vector<RawActivityEvent>& events) {
  ImpliedUnlockReconciliation result;
  result.diagnostics.eventsExamined = static_cast<std::int64_t>(events.size());
  return result;
}

}  // namespace qv::tracking
