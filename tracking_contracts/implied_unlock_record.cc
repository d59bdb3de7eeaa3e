#include "tracking_contracts/implied_unlock_record.h"

namespace qv::tracking {
namespace {

Json textOrNull(const std::optional<std::string>& value) { return value ? Json(*value) : Json(nullptr); }

}  // namespace

Json ImpliedUnlockLifecycleContext::toJson() const {
  Json json = Json::object();
  json["bootSessionId"] = bootSessionId;
  json["precedingLockEventId"] = precedingLockEventId;
  json["latestIdleEventId"] = textOrNull(latestIdleEventId);
  json["latestSuspendResumeEventId"] = textOrNull(latestSuspendResumeEventId);
  json["latestCollectorBoundaryEventId"] = textOrNull(latestCollectorBoundaryEventId);
  json["subsequentAuthoritativeEventId"] = textOrNull(subsequentAuthoritativeEventId);
  return json;
}

ImpliedUnlockLifecycleContext ImpliedUnlockLifecycleContext::fromJson(const Json& json) {
  requireObject(json, "lifecycleContext");
  return ImpliedUnlockLifecycleContext{
      .bootSessionId = requireText(json, "bootSessionId"),
      .precedingLockEventId = requireText(json, "precedingLockEventId"),
      .latestIdleEventId = optionalText(json, "latestIdleEventId"),
      .latestSuspendResumeEventId = optionalText(json, "latestSuspendResumeEventId"),
      .latestCollectorBoundaryEventId = optionalText(json, "latestCollectorBoundaryEventId"),
      .subsequentAuthoritativeEventId = optionalText(json, "subsequentAuthoritativeEventId"),
  };
}

Json ImpliedUnlockRecord::toJson() const {
  Json json = Json::object();
  json["recordId"] = recordId;
  json["effectiveAt"] = instantText(effectiveAt);
  json["triggeringRawEventIds"] = triggeringRawEventIds;
  json["rulesetVersion"] = rulesetVersion;
  json["projectionIdentity"] = projectionIdentity;
  json["reason"] = std::string(enumName(reason));
  json["providerCategory"] = std::string(enumName(providerCategory));
  json["lifecycleContext"] = lifecycleContext.toJson();
  json["comparisonState"] = std::string(enumName(comparisonState));
  json["authoritativeObservationEventId"] = textOrNull(authoritativeObservationEventId);
  return json;
}

}  // namespace qv::tracking
