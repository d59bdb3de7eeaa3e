#include "quillvane/screens/tracker/tracker_timeline_side.h"

namespace qv {

std::unique_ptr<TrackerTimelineSide> buildProductionTimelineSide(const TrackerServices&) {
  throw TimelineUnavailableError();
}

}  // namespace qv
