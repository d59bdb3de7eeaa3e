// capture_sim: runs the in-app capture writer over a scripted day on virtual
// time and prints each change of its health.
//
//   capture_sim --dir DIR --script DAY.jsonl [--suspend SECONDS]
//
// DIR is the autotracking directory (journal in DIR/raw/events.sqlite, the
// policy in DIR/capture-policy.json, the lease in DIR/capture-writer.lease).
// Each envelope of the script (one per line) is delivered when virtual time
// reaches its observedAt. With --suspend the machine sleeps for SECONDS
// after the last envelope, and capture then runs until the next heartbeat
// noticed. Capture is stopped at the end. Exit status 0 when the writer ran
// to the end and stopped; 1 when its run ended on its own degraded or
// blocked (the reason is printed), when it did not end stopped, or when the
// script cannot be read; 2 on usage errors.
#include <algorithm>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/async/run.h"
#include "base/async/sleep.h"
#include "base/async/virtual_scheduler.h"
#include "testing/fakes/scripted_capture_source.h"
#include "tracking_runtime/app_only_capture_runtime_host.h"

namespace {

using namespace qv::tracking;

int usage() {
  std::cerr << "usage: capture_sim --dir DIR --script DAY.jsonl [--suspend SECONDS]\n";
  return 2;
}

std::string describe(const CaptureRuntimeHealthProbe& probe) {
  std::string line = instantText(probe.at) + " " + std::string(enumName(probe.state));
  if (probe.failureReason) line += " " + *probe.failureReason;
  return line;
}

// The probe of a run that ended by itself before the stop, when it ended
// degraded or blocked.
qv::Task<std::optional<CaptureRuntimeHealthProbe>> simulate(AppOnlyCaptureRuntimeHost& host,
                                                            qv::test::ScriptedCaptureSource& source,
                                                            const std::vector<CollectorEventEnvelope>& script,
                                                            qv::VirtualClock& clock,
                                                            std::optional<int> suspendSeconds) {
  co_await host.start();
  for (const CollectorEventEnvelope& envelope : script) {
    co_await qv::sleepUntil(envelope.observedAt - clock.offset());
    source.emit(envelope);
  }
  co_await qv::sleepFor(std::chrono::seconds(1));
  if (suspendSeconds) {
    clock.shift(std::chrono::seconds(*suspendSeconds));
    co_await qv::sleepFor(AppOnlyCaptureRuntimeHost::kHeartbeatInterval + std::chrono::seconds(1));
  }
  std::optional<CaptureRuntimeHealthProbe> ended;
  CaptureRuntimeHealthProbe last = co_await host.healthProbe();
  if (!host.runLoopActive() && (last.state == CaptureAgentHealthState::degraded ||
                                last.state == CaptureAgentHealthState::blocked)) {
    ended = last;
  }
  co_await host.stop();
  co_await host.dispose();
  co_return ended;
}

}  // namespace

int main(int argc, char** argv) {
  std::optional<std::filesystem::path> dir;
  std::optional<std::string> scriptFile;
  std::optional<int> suspendSeconds;
  for (int i = 1; i < argc; ++i) {
    const std::string_view argument = argv[i];
    if (i + 1 >= argc) return usage();
    const std::string value = argv[++i];
    if (argument == "--dir") {
      dir = std::filesystem::absolute(value);
    } else if (argument == "--script") {
      scriptFile = value;
    } else if (argument == "--suspend") {
      try {
        suspendSeconds = std::stoi(value);
      } catch (const std::exception&) {
        return usage();
      }
      if (*suspendSeconds < 0) return usage();
    } else {
      return usage();
    }
  }
  if (!dir || !scriptFile) return usage();

  std::ifstream input(*scriptFile);
  if (!input) {
    std::cerr << "capture_sim: cannot open " << *scriptFile << "\n";
    return 1;
  }
  std::vector<CollectorEventEnvelope> script;
  try {
    script = qv::test::ScriptedCaptureSource::parseScript(input);
  } catch (const std::exception& error) {
    std::cerr << "capture_sim: " << error.what() << "\n";
    return 1;
  }
  if (script.empty()) {
    std::cerr << "capture_sim: the script has no envelopes\n";
    return 1;
  }
  std::stable_sort(script.begin(), script.end(),
                   [](const auto& a, const auto& b) { return a.observedAt < b.observedAt; });

  qv::VirtualScheduler scheduler(script.front().observedAt - std::chrono::seconds(1));
  qv::test::ScriptedCaptureSource source;
  AppOnlyCaptureRuntimeHostOptions options;
  options.captureEnabled = [] { return true; };
  options.metadata.identity.collectorKey = script.front().collectorKey;
  options.metadata.capabilities.supportsFocusTracking = true;
  options.metadata.capabilities.supportsWindowTitleTracking = true;
  options.ownerId = "quillvane-autotracking-capture-sim";
  options.eventSourceFactory = source.factory();
  const std::filesystem::path root = *dir;
  options.policySnapshotFactory = [root](qv::Instant generatedAt, qv::Instant expiresAt) {
    return qv::test::scriptedCapturePolicy(root, generatedAt, expiresAt);
  };
  options.policySnapshotFile = root / "capture-policy.json";
  options.sourceEndedStopReason = [] { return std::string("sourceEnded"); };
  options.storageDirectory = root;
  options.screenshotRoot = (root / "screenshots").string();
  options.clock = &scheduler.clock();
  std::shared_ptr<AppOnlyCaptureRuntimeHost> host = AppOnlyCaptureRuntimeHost::create(std::move(options));

  std::string last;
  CaptureAgentHealthState lastState = CaptureAgentHealthState::stopped;
  qv::Subscription printing = host->healthChanges().listen([&](const CaptureRuntimeHealthProbe& probe) {
    std::string state = std::string(enumName(probe.state)) + probe.failureReason.value_or("");
    lastState = probe.state;
    if (state == last) return;
    last = state;
    std::cout << describe(probe) << "\n";
  });
  std::optional<CaptureRuntimeHealthProbe> ended;
  try {
    ended = qv::runTaskVirtual(scheduler, simulate(*host, source, script, scheduler.clock(), suspendSeconds));
  } catch (const std::exception& error) {
    std::cerr << "capture_sim: " << error.what() << "\n";
    return 1;
  }
  std::cout.flush();
  if (ended) {
    std::cerr << "capture_sim: capture ended " << enumName(ended->state) << ": "
              << ended->failureReason.value_or("no reason given") << "\n";
    return 1;
  }
  if (lastState != CaptureAgentHealthState::stopped) {
    std::cerr << "capture_sim: capture ended " << enumName(lastState) << ", not stopped\n";
    return 1;
  }
  return 0;
}
