// The KDE trace: diagnostic lines on standard error, written only when
// QUILLVANE_KDE_HELPER_TRACE is "1", so a user can follow lifecycle
// deliveries without a debugger.
#pragma once

#include <string>
#include <string_view>

#include "tracking_contracts/collector_event.h"

namespace qv::tracking {

void writeKdeTrace(std::string_view line);

// "quillvane_kde_runtime: {"event":...,"stage":...}" for a lifecycle delivery
// of `eventType` at `stage` ("journalAppend", "acknowledgement").
std::string kdeLifecycleTraceLine(CollectorEventType eventType, std::string_view stage);

}  // namespace qv::tracking
