// Test support for the KDE capture host: a host over the real capture
// writer in a temporary autotracking directory, the probes it publishes,
// its restart delays (recorded, held or short), and what reached the
// journal and the screenshot cache.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/async/completer.h"
#include "base/async/run.h"
#include "base/async/sleep.h"
#include "testing/fakes/scripted_capture_source.h"
#include "testing/fakes/temp_dir.h"
#include "tracking_kde_wayland/kde_helper_test_support.h"
#include "tracking_kde_wayland/kde_wayland_capture_host.h"
#include "tracking_runtime/capture_runtime_test_support.h"
#include "tracking_storage/screenshot_side_cache_store.h"

namespace qv::tracking::testing_support {

// A KWin activation of window `internalId` as the helper prints it.
inline std::string kwinActivation(const std::string& internalId, const std::string& caption = "notes.txt") {
  return R"({"kind":"windowActivated","observedAt":"2026-12-17T08:00:00Z","window":{"resourceClass":"org.kde.kate",)"
         R"("pid":42,"internalId":")" +
         internalId + R"(","caption":")" + caption + R"("}})";
}

class KdeCaptureHostFixture : public ::testing::Test {
 protected:
  ~KdeCaptureHostFixture() override {
    if (host) runTask(host->dispose());
  }

  // The defaults of `options` filled in: the fake helper's folder with its
  // script, recorded delays.
  void makeHost(KdeCaptureHostOptions options = {}) {
    if (options.transport == KdeWaylandHelperTransport::subprocess) {
      options.startHelper = fakeHelperStarter(temp.file("helper-script").string());
    }
    options.delay = [this](Duration delay) -> Task<void> { return delayed(delay); };
    const std::filesystem::path dir = storage;
    host = KdeWaylandAppOnlyCaptureRuntimeHost::create(
        [this] { return enabled; },
        [dir](Instant generatedAt, Instant expiresAt) {
          CaptureAgentPolicySnapshot snapshot = test::scriptedCapturePolicy(dir, generatedAt, expiresAt);
          snapshot.screenshotEnabled = true;
          snapshot.screenshotMode = ScreenshotMode::activeWindow;
          return snapshot;
        },
        storage / "capture-policy.json", storage, std::move(options));
    published = host->healthChanges().listen([this](const CaptureRuntimeHealthProbe& probe) { seen.push_back(probe); });
  }

  void helperScript(const std::string& script) { std::ofstream(temp.file("helper-script")) << script; }

  Task<void> delayed(Duration delay) {
    // The hello poll runs on real time; restarts are what the tests count.
    if (delay >= std::chrono::seconds(1)) delays.push_back(delay);
    if (holdDelay && delay >= std::chrono::seconds(1)) {
      Task<void> waiting = holdDelay->future();
      co_await std::move(waiting);
    } else {
      co_await sleepFor(delay >= std::chrono::seconds(1) ? Duration(std::chrono::milliseconds(20)) : delay);
    }
  }

  void waitFor(std::function<bool()> condition) {
    runTask([condition]() -> Task<void> {
      for (int i = 0; i < 2000 && !condition(); ++i) co_await sleepFor(std::chrono::milliseconds(10));
      if (!condition()) throw std::runtime_error("the condition never held");
    }());
  }

  // The KWin observations in the journal, without the writer's markers.
  std::vector<RawActivityEvent> kdeRows() {
    std::vector<RawActivityEvent> rows;
    if (!std::filesystem::exists(storage / "raw" / "events.sqlite")) return rows;
    for (RawActivityEvent& row : journalRows(storage)) {
      if (row.collectorKey == "kde.kwin" && row.eventType != CollectorEventType::collectorStateChanged) {
        rows.push_back(std::move(row));
      }
    }
    return rows;
  }

  std::size_t screenshotsCached() {
    const std::filesystem::path index = storage / "screenshots" / "index.sqlite";
    if (!std::filesystem::exists(index)) return 0;
    ScreenshotSideCacheStore cache =
        ScreenshotSideCacheStore::file(index, FileScreenshotCacheBackend(storage / "screenshots"));
    const std::size_t count = cache.capturedReferences().size();
    cache.close();
    return count;
  }

  // Rows of the screenshot index, the unavailable ones included.
  std::int64_t screenshotRows() {
    const std::filesystem::path index = storage / "screenshots" / "index.sqlite";
    if (!std::filesystem::exists(index)) return 0;
    ScreenshotSideCacheStore cache =
        ScreenshotSideCacheStore::file(index, FileScreenshotCacheBackend(storage / "screenshots"));
    const std::int64_t count = cache.entryCount();
    cache.close();
    return count;
  }

  // How many frames the cache holds once the first capture was answered
  // (an unavailable answer is a row too); then the host is disposed and the
  // storage emptied for the next case.
  std::size_t cachedAfterFirstCapture() {
    waitFor([this] { return screenshotRows() >= 1; });
    const std::size_t cached = screenshotsCached();
    runTask(host->dispose());
    host.reset();
    std::filesystem::remove_all(storage);
    return cached;
  }

  bool sawFailure(CaptureAgentHealthState state, const std::string& part) const {
    for (const CaptureRuntimeHealthProbe& probe : seen) {
      if (probe.state == state && probe.failureReason && probe.failureReason->find(part) != std::string::npos) {
        return true;
      }
    }
    return false;
  }

  std::string describeSeen() const {
    std::string text;
    for (const CaptureRuntimeHealthProbe& probe : seen) {
      text += std::string(enumName(probe.state)) + " " + probe.failureReason.value_or("") + "\n";
    }
    return text;
  }

  test::TempDir temp;
  std::filesystem::path storage = temp.path() / "autotracking";
  bool enabled = true;
  std::vector<Duration> delays;
  std::optional<Completer<void>> holdDelay;
  std::shared_ptr<KdeWaylandAppOnlyCaptureRuntimeHost> host;
  std::vector<CaptureRuntimeHealthProbe> seen;
  Subscription published;
};

}  // namespace qv::tracking::testing_support
