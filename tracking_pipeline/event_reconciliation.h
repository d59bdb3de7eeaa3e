// The preparation of raw events before the span walk: one canonical order,
// repeated events dropped, and only the lifecycle observations that increase
// strictly within one boot session. Then the implied-unlock step, which has
// no source of trusted presence assertions in this system and so yields no
// records, only its diagnostics. Pure and synchronous.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "tracking_contracts/implied_unlock_record.h"
#include "tracking_contracts/raw_activity_event.h"

namespace qv::tracking {

inline constexpr std::string_view kImpliedUnlockRulesetVersion = "implied_unlock.v1";

// observedAt, then collector key and event id in plain string order, with the
// collector sequence between them.
bool rawEventPrecedes(const RawActivityEvent& a, const RawActivityEvent& b);

// The events in canonical order, the first copy of each id kept, lifecycle
// observations filtered by AuthoritativeLifecycleFilter.
std::vector<RawActivityEvent> reconcileAuthoritativeLifecycle(std::vector<RawActivityEvent> events);

// A copy that records which later observation settled the record, and how.
ImpliedUnlockRecord withComparison(const ImpliedUnlockRecord& record, const std::string& observationEventId,
                                   ImpliedUnlockComparisonState state);

struct ImpliedUnlockIncident {
  // SHA-256 (lowercase hex) of "<recordId>:<comparison state name>".
  std::string incidentId;
  std::string recordId;
  ImpliedUnlockComparisonState comparisonState = ImpliedUnlockComparisonState::unresolved;
  std::string rulesetVersion;
  ImpliedUnlockReason reason = ImpliedUnlockReason::trustedUserPresence;

  static ImpliedUnlockIncident forRecord(const ImpliedUnlockRecord& record);
  bool operator==(const ImpliedUnlockIncident&) const = default;
};

struct ImpliedUnlockDiagnostics {
  std::int64_t eventsExamined = 0;
  std::int64_t assertionsExamined = 0;
  std::int64_t recordsProduced = 0;
  // A rejection never met has no entry.
  std::map<ImpliedUnlockRejection, std::int64_t> rejections{};
  std::chrono::microseconds elapsed{0};

  bool operator==(const ImpliedUnlockDiagnostics&) const = default;
};

// A presence assertion that was accepted; none exist in this system.
struct AcceptedPresenceAssertion {
  std::string triggeringRawEventId;
  bool operator==(const AcceptedPresenceAssertion&) const = default;
};

struct ImpliedUnlockReconciliation {
  std::vector<ImpliedUnlockRecord> records;
  std::map<std::string, AcceptedPresenceAssertion> acceptedAssertions;
  ImpliedUnlockDiagnostics diagnostics;
};

// Over the pre-pass output; elapsed stays zero for the caller to fill in.
ImpliedUnlockReconciliation reconcileImpliedUnlock(const std::vector<RawActivityEvent>& events);

}  // namespace qv::tracking
