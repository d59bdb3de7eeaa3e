// The KDE capture host over the helper application (the fake, on the test
// session's bus, through the real gdbus) and the real capture writer.
#include <gtest/gtest.h>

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

}  // namespace
}  // namespace qv::tracking
