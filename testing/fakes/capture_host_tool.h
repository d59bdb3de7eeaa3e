// What the capture host tools share: a scripted policy with active-window
// screenshots, and the run that prints every published health probe.
#pragma once

#include <chrono>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string_view>
#include <utility>

#include "base/async/sleep.h"
#include "base/async/task.h"
#include "testing/fakes/scripted_capture_source.h"
#include "tracking_contracts/capture_health_state.h"
#include "tracking_contracts/capture_runtime_status.h"
#include "tracking_contracts/enum_names.h"

namespace qv::test {

inline auto screenshotCapturePolicy(std::filesystem::path storage) {
  return [storage = std::move(storage)](Instant generatedAt, Instant expiresAt) {
    tracking::CaptureAgentPolicySnapshot snapshot = scriptedCapturePolicy(storage, generatedAt, expiresAt);
    snapshot.screenshotEnabled = true;
    snapshot.screenshotMode = tracking::ScreenshotMode::activeWindow;
    return snapshot;
  };
}

// Starts the host, lets it capture for `seconds`, stops it and prints one
// line per published probe (its state, the integration state, the failure
// reason when there is one), then "final <state> <integration>". 0 when the
// host ended stopped, else 1.
template <class Host>
Task<int> runCaptureHostTool(std::shared_ptr<Host> host, int seconds) {
  std::weak_ptr<Host> weak = host;
  Subscription printing = host->healthChanges().listen([weak](const tracking::CaptureRuntimeHealthProbe& probe) {
    auto alive = weak.lock();
    std::cout << tracking::enumName(probe.state) << " "
              << (alive ? tracking::enumName(alive->integrationState()) : std::string_view("disposed"));
    if (probe.failureReason) std::cout << " " << *probe.failureReason;
    std::cout << std::endl;
  });
  Task<void> starting = host->start();
  co_await std::move(starting);
  Task<void> capturing = sleepFor(std::chrono::seconds(seconds));
  co_await std::move(capturing);
  Task<void> stopping = host->stop();
  co_await std::move(stopping);
  Task<tracking::CaptureRuntimeHealthProbe> probing = host->healthProbe();
  const tracking::CaptureRuntimeHealthProbe last = co_await std::move(probing);
  std::cout << "final " << tracking::enumName(last.state) << " " << tracking::enumName(host->integrationState())
            << std::endl;
  printing.cancel();
  Task<void> disposing = host->dispose();
  co_await std::move(disposing);
  co_return last.state == tracking::CaptureAgentHealthState::stopped ? 0 : 1;
}

}  // namespace qv::test
