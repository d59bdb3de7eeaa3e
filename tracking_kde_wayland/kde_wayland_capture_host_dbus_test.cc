// The KDE capture host over the helper application (the fake, on the test
// session's bus, through the real gdbus) and the real capture writer.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "tracking_kde_wayland/kde_capture_host_test_support.h"
#include "tracking_kde_wayland/kde_helper_app_test_support.h"

namespace qv::tracking {
namespace {

using testing_support::FakeHelperApp;
using testing_support::KdeCaptureHostFixture;
using testing_support::kwinActivation;
using State = CaptureAgentHealthState;
using Integration = KdeWaylandHostIntegrationState;

class KdeCaptureHostDbusTest : public KdeCaptureHostFixture {
 protected:
  void makeAppHost(const std::string& busName) {
    KdeCaptureHostOptions options;
    options.transport = KdeWaylandHelperTransport::appDbus;
    options.appDbus.busName = busName;
    makeHost(options);
  }
};

TEST_F(KdeCaptureHostDbusTest, TheApplicationFeedsTheJournalAndTheScreenshotCache) {
  // Hello 1 is the host's handshake, hello 2 the event source's, once its
  // monitor listens.
  FakeHelperApp app("event-after-hello 2 " + kwinActivation("w-3", "budget.ods") + "\n");
  makeAppHost(app.busName());
  runTask(host->start());
  EXPECT_EQ(runTask(host->healthProbe()).state, State::healthy) << describeSeen();
  EXPECT_EQ(host->integrationState(), Integration::healthy);
  EXPECT_EQ(host->helperStatus()->endpoint, app.busName() + " /App");
  EXPECT_EQ(host->helperStatus()->hello->agentVersion, "2.0.0");
  EXPECT_TRUE(host->currentCapabilities().supportsActiveWindowScreenshot);
  waitFor([this] { return !kdeRows().empty(); });
  const std::vector<RawActivityEvent> rows = kdeRows();
  EXPECT_EQ(rows[0].subjectWindowTitleRaw, "budget.ods");
  EXPECT_EQ(rows[0].bootSessionId, "boot-app-1");
  waitFor([this] { return screenshotsCached() >= 1; });
  runTask(host->stop());
  EXPECT_EQ(seen.back().state, State::stopped);
}

TEST_F(KdeCaptureHostDbusTest, AnApplicationNobodyOwnsIsMissing) {
  makeAppHost(testing_support::uniqueBusName());
  runTask(host->start());
  EXPECT_EQ(seen.back().state, State::blocked);
  const std::string reason = seen.back().failureReason.value_or("");
  EXPECT_TRUE(reason.starts_with("helper app D-Bus interface unavailable: gdbus exited 1: ")) << reason;
  EXPECT_NE(reason.find("ServiceUnknown"), std::string::npos) << reason;
  EXPECT_EQ(host->integrationState(), Integration::missing);
  EXPECT_FALSE(host->hasDelegate());
}

std::size_t acknowledgements(const FakeHelperApp& app) {
  std::size_t count = 0;
  for (const std::string& call : app.calls()) count += call.starts_with("AcknowledgeEvent\t") ? 1 : 0;
  return count;
}

TEST_F(KdeCaptureHostDbusTest, ALockDeliveryIsJournaledOnceAndAcknowledgedOnce) {
  FakeHelperApp app(
      "ack accepted\nevent-after-hello 2 "
      R"({"kind":"screenLocked","observedAt":"2026-12-17T08:00:05Z","state":"locked","lifecycleOrder":1,)"
      R"("bootSessionId":"boot-app-1","lifecycleDeliveryId":"lock-5"})"
      "\n");
  makeAppHost(app.busName());
  runTask(host->start());
  waitFor([&] { return acknowledgements(app) >= 1; });
  // Each send is a gdbus child: the writer's later progress reports of the
  // same last event start none.
  runTask(sleepFor(std::chrono::milliseconds(1500)));
  EXPECT_EQ(acknowledgements(app), 1u);
  std::size_t rows = 0;
  for (const RawActivityEvent& row : kdeRows()) rows += row.eventId == "kde.kwin:delivery:lock-5" ? 1 : 0;
  EXPECT_EQ(rows, 1u);
}

TEST_F(KdeCaptureHostDbusTest, ARefusedLockDeliveryDegradesTheRun) {
  FakeHelperApp app(
      "event-after-hello 2 "
      R"({"kind":"screenLocked","observedAt":"2026-12-17T08:00:05Z","state":"locked","lifecycleOrder":1,)"
      R"("bootSessionId":"boot-app-1","lifecycleDeliveryId":"lock-6","currentDesktop":"2"})"
      "\n");
  makeAppHost(app.busName());
  runTask(host->start());
  waitFor([this] { return sawFailure(State::degraded, "lifecycle envelopes must not contain subject data"); });
  EXPECT_EQ(acknowledgements(app), 0u);
}

TEST_F(KdeCaptureHostDbusTest, HostileFramesAreNotCached) {
  for (const char* frame : {"png", "huge", "truncated", "window"}) {
    // Reported as 640 x 480, which "window" (1280 x 800) is not.
    FakeHelperApp app(std::string("capture frame ") + frame + "\nevent-after-hello 2 " + kwinActivation("w-3") +
                      "\n");
    makeAppHost(app.busName());
    runTask(host->start());
    EXPECT_EQ(cachedAfterFirstCapture(), 0u) << frame;
  }
}

}  // namespace
}  // namespace qv::tracking
