// The day view as display tests show it over a controller of their own.
#pragma once

#include <memory>
#include <utility>

#include "base/async/task.h"
#include "quillvane/screens/tracker/timeline/timeline_view.h"

namespace qv::timeline_test {

// An entry editor of its own and a refresh that does nothing.
inline std::unique_ptr<ProductionDayTimelineView> dayViewOver(
    std::shared_ptr<ProductionDayTimelineController> controller) {
  ProductionDayTimelineView::Inputs inputs;
  inputs.controller = std::move(controller);
  inputs.entryEditor = std::make_shared<ProductionTimelineEntryEditorController>();
  inputs.refresh = []() -> Task<void> { co_return; };
  return std::make_unique<ProductionDayTimelineView>(std::move(inputs));
}

}  // namespace qv::timeline_test
