// Small builders of spans, sessions and drafts for the engine's tests: times
// are minutes (and seconds) after 2026-01-01T00:00:00Z.
#pragma once

#include <string>
#include <vector>

#include "tracking_contracts/projection_records.h"
#include "tracking_storage/review_activity_curation_record.h"

namespace qv::autotracking::review_test {

inline Instant at(int minutes, int seconds = 0) {
  return Instant::fromSeconds(1767225600 + minutes * 60 + seconds);
}

// A foreground span of one app, its fingerprint "app:<app>".
inline tracking::RawActivitySpan workSpan(const std::string& id, const std::string& event, Instant start, Instant end,
                                          const std::string& app) {
  tracking::RawActivitySpan s;
  s.spanId = id;
  s.sourceEventStartId = event;
  s.sourceEventEndId = event + "-end";
  s.startAt = start;
  s.endAt = end;
  s.projectionRulesetVersion = "raw_span_projection.v26";
  s.durationSeconds = (end - start).count() / 1'000'000;
  s.appId = app;
  s.appNameDisplay = app;
  s.windowTitleLocal = app + " window";
  s.activityKind = tracking::RawActivityKind::foreground;
  s.normalizedSubjectFingerprint = "app:" + app;
  s.confidenceScore = 0.9;
  return s;
}

inline tracking::ReviewActivityCurationRecord curation(const std::string& id, const std::string& operation,
                                                       const std::string& event, Instant from, Instant to,
                                                       Instant created) {
  tracking::ReviewActivityCurationRecord r;
  r.correctionId = id;
  r.sessionId = "session";
  r.constituentId = "constituent";
  r.operation = operation;
  r.sourceEventIds = {event};
  r.selectionStartAt = from;
  r.selectionEndAt = to;
  r.createdAt = created;
  return r;
}

}  // namespace qv::autotracking::review_test
