// Builders of raw events and spans for the projection tests: times are
// seconds after one fixed instant, one collector and one boot session unless
// a test says otherwise.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "tracking_contracts/raw_activity_event.h"
#include "tracking_contracts/raw_activity_span.h"

namespace qv::tracking::test {

inline constexpr Instant kT0 = Instant::fromSeconds(1'767'258'000);  // 2026-01-01T09:00:00Z

inline Instant at(std::int64_t seconds) { return kT0 + std::chrono::seconds(seconds); }

inline RawActivityEvent rawEvent(std::string id, std::int64_t seconds, CollectorEventType type) {
  RawActivityEvent e;
  e.eventId = std::move(id);
  e.collectorKey = "linux.x11";
  e.collectorSequence = seconds;
  e.bootSessionId = "boot-1";
  e.observedAt = at(seconds);
  e.recordedAt = e.observedAt;
  e.normalizationRulesetVersion = "normalization.v2";
  e.eventType = type;
  return e;
}

// A focus change to an application with a title and a fingerprint.
inline RawActivityEvent focusOn(std::string id, std::int64_t seconds, const std::string& app) {
  RawActivityEvent e = rawEvent(std::move(id), seconds, CollectorEventType::focusChanged);
  e.subjectAppId = app;
  e.subjectAppNameRaw = app;
  e.subjectWindowTitleRaw = app + " window";
  e.normalizedSubjectFingerprint = "app:" + app;
  return e;
}

inline RawActivityEvent stateMarker(std::string id, std::int64_t seconds, std::optional<std::string> payload) {
  RawActivityEvent e = rawEvent(std::move(id), seconds, CollectorEventType::collectorStateChanged);
  e.payloadJson = std::move(payload);
  return e;
}

inline RawActivitySpan spanOf(std::string id, std::int64_t from, std::int64_t to, RawActivityKind kind,
                              std::optional<std::string> key) {
  RawActivitySpan s;
  s.spanId = "raw_span_projection.v26:" + id + ":" + id + "-end";
  s.sourceEventStartId = std::move(id);
  s.sourceEventEndId = s.sourceEventStartId + "-end";
  s.startAt = at(from);
  s.endAt = at(to);
  s.projectionRulesetVersion = "raw_span_projection.v26";
  s.durationSeconds = to - from;
  s.activityKind = kind;
  if (key) {
    s.appId = *key;
    s.appNameDisplay = *key;
    s.normalizedSubjectFingerprint = "app:" + *key;
    s.supportingEvidenceTypes.insert("app");
  }
  s.confidenceScore = 0.8;
  return s;
}

inline RawActivitySpan workSpan(std::string id, std::int64_t from, std::int64_t to, const std::string& app) {
  return spanOf(std::move(id), from, to, RawActivityKind::foreground, app);
}

}  // namespace qv::tracking::test
