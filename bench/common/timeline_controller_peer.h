#pragma once

#include <utility>
#include <vector>

#include "quillvane/screens/tracker/timeline/production_day_timeline_controller.h"

namespace qv {

// Lays a day's spans into the controller as a load would leave them.
struct ProductionDayTimelineControllerTestPeer {
  static void setLoadedSpans(ProductionDayTimelineController& c, std::vector<ProductionTimelineSpan> spans) {
    c.setLoadedSpans(std::move(spans));
    c.status_ = ProductionTimelineStatus::ready;
  }
};

}  // namespace qv
