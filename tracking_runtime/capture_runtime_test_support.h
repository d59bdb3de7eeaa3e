// Test support for the capture writer: a capture host on virtual time over a
// scripted source in a temporary autotracking directory, and readers of what
// it journaled.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/async/run.h"
#include "base/async/sleep.h"
#include "base/async/virtual_scheduler.h"
#include "testing/fakes/scripted_capture_screenshot_driver.h"
#include "testing/fakes/scripted_capture_source.h"
#include "testing/fakes/temp_dir.h"
#include "tracking_runtime/app_only_capture_runtime_host.h"

namespace qv::tracking::testing_support {

inline constexpr const char* kOwner = "quillvane-autotracking-x11-app-only";
inline const Instant kStart = Instant::fromSeconds(1772442000);  // 2026-03-02T09:00:00Z

inline CaptureAgentPolicySnapshot policyFor(const std::filesystem::path& dir, Instant generatedAt, Instant expiresAt) {
  return test::scriptedCapturePolicy(dir, generatedAt, expiresAt);
}

// The journal's rows in the order they were written.
inline std::vector<RawActivityEvent> journalRows(const std::filesystem::path& dir) {
  std::vector<RawActivityEvent> rows;
  const std::filesystem::path file = dir / "raw/events.sqlite";
  if (!std::filesystem::exists(file)) return rows;
  RawEventJournalStore store = RawEventJournalStore::file(file);
  for (const sqlite::Row& row : store.connection().query("SELECT * FROM raw_event_journal ORDER BY rowid")) {
    rows.push_back(rawActivityEventFromRow(row));
  }
  store.close();
  return rows;
}

// "kind" or "kind/reason" for a boundary, the event id otherwise.
inline std::string describeRow(const RawActivityEvent& row) {
  if (row.eventType != CollectorEventType::collectorStateChanged || !row.payloadJson) return row.eventId;
  Json payload = Json::parse(*row.payloadJson);
  std::string text = payload.value("kind", "");
  if (payload.contains("reason")) text += "/" + payload["reason"].get<std::string>();
  return text;
}

inline std::vector<std::string> describeRows(const std::vector<RawActivityEvent>& rows) {
  std::vector<std::string> out;
  for (const RawActivityEvent& row : rows) out.push_back(describeRow(row));
  return out;
}

class CaptureHostFixture : public ::testing::Test {
 protected:
  CaptureHostFixture() { driver = std::make_shared<test::ScriptedScreenshotDriver>(clock()); }

  VirtualClock& clock() { return scheduler.clock(); }
  Instant now() { return clock().now(); }
  std::filesystem::path leaseFile() const { return dir / "capture-writer.lease"; }
  std::filesystem::path policyFile() const { return dir / "capture-policy.json"; }

  AppOnlyCaptureRuntimeHostOptions options(const std::string& owner = kOwner) {
    AppOnlyCaptureRuntimeHostOptions o;
    o.captureEnabled = [this] { return enabled; };
    o.metadata.identity.collectorKey = "linux.x11";
    o.metadata.capabilities.supportsFocusTracking = true;
    o.ownerId = owner;
    o.eventSourceFactory = source.factory();
    o.policySnapshotFactory = [this](Instant generatedAt, Instant expiresAt) {
      return adjustPolicy(policyFor(dir, generatedAt, expiresAt));
    };
    o.policySnapshotFile = policyFile();
    o.sourceEndedStopReason = [] { return std::string("sourceLost"); };
    o.storageDirectory = dir;
    o.screenshotRoot = (dir / "screenshots").string();
    o.clock = &clock();
    return o;
  }

  std::shared_ptr<AppOnlyCaptureRuntimeHost> makeHost(AppOnlyCaptureRuntimeHostOptions o) {
    auto host = AppOnlyCaptureRuntimeHost::create(std::move(o));
    subscriptions.push_back(host->healthChanges().listen([this](const CaptureRuntimeHealthProbe& p) {
      probes.push_back(p);
    }));
    subscriptions.push_back(host->policyOutcomes().listen([this](const CapturePolicyApplicationOutcome& o) {
      outcomes.push_back(o);
    }));
    return host;
  }
  std::shared_ptr<AppOnlyCaptureRuntimeHost> makeHost() { return makeHost(options()); }

  // Runs a coroutine body on virtual time.
  template <class Body>
  void run(Body body) {
    runTaskVirtual(scheduler, body());
  }

  // "state" or "state: reason" of every probe, consecutive repeats folded.
  std::vector<std::string> healthTrail() const {
    std::vector<std::string> trail;
    for (const CaptureRuntimeHealthProbe& p : probes) {
      std::string text(enumName(p.state));
      if (p.failureReason) text += ": " + *p.failureReason;
      if (trail.empty() || trail.back() != text) trail.push_back(text);
    }
    return trail;
  }

  CollectorEventEnvelope focus(const std::string& id, std::int64_t sequence, const std::string& app = "code") {
    return test::scriptedFocus(id, now(), sequence, app, app + " window");
  }

  std::function<CaptureAgentPolicySnapshot(CaptureAgentPolicySnapshot)> adjustPolicy =
      [](CaptureAgentPolicySnapshot s) { return s; };
  VirtualScheduler scheduler{kStart};
  test::TempDir temp;
  std::filesystem::path dir = temp.path() / "autotracking";
  test::ScriptedCaptureSource source;
  std::shared_ptr<test::ScriptedScreenshotDriver> driver;
  bool enabled = true;
  std::vector<CaptureRuntimeHealthProbe> probes;
  std::vector<CapturePolicyApplicationOutcome> outcomes;
  std::vector<Subscription> subscriptions;
};

}  // namespace qv::tracking::testing_support
