#include "tracking_pipeline/projection/raw_span_projector.h"

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/text/unicode_case.h"
#include "tracking_contracts/errors.h"
#include "tracking_contracts/json_reading.h"
#include "tracking_pipeline/projection/projection_text.h"

namespace qv::tracking {

using namespace projection;
namespace {

using std::chrono::seconds;
using Type = CollectorEventType;

constexpr Duration kMarkerPairWindow = seconds(5);
constexpr std::string_view kCaptureUnavailablePayload = R"({"kind":"captureUnavailable"})";
constexpr std::string_view kTrackerNotRunning = "Tracker not running";

bool isSubjectLess(const RawActivityEvent& e) {
  return !e.subjectAppId && !e.subjectAppNameRaw && !e.subjectWindowTitleRaw;
}

bool isPassiveForegroundObservation(const RawActivityEvent& e) { return isForegroundObservationType(e.eventType); }

bool isPassiveOrExplicit(const RawActivityEvent& e) {
  return isPassiveForegroundObservation(e) || e.eventType == Type::explicitUserMarker;
}

bool isCueOnlyCollectorState(const RawActivityEvent& e) {
  return e.eventType == Type::collectorStateChanged && isSubjectLess(e);
}

bool isIdleStart(const RawActivityEvent& e) { return e.isIdle || e.eventType == Type::idleStarted; }

bool isWakeEvent(const RawActivityEvent& e) {
  return e.eventType == Type::idleEnded || e.eventType == Type::screenUnlocked || e.eventType == Type::systemResumed;
}

bool isCaptureUnavailableMarker(const RawActivityEvent& e) {
  return e.eventType == Type::collectorStateChanged && e.payloadJson == kCaptureUnavailablePayload &&
         e.suggestionPolicy == SuggestionPolicy::neverSuggest;
}

bool isSameRuntimeStateRun(const RawActivityEvent& a, const RawActivityEvent& b) {
  return a.collectorKey == b.collectorKey && a.bootSessionId == b.bootSessionId &&
         a.collectorSequence < b.collectorSequence;
}

bool isWithin(Instant from, Instant to, Duration limit) {
  Duration gap = to - from;
  return gap >= Duration::zero() && gap <= limit;
}

RawActivityKind activityKindFor(const RawActivityEvent& e) {
  if (e.isLocked || e.eventType == Type::screenLocked) return RawActivityKind::locked;
  if (isIdleStart(e)) return RawActivityKind::idle;
  if (e.isSystemWindow) return RawActivityKind::system;
  if (e.matchedPrivacyActions.contains(PrivacyRuleAction::forcePrivateSession)) return RawActivityKind::private_;
  if (isSubjectLess(e)) return RawActivityKind::cue;
  return RawActivityKind::foreground;
}

bool keepsSpanOverMarkers(RawActivityKind kind) {
  return kind == RawActivityKind::foreground || kind == RawActivityKind::private_ || kind == RawActivityKind::system;
}

double confidenceScoreFor(const RawActivityEvent& e) {
  if (e.eventType == Type::active || e.eventType == Type::explicitUserMarker) return 0.6;
  if (isSubjectLess(e)) return 0.5;
  return 0.8;
}

// "a1B" -> "a1 b": a blank before each capital that follows a lower-case
// letter or digit, "_" and "-" as blanks, all lower case.
std::string humanizeStopReason(const std::string& reason) {
  std::string spaced;
  for (std::size_t i = 0; i < reason.size(); ++i) {
    char c = reason[i];
    spaced += (c == '_' || c == '-') ? ' ' : c;
    bool lowerOrDigit = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (lowerOrDigit && i + 1 < reason.size() && reason[i + 1] >= 'A' && reason[i + 1] <= 'Z') spaced += ' ';
  }
  return toLowerUnicode(spaced);
}

// What the walk reads of an event's payload, decoded once.
struct PayloadMarker {
  bool trackingStarted = false;
  bool trackingStopped = false;
  std::optional<std::string> reason;  // a string "reason" member
};

PayloadMarker markerOf(const RawActivityEvent& e) {
  PayloadMarker marker;
  if (!e.payloadJson || !jsonNestsWithin(*e.payloadJson)) return marker;
  nlohmann::json payload = nlohmann::json::parse(*e.payloadJson, nullptr, /*allow_exceptions=*/false);
  if (!payload.is_object()) return marker;
  auto kind = payload.find("kind");
  if (kind != payload.end() && kind->is_string()) {
    marker.trackingStarted = *kind == "trackingStarted";
    marker.trackingStopped = *kind == "trackingStopped";
  }
  auto reason = payload.find("reason");
  if (reason != payload.end() && reason->is_string()) marker.reason = reason->get<std::string>();
  return marker;
}

std::string spanIdFor(const std::string& startId, const std::string& suffix) {
  return std::string(kRawSpanProjectionRulesetVersion) + ":" + startId + ":" + suffix;
}

class SpanWalk {
 public:
  SpanWalk(const std::vector<RawActivityEvent>& events, Instant projectedThrough, Duration maxInferred,
           Duration inactiveGap)
      : e_(events), through_(projectedThrough), max_inferred_(maxInferred), inactive_gap_(inactiveGap) {
    markers_.reserve(e_.size());
    spans_.reserve(e_.size());
    for (const RawActivityEvent& event : e_) markers_.push_back(markerOf(event));
    reobserved_.assign(e_.size(), false);
    markSupersededObservations();
  }

  std::vector<RawActivitySpan> run() {
    for (std::size_t i = 0; i < e_.size(); ++i) step(i);
    return std::move(spans_);
  }

 private:
  bool isStartedMarker(std::size_t i) const { return markers_[i].trackingStarted; }
  bool isStoppedMarker(std::size_t i) const { return markers_[i].trackingStopped; }
  bool isCollectorState(std::size_t i) const { return e_[i].eventType == Type::collectorStateChanged; }
  bool isSubjectLessStartedMarker(std::size_t i) const {
    return isCollectorState(i) && isSubjectLess(e_[i]) && isStartedMarker(i);
  }
  bool isUserStopped(std::size_t i) const { return markers_[i].reason == "userStopped"; }
  bool isLockStateClear() const { return !locked_ && !lock_unknown_ && !suspended_; }

  bool isInsideBackdatedIdleInterval(std::size_t s, std::size_t i) const {
    const RawActivityEvent& start = e_[s];
    const RawActivityEvent& e = e_[i];
    return start.eventType == Type::idleStarted && start.isIdle && isPassiveForegroundObservation(e) &&
           e.observedAt >= start.observedAt && e.recordedAt < start.recordedAt;
  }

  // One forward pass instead of a backward scan per event: k is the last event
  // before i that is neither a passive observation nor a cue-only state, and
  // `covered` says whether everything after k so far lies in k's backdated
  // interval or is a cue-only state.
  void markSupersededObservations() {
    superseded_.assign(e_.size(), false);
    std::optional<std::size_t> k;
    bool covered = false;
    for (std::size_t i = 0; i < e_.size(); ++i) {
      const RawActivityEvent& e = e_[i];
      if (!isPassiveForegroundObservation(e) && !isCueOnlyCollectorState(e)) {
        k = i;
        covered = true;
        continue;
      }
      if (!k) continue;
      covered = covered && (isInsideBackdatedIdleInterval(*k, i) || isCueOnlyCollectorState(e));
      superseded_[i] = isPassiveForegroundObservation(e) && covered;
    }
  }

  bool isTransparentPostIdleTrackingStart(std::size_t s, std::size_t j) const {
    const RawActivityEvent& start = e_[s];
    if (start.eventType != Type::idleStarted || !start.isIdle) return false;
    if (!isSubjectLessStartedMarker(j) || !isWithin(start.observedAt, e_[j].observedAt, kMarkerPairWindow)) {
      return false;
    }
    if (j + 1 == e_.size()) return true;
    const RawActivityEvent& next = e_[j + 1];
    Duration gap = next.observedAt - e_[j].observedAt;
    if (next.eventType == Type::idleEnded) return true;
    if (next.eventType == Type::collectorStateChanged) {
      return gap < inactive_gap_ || isSameRuntimeStateRun(e_[j], next);
    }
    return gap >= Duration::zero() && gap < inactive_gap_;
  }

  bool isTransparentRuntimeRestart(std::size_t s, std::size_t j) const {
    if (!isCollectorState(j) || !isSubjectLess(e_[j]) || !isStoppedMarker(j) || isUserStopped(j)) return false;
    if (j + 1 == e_.size() || !isCollectorState(j + 1) || !isStartedMarker(j + 1)) return false;
    return isWithin(e_[j].observedAt, e_[j + 1].observedAt, kMarkerPairWindow) &&
           keepsSpanOverMarkers(activityKindFor(e_[s]));
  }

  // `evidenceAt`: the latest observation of the span so far, its start unless
  // re-observations followed it.
  bool isTransparentTrackingStart(std::size_t s, std::size_t j, Instant evidenceAt) const {
    return isSubjectLessStartedMarker(j) && isWithin(evidenceAt, e_[j].observedAt, max_inferred_) &&
           keepsSpanOverMarkers(activityKindFor(e_[s]));
  }

  // The event whose subject the span from i shows, when re-observations of
  // it may keep the span alive: a plain foreground (or private or system)
  // context, not locked, suspended or idle.
  std::optional<std::size_t> reobservedContextFor(std::size_t i) const {
    if (!isLockStateClear() || idle_) return std::nullopt;
    std::size_t n = i;
    if (isWakeEvent(e_[i]) && isSubjectLess(e_[i]) && last_foreground_ &&
        e_[*last_foreground_].bootSessionId == e_[i].bootSessionId) {
      n = *last_foreground_;
    }
    if (isSubjectLess(e_[n]) || !keepsSpanOverMarkers(activityKindFor(e_[n]))) return std::nullopt;
    return n;
  }

  // A capture host sends `active` for the window still in front while the
  // person is not idle; it shows exactly what the context showed.
  static bool isReobservationOf(const RawActivityEvent& context, const RawActivityEvent& e) {
    return e.eventType == Type::active && !e.isIdle && !e.isLocked && !e.authoritativeLockState &&
           e.collectorKey == context.collectorKey && e.bootSessionId == context.bootSessionId &&
           e.subjectAppId == context.subjectAppId && e.subjectAppNameRaw == context.subjectAppNameRaw &&
           e.subjectWindowIdRaw == context.subjectWindowIdRaw &&
           e.subjectWindowTitleRaw == context.subjectWindowTitleRaw && e.subjectUrlRaw == context.subjectUrlRaw &&
           e.workspaceIdRaw == context.workspaceIdRaw && e.isSystemWindow == context.isSystemWindow &&
           e.suggestionPolicy == context.suggestionPolicy &&
           e.redactionPolicyApplied == context.redactionPolicyApplied &&
           e.matchedPrivacyActions == context.matchedPrivacyActions &&
           e.normalizedSubjectFingerprint == context.normalizedSubjectFingerprint;
  }

  struct ProjectedEnd {
    std::optional<std::size_t> end;
    // Re-observations inside the span: they start no span of their own.
    std::vector<std::size_t> reobservations;
    Instant lastEvidenceAt;
  };

  // Re-observations of the span's context, each no more than the longest
  // inferred foreground after the one before, continue the span; a silence
  // longer than that after the last one is left to a span of its own.
  ProjectedEnd projectedEndFor(std::size_t i) const {
    ProjectedEnd result{std::nullopt, {}, e_[i].observedAt};
    const std::optional<std::size_t> context = reobservedContextFor(i);
    for (std::size_t j = i + 1; j < e_.size(); ++j) {
      if (isInsideBackdatedIdleInterval(i, j) || isTransparentPostIdleTrackingStart(i, j) ||
          isTransparentRuntimeRestart(i, j) || isTransparentTrackingStart(i, j, result.lastEvidenceAt)) {
        continue;
      }
      const Duration silence = e_[j].observedAt - result.lastEvidenceAt;
      if (context && isReobservationOf(e_[*context], e_[j]) && silence <= max_inferred_) {
        result.reobservations.push_back(j);
        result.lastEvidenceAt = e_[j].observedAt;
        continue;
      }
      if (!result.reobservations.empty() && silence > max_inferred_) {
        j = result.reobservations.back();
        result.reobservations.pop_back();
        result.lastEvidenceAt =
            result.reobservations.empty() ? e_[i].observedAt : e_[result.reobservations.back()].observedAt;
      }
      result.end = j;
      return result;
    }
    return result;
  }

  bool isCollectorStateAfterIdle(std::size_t i) const {
    if (i == 0 || !isCollectorState(i)) return false;
    if (e_[i].payloadJson && !isStartedMarker(i)) return false;
    const RawActivityEvent& before = e_[i - 1];
    return isIdleStart(before) && isWithin(before.observedAt, e_[i].observedAt, kMarkerPairWindow);
  }

  bool previousProjectedSpanIsTrackerInactive() const {
    if (spans_.empty()) return false;
    const RawActivitySpan& last = spans_.back();
    return last.activityKind == RawActivityKind::unknown && last.appNameDisplay &&
           last.appNameDisplay->starts_with(kTrackerNotRunning);
  }

  std::string trackerInactiveLabel(std::size_t s) const {
    const PayloadMarker& marker = markers_[s];
    if (marker.trackingStopped && marker.reason && !marker.reason->empty()) {
      return std::string(kTrackerNotRunning) + ": " + humanizeStopReason(*marker.reason);
    }
    return std::string(kTrackerNotRunning);
  }

  void updateLockState(const RawActivityEvent& e) {
    if (e.authoritativeLockState) {
      locked_ = *e.authoritativeLockState;
      lock_unknown_ = false;
      if (!*e.authoritativeLockState) suspended_ = false;
    } else if (e.lifecycleOrder && e.eventType == Type::collectorStateChanged) {
      lock_unknown_ = true;
    } else if (e.eventType == Type::screenUnlocked) {
      locked_ = lock_unknown_ = suspended_ = false;
    } else if (e.isLocked || e.eventType == Type::screenLocked) {
      locked_ = true;
      lock_unknown_ = false;
    }
  }

  void updateIdle(const RawActivityEvent& e) {
    if (isIdleStart(e)) {
      idle_ = true;
    } else if (e.eventType == Type::idleEnded) {
      idle_ = false;
    } else if (isLockStateClear() && isPassiveOrExplicit(e)) {
      idle_ = false;
    }
  }

  void updateCaptureAvailability(const RawActivityEvent& e) {
    if (isCaptureUnavailableMarker(e)) {
      capture_unavailable_ = true;
      last_foreground_.reset();
    } else if (isPassiveOrExplicit(e) && !isSubjectLess(e)) {
      capture_unavailable_ = false;
    }
  }

  void emitUnavailableSpan(std::size_t i) {
    const RawActivityEvent& start = e_[i];
    bool hasNext = i + 1 < e_.size();
    Instant endAt = hasNext ? e_[i + 1].observedAt : through_;
    if (endAt <= start.observedAt) return;
    RawActivitySpan span;
    span.spanId = spanIdFor(start.eventId, "unavailable");
    span.sourceEventStartId = start.eventId;
    span.sourceEventEndId = hasNext ? e_[i + 1].eventId : start.eventId;
    span.startAt = start.observedAt;
    span.endAt = endAt;
    span.projectionRulesetVersion = std::string(kRawSpanProjectionRulesetVersion);
    span.durationSeconds = wholeSeconds(endAt - start.observedAt);
    span.activityKind = RawActivityKind::unknown;
    span.suggestionPolicy = SuggestionPolicy::neverSuggest;
    span.redactionPolicyApplied = RedactionPolicyApplied::none;
    span.supportingEvidenceTypes.insert(std::string(kExplicitTimeExclusionMarker));
    span.confidenceScore = 1.0;
    spans_.push_back(std::move(span));
  }

  void step(std::size_t i) {
    if (superseded_[i]) return;
    const RawActivityEvent& e = e_[i];
    if (e.eventType == Type::systemResumed) suspended_ = false;
    if (e.eventType == Type::systemSuspended) suspended_ = true;
    updateLockState(e);
    updateIdle(e);
    updateCaptureAvailability(e);
    if (reobserved_[i]) return;
    if (capture_unavailable_) {
      emitUnavailableSpan(i);
      return;
    }

    const ProjectedEnd projected = projectedEndFor(i);
    const std::optional<std::size_t> end = projected.end;
    Instant endAt = end ? e_[*end].observedAt : through_;
    if (endAt <= e.observedAt) {
      if (isLockStateClear() && !idle_ && activityKindFor(e) == RawActivityKind::foreground) last_foreground_ = i;
      return;
    }
    Duration delta = endAt - e.observedAt;
    // Without evidence for longer than the longest inferred foreground, the
    // span's time is not known to be work.
    Duration silence = endAt - projected.lastEvidenceAt;
    bool collectorState = isCollectorState(i);
    bool afterIdleStart = i > 0 && isTransparentPostIdleTrackingStart(i - 1, i);
    bool trackerStopped = collectorState && isStoppedMarker(i) && end;
    bool stoppedByUser = isUserStopped(i);
    bool sameRunAfterIdle = collectorState && end && delta > max_inferred_ && isCollectorStateAfterIdle(i) &&
                            isSameRuntimeStateRun(e, e_[*end]);
    bool otherRunAfterIdle = collectorState && end && delta >= inactive_gap_ && isCollectorStateAfterIdle(i) &&
                             !isSameRuntimeStateRun(e, e_[*end]);
    bool restartAfterInactive = collectorState && isStartedMarker(i) && end &&
                                previousProjectedSpanIsTrackerInactive() &&
                                activityKindFor(e_[*end]) == RawActivityKind::foreground;
    // Markers give spans only for a long or user-initiated stop, a restart
    // after idle, or a restart after a tracker-inactive span.
    bool shortOrOrdinaryStop = !trackerStopped || (delta < inactive_gap_ && !stoppedByUser);
    if (afterIdleStart ||
        (collectorState && !sameRunAfterIdle && !otherRunAfterIdle && !restartAfterInactive && shortOrOrdinaryStop)) {
      return;
    }

    // The idle event gives the context of a long same-run silence after it; a
    // wake-up without subject continues the work before it.
    std::size_t n = sameRunAfterIdle ? i - 1 : i;
    if (!sameRunAfterIdle && isWakeEvent(e) && isSubjectLess(e) && last_foreground_ &&
        e_[*last_foreground_].bootSessionId == e.bootSessionId) {
      n = *last_foreground_;
    }
    const RawActivityEvent& context = e_[n];
    RawActivityKind contextKind = activityKindFor(context);
    bool contextUnknown = isWakeEvent(e) && isSubjectLess(e) && isSubjectLess(context);
    bool silenceClosedByRestart = end && silence > max_inferred_ && contextKind == RawActivityKind::foreground &&
                                  !isStoppedMarker(*end) && isSubjectLessStartedMarker(*end);
    bool trackerInactive = trackerStopped || otherRunAfterIdle || restartAfterInactive || silenceClosedByRestart;
    bool captureGap = isLockStateClear() && !idle_ && !trackerInactive && end && silence > max_inferred_ &&
                      contextKind == RawActivityKind::foreground && !isStoppedMarker(*end);

    RawActivityKind kind = suspended_                        ? RawActivityKind::system
                           : locked_                         ? RawActivityKind::locked
                           : idle_                           ? RawActivityKind::idle
                           : (lock_unknown_ || contextUnknown) ? RawActivityKind::unknown
                                                             : contextKind;
    bool labelled = trackerInactive || captureGap;
    bool suppressed = locked_ || lock_unknown_ || suspended_ || idle_;

    RawActivitySpan span;
    span.spanId = end ? spanIdFor(e.eventId, e_[*end].eventId) : spanIdFor(e.eventId, "open");
    span.sourceEventStartId = e.eventId;
    span.sourceEventEndId = end ? e_[*end].eventId : e.eventId;
    span.startAt = e.observedAt;
    span.endAt = endAt;
    span.projectionRulesetVersion = std::string(kRawSpanProjectionRulesetVersion);
    span.durationSeconds = wholeSeconds(delta);
    if (!labelled && !suppressed) {
      span.appId = context.subjectAppId;
      span.appNameDisplay = context.subjectAppNameRaw;
      span.windowTitleLocal = context.subjectWindowTitleRaw;
      span.urlLocal = context.subjectUrlRaw;
      span.workspaceId = context.workspaceIdRaw;
    }
    if (trackerInactive) {
      span.appNameDisplay = trackerInactiveLabel(i);
    } else if (captureGap) {
      span.appNameDisplay = std::string("Capture gap");
    }
    span.activityKind = labelled ? RawActivityKind::unknown : kind;
    span.redactionPolicyApplied = context.redactionPolicyApplied;
    if (labelled) {
      span.suggestionPolicy = SuggestionPolicy::neverSuggest;
      span.matchedPrivacyActions = {PrivacyRuleAction::neverShowInSuggestions};
      span.confidenceScore = 0.2;
    } else {
      span.suggestionPolicy = context.suggestionPolicy;
      span.matchedPrivacyActions = context.matchedPrivacyActions;
      span.normalizedSubjectFingerprint = context.normalizedSubjectFingerprint;
      if (context.subjectUrlRaw) {
        span.supportingEvidenceTypes.insert("browser");
      } else if (context.subjectAppId || context.subjectAppNameRaw) {
        span.supportingEvidenceTypes.insert("app");
      }
      span.confidenceScore = confidenceScoreFor(context);
    }
    spans_.push_back(std::move(span));
    for (std::size_t j : projected.reobservations) reobserved_[j] = true;

    if (isLockStateClear() && !idle_ && contextKind == RawActivityKind::foreground) last_foreground_ = n;
  }

  const std::vector<RawActivityEvent>& e_;
  Instant through_;
  Duration max_inferred_;
  Duration inactive_gap_;
  std::vector<PayloadMarker> markers_;
  std::vector<bool> superseded_;
  std::vector<bool> reobserved_;
  std::vector<RawActivitySpan> spans_;

  bool locked_ = false;
  bool lock_unknown_ = false;
  bool suspended_ = false;
  bool idle_ = false;
  bool capture_unavailable_ = false;
  std::optional<std::size_t> last_foreground_;
};

void requireWholeSecondsWithin(Duration value, Duration low, Duration high, const char* name) {
  if (value % seconds(1) != Duration::zero() || value < low || value > high) {
    throw ArgumentError(name, "duration is outside the supported inclusive bounds (microseconds)",
                        std::to_string(value.count()));
  }
}

}  // namespace

RawSpanProjector::RawSpanProjector(Duration maxInferredForegroundDuration, Duration trackerInactiveGapThreshold)
    : max_inferred_foreground_(maxInferredForegroundDuration), tracker_inactive_gap_(trackerInactiveGapThreshold) {
  requireWholeSecondsWithin(max_inferred_foreground_, seconds(60), seconds(86400), "maxInferredForegroundDuration");
  requireWholeSecondsWithin(tracker_inactive_gap_, seconds(60), max_inferred_foreground_,
                            "trackerInactiveGapThreshold");
}

ImpliedUnlockProjectionResult RawSpanProjector::projectWithImpliedUnlock(std::vector<RawActivityEvent> events,
                                                                         Instant projectedThrough) const {
  std::vector<RawActivityEvent> ordered = reconcileAuthoritativeLifecycle(std::move(events));

  auto reconcileStarted = std::chrono::steady_clock::now();
  ImpliedUnlockReconciliation reconciliation = reconcileImpliedUnlock(ordered);
  reconciliation.diagnostics.elapsed = std::chrono::duration_cast<std::chrono::microseconds>(
      std::chrono::steady_clock::now() - reconcileStarted);

  ImpliedUnlockProjectionResult result;
  result.spans = SpanWalk(ordered, projectedThrough, max_inferred_foreground_, tracker_inactive_gap_).run();
  for (const ImpliedUnlockRecord& record : reconciliation.records) {
    result.incidents.push_back(ImpliedUnlockIncident::forRecord(record));
  }
  result.impliedUnlockRecords = std::move(reconciliation.records);
  result.diagnostics = std::move(reconciliation.diagnostics);
  return result;
}

}  // namespace qv::tracking
