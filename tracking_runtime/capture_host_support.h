// What every desktop capture host does the same way around its capture
// writer: an error's text for a health reason, the timer its restarts wait
// on, asking whether tracking is enabled, and the probe it makes itself.
#pragma once

#include <exception>
#include <functional>
#include <optional>
#include <string>

#include "base/async/task.h"
#include "base/time/instant.h"
#include "tracking_contracts/capture_runtime_status.h"

namespace qv::tracking {

// The exception's what(), or "unknown error" for anything else thrown.
std::string captureErrorText(std::exception_ptr error);

// Waits `delay` on the loop's timer: the default delay of a host's restarts.
Task<void> captureTimerDelay(Duration delay);

// Whether the profile explicitly enabled tracking; a missing or throwing
// check counts as not enabled.
bool explicitlyEnabled(const std::function<bool()>& isExplicitlyEnabled);

// A probe the host makes itself, not copied from its writer: mode appOnly,
// every counter 0, no lease held.
CaptureRuntimeHealthProbe hostHealthProbe(CaptureAgentHealthState state, std::optional<std::string> reason,
                                          Instant at, std::optional<CaptureRuntimeHelperStatus> helper);

}  // namespace qv::tracking
