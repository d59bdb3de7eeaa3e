#include "tracking_pipeline/event_reconciliation.h"

#include <algorithm>
#include <set>
#include <string_view>
#include <unordered_set>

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
  // The first event of each id, found before any event moves (the ids are
  // looked up in place), then kept in place: no second list of the day.
  std::vector<bool> first(events.size(), false);
  {
    std::unordered_set<std::string_view> seen;
    seen.reserve(events.size());
    for (std::size_t i = 0; i < events.size(); ++i) first[i] = seen.insert(events[i].eventId).second;
  }
  AuthoritativeLifecycleFilter lifecycle;
  std::size_t kept = 0;
  for (std::size_t i = 0; i < events.size(); ++i) {
    if (!first[i] || !lifecycle.accept(events[i])) continue;
    if (kept != i) events[kept] = std::move(events[i]);
    ++kept;
  }
  events.erase(events.begin() + static_cast<std::ptrdiff_t>(kept), events.end());
  return events;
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
