// Test support: a capture host that publishes what a test tells it to, for
// the facade, the runtime and the desktop families whose hosts this build
// lacks; and a configuration that records every diagnostic.
#pragma once

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "quillvane_autotracking/quillvane_autotracking.h"

namespace qv::autotracking::standin {

class StandInCaptureHost final : public tracking::ObservableCaptureRuntimeHost {
 public:
  Task<void> start() override {
    ++starts;
    if (startFailure) throw std::runtime_error(*startFailure);
    announce(onStart);
    co_return;
  }
  Task<void> stop() override {
    ++stops;
    if (stopFailure) throw std::runtime_error(*stopFailure);
    announce(stateProbe(tracking::CaptureAgentHealthState::stopped));
    co_return;
  }
  Task<tracking::CapturePolicyApplicationOutcome> applyPolicy() override {
    ++policyApplications;
    policyOutcomes().add(outcome);
    co_return outcome;
  }
  Task<void> gracefulShutdown() override {
    ++gracefulShutdowns;
    announce(stateProbe(tracking::CaptureAgentHealthState::stopped));
    co_return;
  }
  Task<void> dispose() override {
    ++disposals;
    co_return;
  }
  Task<tracking::CaptureRuntimeHealthProbe> healthProbe() override { co_return current; }
  EventStream<tracking::CaptureRuntimeHealthProbe>& healthChanges() override { return health; }
  EventStream<tracking::CapturePolicyApplicationOutcome>& policyOutcomes() override { return outcomes; }
  tracking::CaptureCapabilities currentCapabilities() const override { return capabilities; }
  std::optional<tracking::CaptureRuntimeHelperStatus> helperStatus() const override { return helper; }

  // Makes `probe` the current one and publishes it.
  void announce(const tracking::CaptureRuntimeHealthProbe& probe) {
    current = probe;
    health.add(probe);
  }

  static tracking::CaptureRuntimeHealthProbe stateProbe(tracking::CaptureAgentHealthState state,
                                                        std::optional<std::string> reason = std::nullopt,
                                                        std::int64_t observed = 0) {
    tracking::CaptureRuntimeHealthProbe probe;
    probe.state = state;
    probe.failureReason = std::move(reason);
    probe.observed = observed;
    return probe;
  }

  tracking::CaptureRuntimeHealthProbe onStart = stateProbe(tracking::CaptureAgentHealthState::healthy);
  tracking::CaptureRuntimeHealthProbe current = stateProbe(tracking::CaptureAgentHealthState::stopped);
  tracking::CapturePolicyApplicationOutcome outcome{tracking::CapturePolicyApplicationState::applied};
  tracking::CaptureCapabilities capabilities{};
  std::optional<tracking::CaptureRuntimeHelperStatus> helper;
  std::optional<std::string> startFailure;
  std::optional<std::string> stopFailure;
  int starts = 0;
  int stops = 0;
  int gracefulShutdowns = 0;
  int policyApplications = 0;
  int disposals = 0;

 private:
  EventStream<tracking::CaptureRuntimeHealthProbe> health;
  EventStream<tracking::CapturePolicyApplicationOutcome> outcomes;
};

// A host factory over one stand-in host, counting how often it is asked.
struct StandInHostFactory {
  std::shared_ptr<StandInCaptureHost> host = std::make_shared<StandInCaptureHost>();
  std::string integrationState = "notRequired";
  std::shared_ptr<int> builds = std::make_shared<int>(0);

  QuillvaneAutotrackingHostFactory factory() {
    return [host = host, builds = builds, state = integrationState](const QuillvaneAutotrackingAppOnlyConfiguration&) {
      ++*builds;
      QuillvaneAutotrackingCaptureHost made;
      made.host = host;
      made.integrationStateName = [state] { return state; };
      return made;
    };
  }
};

// "name field=value ..." of each diagnostic, levels apart.
struct RecordedDiagnostics {
  std::shared_ptr<std::vector<QuillvaneAutotrackingDiagnosticEvent>> events =
      std::make_shared<std::vector<QuillvaneAutotrackingDiagnosticEvent>>();

  std::function<void(const QuillvaneAutotrackingDiagnosticEvent&)> sink() const {
    return [events = events](const QuillvaneAutotrackingDiagnosticEvent& event) { events->push_back(event); };
  }
  static std::string lineOf(const QuillvaneAutotrackingDiagnosticEvent& event) {
    std::string line = event.name;
    for (const auto& [key, value] : event.fields) line += " " + key + "=" + QuillvaneAutotrackingDiagnosticEvent::textOf(value);
    return line;
  }
  // The lines of the events at `level`, in order.
  std::vector<std::string> lines(QuillvaneAutotrackingDiagnosticLevel level) const {
    std::vector<std::string> found;
    for (const auto& event : *events) {
      if (event.level == level) found.push_back(lineOf(event));
    }
    return found;
  }
  std::vector<std::string> named(std::string_view name) const {
    std::vector<std::string> found;
    for (const auto& event : *events) {
      if (event.name == name) found.push_back(lineOf(event));
    }
    return found;
  }
};

}  // namespace qv::autotracking::standin
