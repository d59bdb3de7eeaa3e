#include "tracking_runtime/capture_host_support.h"

#include <utility>

#include "base/async/sleep.h"

namespace qv::tracking {

std::string captureErrorText(std::exception_ptr error) {
  try {
    std::rethrow_exception(std::move(error));
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

Task<void> captureTimerDelay(Duration delay) {
  Task<void> sleeping = sleepFor(delay);
  co_await std::move(sleeping);
}

bool explicitlyEnabled(const std::function<bool()>& isExplicitlyEnabled) {
  try {
    return isExplicitlyEnabled && isExplicitlyEnabled();
  } catch (...) {
    return false;
  }
}

CaptureRuntimeHealthProbe hostHealthProbe(CaptureAgentHealthState state, std::optional<std::string> reason,
                                          Instant at, std::optional<CaptureRuntimeHelperStatus> helper) {
  CaptureRuntimeHealthProbe probe;
  probe.mode = CaptureRuntimeMode::appOnly;
  probe.state = state;
  probe.failureReason = std::move(reason);
  probe.at = at;
  probe.helper = std::move(helper);
  return probe;
}

}  // namespace qv::tracking
