#include "tracking_pipeline/projection/correction_overlay.h"

#include <algorithm>
#include <optional>

#include "base/text/utf16_order.h"

namespace qv::tracking {
namespace {

bool matches(const CorrectionTarget& target, const RawActivitySpan& span) {
  if (!target.sourceEventStartIds.empty() && !target.sourceEventStartIds.contains(span.sourceEventStartId)) {
    return false;
  }
  if (target.contextKeyEquals && span.normalizedSubjectFingerprint != target.contextKeyEquals) return false;
  if (target.appIdEquals && span.appId != target.appIdEquals) return false;
  if (target.from && span.startAt < *target.from) return false;
  if (target.to && !(span.startAt < *target.to)) return false;
  return true;
}

// Membership tests on the sets are linear; the id sets stay small (one
// correction names a handful of start events).
void moveId(TextSet& from, TextSet& to, const std::string& id) {
  if (from.contains(id)) {
    TextSet kept;
    for (const std::string& member : from) {
      if (member != id) kept.insert(member);
    }
    from = std::move(kept);
  }
  to.insert(id);
}

}  // namespace

std::vector<RawActivitySpan> CorrectionOverlay::apply(std::vector<RawActivitySpan> spans,
                                                      const std::vector<CorrectionRecord>& corrections) {
  std::vector<const CorrectionRecord*> assignments;
  for (const CorrectionRecord& correction : corrections) {
    if (correction.status == CorrectionStatus::active && !correction.target.isEmpty()) {
      assignments.push_back(&correction);
    }
  }
  std::stable_sort(assignments.begin(), assignments.end(), [](const CorrectionRecord* a, const CorrectionRecord* b) {
    if (a->createdAt != b->createdAt) return a->createdAt < b->createdAt;
    return compareUtf16(a->correctionId, b->correctionId) < 0;
  });
  std::erase_if(assignments, [](const CorrectionRecord* c) { return c->type != CorrectionType::assignWorkObject; });
  if (assignments.empty()) return spans;

  for (RawActivitySpan& span : spans) {
    const std::string* workObject = nullptr;
    for (const CorrectionRecord* correction : assignments) {
      if (matches(correction->target, span)) workObject = &correction->workObject;
    }
    if (workObject) span.normalizedSubjectFingerprint = *workObject;
  }
  return spans;
}

SessionBoundaryOverrides SessionBoundaryOverrides::fromCorrections(const std::vector<CorrectionRecord>& corrections) {
  SessionBoundaryOverrides overrides;
  for (const CorrectionRecord& correction : corrections) {
    if (correction.status != CorrectionStatus::active) continue;
    for (const std::string& id : correction.target.sourceEventStartIds) {
      if (correction.type == CorrectionType::merge) {
        moveId(overrides.splitStartEventIds, overrides.mergeStartEventIds, id);
      } else if (correction.type == CorrectionType::split) {
        moveId(overrides.mergeStartEventIds, overrides.splitStartEventIds, id);
      }
    }
  }
  return overrides;
}

}  // namespace qv::tracking
