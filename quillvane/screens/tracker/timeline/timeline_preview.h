// The words of the pending previews on the strip: what a create, merge,
// split or boundary change would give, read out as a live region while the
// dashed blocks show it.
#pragma once

#include <cstddef>
#include <string>

#include "quillvane/screens/tracker/timeline/production_day_timeline_controller.h"

namespace qv {

// "Pending split result 2 of 3, 09:00 to 09:30, not yet saved" and the like.
std::string timelinePendingPreviewLabel(const ProductionTimelinePendingPreview& preview, std::size_t index);

}  // namespace qv
