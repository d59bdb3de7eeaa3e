// An unlock the projection infers from trusted user presence while the last
// authoritative state says locked, with the lifecycle context it was judged
// in. Its JSON members have a fixed order; absent optional texts are written
// as null.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/time/instant.h"
#include "tracking_contracts/enum_names.h"
#include "tracking_contracts/json_reading.h"

namespace qv::tracking {

enum class ImpliedUnlockReason { trustedUserPresence };
template <>
struct EnumNames<ImpliedUnlockReason> {
  static constexpr std::string_view typeName = "ImpliedUnlockReason";
  static constexpr std::array<std::string_view, 1> names = {"trustedUserPresence"};
};

enum class UserPresenceProviderCategory { syntheticContractFixture, trustedNativeAssertion };
template <>
struct EnumNames<UserPresenceProviderCategory> {
  static constexpr std::string_view typeName = "UserPresenceProviderCategory";
  static constexpr std::array<std::string_view, 2> names = {"syntheticContractFixture", "trustedNativeAssertion"};
};

enum class ImpliedUnlockComparisonState { supporting, contradictory, unresolved };
template <>
struct EnumNames<ImpliedUnlockComparisonState> {
  static constexpr std::string_view typeName = "ImpliedUnlockComparisonState";
  static constexpr std::array<std::string_view, 3> names = {"supporting", "contradictory", "unresolved"};
};

enum class ImpliedUnlockRejection {
  duplicateAssertion,
  missingRawEvent,
  rawReferenceMismatch,
  notLocked,
  explicitStatePrecedence,
  idleOnlyEvidence,
  bootSessionBoundary,
  suspendBoundary,
  collectorBoundary,
  captureGapBoundary,
};
template <>
struct EnumNames<ImpliedUnlockRejection> {
  static constexpr std::string_view typeName = "ImpliedUnlockRejection";
  static constexpr std::array<std::string_view, 10> names = {
      "duplicateAssertion", "missingRawEvent",     "rawReferenceMismatch", "notLocked",
      "explicitStatePrecedence", "idleOnlyEvidence", "bootSessionBoundary", "suspendBoundary",
      "collectorBoundary",  "captureGapBoundary"};
};

struct ImpliedUnlockLifecycleContext {
  std::string bootSessionId{};
  std::string precedingLockEventId{};
  std::optional<std::string> latestIdleEventId{};
  std::optional<std::string> latestSuspendResumeEventId{};
  std::optional<std::string> latestCollectorBoundaryEventId{};
  std::optional<std::string> subsequentAuthoritativeEventId{};

  Json toJson() const;
  // The two required members must be texts, the others text or null.
  static ImpliedUnlockLifecycleContext fromJson(const Json& json);

  bool operator==(const ImpliedUnlockLifecycleContext&) const = default;
};

struct ImpliedUnlockRecord {
  std::string recordId{};
  Instant effectiveAt{};
  std::vector<std::string> triggeringRawEventIds{};
  std::string rulesetVersion{};
  std::string projectionIdentity{};
  ImpliedUnlockReason reason = ImpliedUnlockReason::trustedUserPresence;
  UserPresenceProviderCategory providerCategory = UserPresenceProviderCategory::trustedNativeAssertion;
  ImpliedUnlockLifecycleContext lifecycleContext{};
  ImpliedUnlockComparisonState comparisonState = ImpliedUnlockComparisonState::unresolved;
  std::optional<std::string> authoritativeObservationEventId{};

  Json toJson() const;

  bool operator==(const ImpliedUnlockRecord&) const = default;
};

}  // namespace qv::tracking
