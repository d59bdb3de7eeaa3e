#include "tracking_pipeline/tracking_pipeline.h"

#include "tracking_contracts/envelope_text.h"
#include "tracking_contracts/errors.h"
#include "tracking_contracts/json_reading.h"
#include "tracking_pipeline/sha256_hex.h"

namespace qv::tracking {
namespace {

// Under depth "cueOnly" only a tracking-stopped cue survives, with its
// reason when it is one of the two kept ones.
std::optional<std::string> cueLifecyclePayload(const CollectorEventEnvelope& envelope) {
  if (envelope.eventType != CollectorEventType::collectorStateChanged || !envelope.payload.payloadJson) {
    return std::nullopt;
  }
  Json decoded = parsePayloadJson(*envelope.payload.payloadJson);
  if (!decoded.is_object()) return std::nullopt;
  auto kind = decoded.find("kind");
  if (kind == decoded.end() || *kind != "trackingStopped") return std::nullopt;
  Json cue = Json::object();
  cue["kind"] = "trackingStopped";
  auto reason = decoded.find("reason");
  if (reason != decoded.end() && (*reason == "appShutdown" || *reason == "userStopped")) cue["reason"] = *reason;
  return cue.dump();
}

SuggestionPolicy suggestionPolicyFor(const PrivacyActionSet& actions) {
  if (actions.contains(PrivacyRuleAction::neverShowInSuggestions)) return SuggestionPolicy::neverSuggest;
  if (actions.contains(PrivacyRuleAction::localOnly)) return SuggestionPolicy::localOnly;
  return SuggestionPolicy::normal;
}

RedactionPolicyApplied redactionFor(bool title, bool url) {
  if (title && url) return RedactionPolicyApplied::windowRedacted;
  if (title) return RedactionPolicyApplied::titleRedacted;
  if (url) return RedactionPolicyApplied::urlRedacted;
  return RedactionPolicyApplied::none;
}

template <class T>
std::optional<T> unlessCue(bool cue, const std::optional<T>& value) {
  return cue ? std::nullopt : value;
}

// Where and when the envelope was observed, and when it was normalized.
RawActivityEvent journaledObservation(const CollectorEventEnvelope& envelope, Instant recordedAt) {
  RawActivityEvent event;
  event.collectorKey = envelope.collectorKey;
  event.collectorSequence = envelope.collectorSequence;
  event.bootSessionId = envelope.bootSessionId;
  event.observedAt = envelope.observedAt;
  event.recordedAt = recordedAt;
  event.normalizationRulesetVersion = std::string(kNormalizationRulesetVersion);
  return event;
}

}  // namespace

std::vector<RawActivityEvent> TrackingPipeline::normalizeEnvelopes(const std::vector<CollectorEventEnvelope>& envelopes,
                                                                   const CollectorMetadata& metadata, const Now& now,
                                                                   const NormalizationPolicy& policy) const {
  for (const CollectorEventEnvelope& envelope : envelopes) {
    if (envelope.collectorKey != metadata.identity.collectorKey) {
      throw StateError("Envelope collector key " + envelope.collectorKey + " does not match metadata collector key " +
                       metadata.identity.collectorKey + ".");
    }
  }
  const bool cue = policy.captureEventDepth == CaptureEventDepth::cueOnly;
  std::vector<RawActivityEvent> events;
  for (const CollectorEventEnvelope& delivered : envelopes) {
    if (!allowsEventType(policy, delivered.eventType)) continue;
    // A byte that is not UTF-8 would make every later encoding of the row
    // fail, and the journal keeps it for good.
    const CollectorEventEnvelope whole = withValidUtf8Texts(delivered);
    // Rules see the whole texts; what is kept is cut after, whichever
    // driver delivered it.
    PrivacyActionSet actions = matcher_.match(policy.privacyRules, whole);
    const CollectorEventEnvelope envelope = withBoundedTexts(whole);
    if (actions.contains(PrivacyRuleAction::dropBeforeJournal)) {
      events.push_back(unavailableBoundary(envelope, now()));
    } else {
      events.push_back(normalizedEvent(envelope, actions, now(), cue));
    }
  }
  return events;
}

RawActivityEvent TrackingPipeline::normalizedEvent(const CollectorEventEnvelope& envelope,
                                                   const PrivacyActionSet& actions, Instant recordedAt,
                                                   bool cue) const {
  const CollectorEventPayload& payload = envelope.payload;
  const bool redactTitle = actions.contains(PrivacyRuleAction::redactTitle);
  const bool redactUrl = actions.contains(PrivacyRuleAction::redactUrl);
  RawActivityEvent event = journaledObservation(envelope, recordedAt);
  event.eventId = envelope.eventId;
  event.eventType = envelope.eventType;
  event.subjectAppId = unlessCue(cue, payload.appId);
  event.subjectAppNameRaw = unlessCue(cue, payload.appName);
  event.subjectWindowIdRaw = unlessCue(cue, payload.windowId);
  event.subjectWindowTitleRaw = unlessCue(cue || redactTitle, payload.windowTitle);
  event.subjectUrlRaw = unlessCue(cue || redactUrl, payload.url);
  event.workspaceIdRaw = unlessCue(cue, payload.workspaceId);
  event.isIdle = payload.isIdle;
  event.isLocked = payload.isLocked;
  event.isFullscreen = payload.isFullscreen;
  event.authoritativeLockState = payload.authoritativeLockState;
  event.lifecycleOrder = payload.lifecycleOrder;
  event.isSystemWindow = false;
  event.isPrivateMatch = redactTitle || redactUrl;
  event.isExcludedMatch = actions.contains(PrivacyRuleAction::neverShowInSuggestions);
  event.suggestionPolicy = suggestionPolicyFor(actions);
  event.redactionPolicyApplied = redactionFor(redactTitle, redactUrl);
  event.matchedPrivacyActions = actions;
  if (!cue) {
    std::optional<WorkObjectFingerprint> fingerprint = fingerprints_.extract(FingerprintInput{
        .appId = payload.appId,
        .appName = payload.appName,
        .windowTitle = event.subjectWindowTitleRaw,
        .url = event.subjectUrlRaw,
        .workspaceId = payload.workspaceId,
    });
    if (fingerprint) event.normalizedSubjectFingerprint = fingerprint->canonicalKey();
  }
  event.payloadJson = cue ? cueLifecyclePayload(envelope) : payload.payloadJson;
  return event;
}

RawActivityEvent TrackingPipeline::unavailableBoundary(const CollectorEventEnvelope& envelope, Instant recordedAt) {
  Json identity = Json::array({envelope.collectorKey, envelope.bootSessionId, envelope.collectorSequence,
                               envelope.observedAt.micros()});
  RawActivityEvent event = journaledObservation(envelope, recordedAt);
  event.eventId = "capture-unavailable:" + sha256Hex(identity.dump());
  event.eventType = CollectorEventType::collectorStateChanged;
  event.suggestionPolicy = SuggestionPolicy::neverSuggest;
  event.redactionPolicyApplied = RedactionPolicyApplied::none;
  event.payloadJson = std::string(kCaptureUnavailablePayload);
  return event;
}

}  // namespace qv::tracking
