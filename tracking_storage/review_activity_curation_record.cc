#include "tracking_storage/review_activity_curation_record.h"

namespace qv::tracking {

bool isSameCuration(const ReviewActivityCurationRecord& a, const ReviewActivityCurationRecord& b) {
  return a.sessionId == b.sessionId && a.constituentId == b.constituentId && a.operation == b.operation &&
         a.sourceEventIds == b.sourceEventIds && a.destinationEventIds == b.destinationEventIds &&
         a.selectionStartAt == b.selectionStartAt && a.selectionEndAt == b.selectionEndAt &&
         a.destinationIdentity == b.destinationIdentity;
}

}  // namespace qv::tracking
