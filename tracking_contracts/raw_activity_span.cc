#include "tracking_contracts/raw_activity_span.h"

namespace qv::tracking {

RawActivitySpan RawActivitySpan::copyWith(const RawActivitySpanChanges& changes) const {
  RawActivitySpan copy = *this;
  if (changes.spanId) copy.spanId = *changes.spanId;
  if (changes.startAt) copy.startAt = *changes.startAt;
  if (changes.endAt) copy.endAt = *changes.endAt;
  if (changes.durationSeconds) copy.durationSeconds = *changes.durationSeconds;
  if (changes.normalizedSubjectFingerprint) copy.normalizedSubjectFingerprint = changes.normalizedSubjectFingerprint;
  return copy;
}

bool isExplicitTimeExclusionSpan(const RawActivitySpan& span) {
  return span.supportingEvidenceTypes.contains(std::string(kExplicitTimeExclusionMarker));
}

}  // namespace qv::tracking
