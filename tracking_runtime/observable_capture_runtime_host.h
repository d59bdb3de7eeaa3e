// What the desktop hosts and the engine use of a capture runtime host: its
// lifecycle, policy application, and the health probes and policy outcomes
// it publishes.
#pragma once

#include <optional>

#include "base/async/stream.h"
#include "base/async/task.h"
#include "tracking_contracts/capture_runtime_status.h"
#include "tracking_contracts/collector_metadata.h"

namespace qv::tracking {

class ObservableCaptureRuntimeHost {
 public:
  virtual ~ObservableCaptureRuntimeHost() = default;

  virtual Task<void> start() = 0;
  virtual Task<void> stop() = 0;
  virtual Task<CapturePolicyApplicationOutcome> applyPolicy() = 0;
  virtual Task<void> gracefulShutdown() = 0;
  virtual Task<void> dispose() = 0;
  virtual Task<CaptureRuntimeHealthProbe> healthProbe() = 0;
  // Each listener sees only what is published after it listens.
  virtual EventStream<CaptureRuntimeHealthProbe>& healthChanges() = 0;
  virtual EventStream<CapturePolicyApplicationOutcome>& policyOutcomes() = 0;
  virtual CaptureCapabilities currentCapabilities() const = 0;
  virtual std::optional<CaptureRuntimeHelperStatus> helperStatus() const = 0;
};

}  // namespace qv::tracking
