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
#include "quillvane_autotracking/quillvane_autotracking_preset_configuration.h"
#include "quillvane_autotracking/review_journal.h"
#include "tracking_contracts/screenshot_cache_key.h"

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

// A configuration over the review stores in `directory` (as the review
// tools lay them out), the screenshot cache beside them, no privacy rules,
// the balanced preset and a clock standing at `now`.
inline QuillvaneAutotrackingAppOnlyConfiguration reviewConfiguration(const std::filesystem::path& directory,
                                                                     const ReviewStorageFiles& files, Instant now) {
  QuillvaneAutotrackingAppOnlyConfiguration configuration;
  configuration.storageDirectory = directory;
  configuration.policySnapshotFile = directory / "capture-policy.json";
  configuration.isExplicitlyEnabled = [] { return true; };
  configuration.buildPolicySnapshot = [](Instant generatedAt, Instant expiresAt) {
    tracking::CaptureAgentPolicySnapshot snapshot;
    snapshot.generatedAt = generatedAt;
    snapshot.expiresAt = expiresAt;
    return snapshot;
  };
  configuration.projectionFile = files.projection;
  configuration.correctionsFile = files.corrections;
  configuration.rawJournalFile = files.rawEventJournal;
  configuration.screenshotIndexFile = directory / "screenshots" / "index.sqlite";
  configuration.screenshotDirectory = directory / "screenshots";
  configuration.tuning =
      QuillvaneAutotrackingPresetConfiguration::defaults().tuningFor(QuillvaneAutotrackingReviewPresetId::balanced);
  configuration.clock = [now] { return now; };
  return configuration;
}

// A captured frame of an event with the whole provenance reconciliation
// asks for, taken one second after the observation.
inline tracking::ScreenshotReference capturedFrame(const std::string& eventId, std::int64_t sequence, Instant observedAt,
                                                   const std::string& collector = "linux.x11",
                                                   std::int64_t width = 640, std::int64_t height = 400) {
  tracking::ScreenshotReference reference;
  reference.cacheKey = tracking::screenshotCacheKeyForEvent("boot-1", collector, sequence, eventId);
  reference.capturedAt = observedAt + std::chrono::seconds(1);
  reference.windowUuid = "window-1";
  reference.eventId = eventId;
  reference.collectorKey = collector;
  reference.collectorSequence = sequence;
  reference.bootSessionId = "boot-1";
  reference.observedAt = observedAt;
  reference.width = width;
  reference.height = height;
  return reference;
}

}  // namespace qv::autotracking::standin
