// The KDE capture host over the host-integration service (the fake, real
// loopback TCP) and the real capture writer: the hello's lifecycle state
// first, KWin events and screenshots journaled, retries while the service is
// away, the end of retries on an incompatible protocol, and the loopback
// health check.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "testing/fakes/host_integration/fake_host_integration_service.h"
#include "testing/frames/test_frames.h"
#include "tracking_kde_wayland/kde_capture_host_test_support.h"

namespace qv::tracking {
namespace {

using testing::FakeHostIntegrationService;
using testing::FakeJson;
using testing_support::KdeCaptureHostFixture;
using State = CaptureAgentHealthState;
using Integration = KdeWaylandHostIntegrationState;

FakeJson kdeHello(int protocol = 4) {
  FakeJson hello = FakeHostIntegrationService::defaultHello();
  hello["protocolVersion"] = protocol;
  hello["desktopFamily"] = "kde";
  hello["bootSessionId"] = "boot-kde-1";
  hello["capabilities"]["supportsIdleTracking"] = true;
  hello["capabilities"]["supportsLockTracking"] = true;
  hello["lifecycleState"] = FakeJson{{"kind", "screenUnlocked"},
                                     {"observedAt", "2026-12-17T07:59:00Z"},
                                     {"state", "unlocked"},
                                     {"lifecycleOrder", 1},
                                     {"bootSessionId", "boot-kde-1"}};
  return hello;
}

std::optional<testing::FakeHostIntegrationReply> captureAnswer(const FakeJson& request) {
  if (request.value("type", "") != "capture") return std::nullopt;
  const std::string requestId = request.value("requestId", "");
  return testing::FakeHostIntegrationReply{
      FakeJson{{"type", "screenshot"},
               {"requestId", requestId},
               {"result",
                {{"reqId", requestId},
                 {"status", "captured"},
                 {"capturedAt", "2026-12-17T08:00:01Z"},
                 {"windowUuid", request.value("windowUuid", "")},
                 {"width", 640},
                 {"height", 480},
                 {"encoding", "jpeg"}}}},
      FakeHostIntegrationService::jpegBytes()};
}

FakeJson activation(const std::string& window) {
  return FakeJson{{"kind", "windowActivated"},
                  {"observedAt", "2026-12-17T08:00:00Z"},
                  {"window", {{"resourceClass", "org.kde.kate"}, {"pid", 42}, {"internalId", window},
                              {"caption", "plan.md"}}}};
}

class KdeCaptureHostNetTest : public KdeCaptureHostFixture {
 protected:
  std::unique_ptr<FakeHostIntegrationService> startFake(FakeJson hello = kdeHello(), int port = 0,
                                                        std::string health = "healthy") {
    testing::FakeHostIntegrationScript script;
    script.hello = std::move(hello);
    script.answer = captureAnswer;
    script.health = std::move(health);
    return std::make_unique<FakeHostIntegrationService>(token, std::move(script), port);
  }

  void makeLoopbackHost(int port) {
    KdeCaptureHostOptions options;
    options.transport = KdeWaylandHelperTransport::loopback;
    options.loopback.port = port;
    options.loopback.tokenFile = token;
    makeHost(options);
  }

  std::filesystem::path token = temp.file("auth-token");
};

TEST_F(KdeCaptureHostNetTest, TheServiceFeedsTheJournalStartingWithItsLifecycleState) {
  auto fake = startFake();
  makeLoopbackHost(fake->port());
  runTask(host->start());
  EXPECT_EQ(runTask(host->healthProbe()).state, State::healthy) << describeSeen();
  EXPECT_EQ(host->integrationState(), Integration::healthy);
  EXPECT_EQ(host->helperStatus()->endpoint, "127.0.0.1:" + std::to_string(fake->port()));
  EXPECT_TRUE(host->currentCapabilities().supportsActiveWindowScreenshot);

  fake->send(FakeHostIntegrationService::event(1, activation("w-7")));
  waitFor([this] { return kdeRows().size() >= 2; });
  const std::vector<RawActivityEvent> rows = kdeRows();
  EXPECT_EQ(rows[0].eventType, CollectorEventType::screenUnlocked);
  EXPECT_EQ(rows[0].collectorSequence, 1);
  EXPECT_EQ(rows[1].eventType, CollectorEventType::focusChanged);
  EXPECT_EQ(rows[1].bootSessionId, "boot-kde-1");
  waitFor([this] { return screenshotsCached() >= 1; });
  EXPECT_GE(fake->requestCount("capture"), 1u);
  runTask(host->stop());
  EXPECT_EQ(seen.back().state, State::stopped);
}

TEST_F(KdeCaptureHostNetTest, AnAbsentServiceIsRetriedEveryTwoSecondsUntilItIsBack) {
  auto fake = startFake();
  const int port = fake->port();
  makeLoopbackHost(port);
  runTask(host->start());
  fake.reset();  // the service goes away, closing its stream
  waitFor([this] { return delays.size() >= 3; });
  EXPECT_TRUE(sawFailure(State::blocked, "loopback connection failed")) << describeSeen();
  EXPECT_TRUE(std::all_of(delays.begin(), delays.end(), [](Duration d) { return d == std::chrono::seconds(2); }));
  fake = startFake(kdeHello(), port);
  waitFor([&] { return fake->connectionsAccepted() >= 1 && host->integrationState() == Integration::healthy; });
  const std::size_t attempts = delays.size();
  runTask(sleepFor(std::chrono::milliseconds(200)));
  EXPECT_EQ(delays.size(), attempts);
  EXPECT_EQ(runTask(host->healthProbe()).state, State::healthy);
}

TEST_F(KdeCaptureHostNetTest, AnIncompatibleProtocolEndsTheRetries) {
  auto fake = startFake();
  const int port = fake->port();
  makeLoopbackHost(port);
  runTask(host->start());
  fake.reset();
  waitFor([this] { return delays.size() >= 1; });
  fake = startFake(kdeHello(3), port);
  waitFor([&] { return fake->connectionsAccepted() >= 1 && sawFailure(State::blocked, "incompatible"); });
  const std::size_t attempts = delays.size();
  runTask(sleepFor(std::chrono::milliseconds(300)));
  EXPECT_EQ(delays.size(), attempts);
  EXPECT_EQ(host->integrationState(), Integration::incompatible);
  EXPECT_FALSE(host->hasDelegate());
}

TEST_F(KdeCaptureHostNetTest, AnUnhealthyServiceDegradesTheProbeAndRestarts) {
  auto fake = startFake(kdeHello(), 0, "degraded");
  makeLoopbackHost(fake->port());
  runTask(host->start());
  const CaptureRuntimeHealthProbe probe = runTask(host->healthProbe());
  EXPECT_EQ(probe.state, State::degraded);
  ASSERT_TRUE(probe.failureReason);
  // Returned, not published.
  EXPECT_FALSE(sawFailure(State::degraded, *probe.failureReason)) << describeSeen();
  waitFor([&] { return fake->connectionsAccepted() >= 2; });
  EXPECT_EQ(delays.front(), std::chrono::seconds(2));
}

FakeJson lockDelivery(const std::string& id, bool withDesktop = false) {
  FakeJson lock{{"kind", "screenLocked"},     {"observedAt", "2026-12-17T08:00:05Z"},
                {"state", "locked"},          {"lifecycleOrder", 2},
                {"bootSessionId", "boot-kde-1"}, {"lifecycleDeliveryId", id}};
  if (withDesktop) lock["currentDesktop"] = 2;
  return lock;
}

TEST_F(KdeCaptureHostNetTest, ALockDeliveryIsJournaledOnceAndAcknowledgedOnce) {
  auto fake = startFake();
  makeLoopbackHost(fake->port());
  runTask(host->start());
  fake->send(FakeHostIntegrationService::event(1, lockDelivery("lock-9")));
  waitFor([&] { return fake->requestCount("acknowledgeEvent") >= 1; });
  // Every later progress report of the writer names the same last event.
  runTask(sleepFor(std::chrono::milliseconds(1500)));
  EXPECT_EQ(fake->requestCount("acknowledgeEvent"), 1u);
  std::size_t lockRows = 0;
  for (const RawActivityEvent& row : kdeRows()) lockRows += row.eventId == "kde.kwin:delivery:lock-9" ? 1 : 0;
  EXPECT_EQ(lockRows, 1u);
  EXPECT_EQ(runTask(host->healthProbe()).state, State::healthy);
}

TEST_F(KdeCaptureHostNetTest, RefusedAndMalformedEventsDegradeTheRunWithTheirReason) {
  const struct {
    FakeJson payload;
    const char* reason;
  } cases[] = {
      {lockDelivery("lock-10", true), "lifecycle envelopes must not contain subject data"},
      {FakeJson{{"kind", "windowExploded"}, {"observedAt", "2026-12-17T08:00:05Z"}}, "Unsupported KWin event kind"},
  };
  for (const auto& c : cases) {
    auto fake = startFake();
    makeLoopbackHost(fake->port());
    runTask(host->start());
    fake->send(FakeHostIntegrationService::event(1, c.payload));
    waitFor([&] { return sawFailure(State::degraded, c.reason); });
    EXPECT_EQ(fake->requestCount("acknowledgeEvent"), 0u);
    runTask(host->dispose());
    host.reset();
  }
}

TEST_F(KdeCaptureHostNetTest, AServiceWhoseEventsKeepFailingIsRestartedFurtherApart) {
  // Every connection opens with a lock the writer refuses.
  testing::FakeHostIntegrationScript script;
  script.hello = kdeHello();
  script.framesAfterAuthenticated = {FakeHostIntegrationService::event(1, lockDelivery("lock-11", true))};
  auto fake = std::make_unique<FakeHostIntegrationService>(token, std::move(script));
  makeLoopbackHost(fake->port());
  runTask(host->start());
  waitFor([this] { return delays.size() >= 4; });
  EXPECT_EQ(std::vector<Duration>(delays.begin(), delays.begin() + 4),
            (std::vector<Duration>{std::chrono::seconds(2), std::chrono::seconds(4), std::chrono::seconds(8),
                                   std::chrono::seconds(16)}));
  EXPECT_TRUE(sawFailure(State::degraded, "lifecycle envelopes must not contain subject data"));
  runTask(host->stop());
}

TEST_F(KdeCaptureHostNetTest, HostileFramesAreRefusedAndARealOneIsCached) {
  struct Case {
    const char* frame;
    std::size_t cached;
  };
  // Each reported as 640 x 480, which "window" (1280 x 800) is not.
  const Case cases[] = {{"png", 0}, {"huge", 0}, {"truncated", 0}, {"window", 0}, {"real", 1}};
  for (const Case& c : cases) {
    testing::FakeHostIntegrationScript script;
    script.hello = kdeHello();
    const std::string frame = test::frameNamed(c.frame);
    script.answer = [frame](const FakeJson& request) -> std::optional<testing::FakeHostIntegrationReply> {
      std::optional<testing::FakeHostIntegrationReply> reply = captureAnswer(request);
      if (reply) reply->payload = frame;
      return reply;
    };
    auto fake = std::make_unique<FakeHostIntegrationService>(token, std::move(script));
    makeLoopbackHost(fake->port());
    runTask(host->start());
    fake->send(FakeHostIntegrationService::event(1, activation("w-7")));
    EXPECT_EQ(cachedAfterFirstCapture(), c.cached) << c.frame;
  }
}

}  // namespace
}  // namespace qv::tracking
