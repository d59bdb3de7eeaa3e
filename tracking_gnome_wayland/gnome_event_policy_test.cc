// Decoding of the service's GNOME events, their envelopes and the GNOME
// event policy.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/async/run.h"
#include "base/async/sleep.h"
#include "tracking_contracts/errors.h"
#include "tracking_gnome_wayland/gnome_capture_driver.h"
#include "tracking_gnome_wayland/gnome_connection.h"

namespace qv::tracking {
namespace {

LinuxHostIntegrationEvent eventOf(const std::string& payload, std::int64_t sequence = 7) {
  return LinuxHostIntegrationEvent{sequence, Json::parse(payload)};
}

std::string decodingError(const std::string& payload) {
  try {
    decodeGnomeSourceEvent(eventOf(payload));
  } catch (const FormatError& error) {
    return error.what();
  }
  return "decoded";
}

TEST(GnomeEventDecodingTest, RefusesMalformedPayloads) {
  const struct {
    const char* payload;
    const char* error;
  } cases[] = {
      {R"({"observedAt":"2026-12-17T08:00:00Z"})", "kind and observedAt must be strings"},
      {R"({"kind":"focusChanged","observedAt":5})", "kind and observedAt must be strings"},
      {R"({"kind":"focusChanged","observedAt":"yesterday"})", "observedAt is invalid"},
      {R"({"kind":"windowOpened","observedAt":"2026-12-17T08:00:00Z"})", "unsupported kind windowOpened"},
      {R"({"kind":"focusChanged","observedAt":"2026-12-17T08:00:00Z","window":[]})",
       "window must be an object or null"},
      {R"({"kind":"focusChanged","observedAt":"2026-12-17T08:00:00Z","window":{"caption":3}})",
       "caption must be a string"},
      {R"({"kind":"idleStarted","observedAt":"2026-12-17T08:00:00Z","reason":false})", "reason must be a string"},
      {R"({"kind":"focusChanged","observedAt":"2026-12-17T08:00:00Z","window":{"isFullscreen":"yes"}})",
       "isFullscreen must be a boolean"},
      {R"({"kind":"focusChanged","observedAt":"2026-12-17T08:00:00Z","currentDesktop":{}})",
       "currentDesktop must be a string"},
  };
  for (const auto& c : cases) EXPECT_EQ(decodingError(c.payload), c.error) << c.payload;
}

TEST(GnomeEventDecodingTest, FocusChangeKeepsTitleAndUrlOutOfThePayload) {
  const GnomeSourceEvent event = decodeGnomeSourceEvent(eventOf(R"({
      "kind":"focusChanged","observedAt":"2026-12-17T09:00:00+01:00","currentDesktop":"2",
      "window":{"internalId":"w-9","resourceClass":"org.example.Editor","appName":"Editor",
                "caption":"secret.txt","urlRaw":"https://example.org/a","isFullscreen":true}})"));
  EXPECT_EQ(event.kind, GnomeSourceEventKind::focusChanged);
  EXPECT_EQ(event.observedAt.micros(), 1797494400000000);
  EXPECT_EQ(event.sourceEventId, "focusChanged:1797494400000000:7:w-9");
  EXPECT_EQ(event.caption, "secret.txt");
  EXPECT_EQ(event.urlRaw, "https://example.org/a");
  EXPECT_EQ(event.resourceClass, "org.example.Editor");
  EXPECT_EQ(event.windowUuid, "w-9");
  EXPECT_EQ(event.workspaceId, "2");
  EXPECT_TRUE(event.isFullscreen);
  const Json payload = Json::parse(event.payloadJson);
  EXPECT_EQ(payload["window"], Json::parse(R"({"internalId":"w-9","resourceClass":"org.example.Editor",
      "appName":"Editor","isFullscreen":true})"));
  EXPECT_EQ(payload["currentDesktop"], "2");
  EXPECT_EQ(event.payloadJson.find("secret"), std::string::npos);
}

TEST(GnomeEventDecodingTest, LifecycleEventsCarryNoSubject) {
  const GnomeSourceEvent event = decodeGnomeSourceEvent(eventOf(R"({
      "kind":"idleStarted","observedAt":"2026-12-17T08:00:00Z","currentDesktop":"1",
      "reason":"inactivity","idleThresholdSeconds":300,
      "window":{"internalId":"w-1","resourceClass":"org.example.Editor","caption":"notes"}})"));
  EXPECT_EQ(event.sourceEventId.substr(event.sourceEventId.rfind(':') + 1), "w-1");
  EXPECT_EQ(event.resourceClass, std::nullopt);
  EXPECT_EQ(event.caption, std::nullopt);
  EXPECT_EQ(event.windowUuid, std::nullopt);
  EXPECT_EQ(event.workspaceId, std::nullopt);
  EXPECT_EQ(event.payloadJson, R"({"kind":"idleStarted","reason":"inactivity","idleThresholdSeconds":300})");

  const GnomeSourceEvent bare =
      decodeGnomeSourceEvent(eventOf(R"({"kind":"screenLocked","observedAt":"2026-12-17T08:00:00Z",
          "reason":"","idleThresholdSeconds":2.5,"window":null})"));
  EXPECT_EQ(bare.payloadJson, R"({"kind":"screenLocked"})");
  EXPECT_EQ(bare.sourceEventId.substr(bare.sourceEventId.rfind(':') + 1), "no-window");
}

GnomeSourceEvent focusEvent() {
  return decodeGnomeSourceEvent(eventOf(R"({"kind":"focusChanged","observedAt":"2026-12-17T08:00:00Z",
      "window":{"internalId":"w-2","resourceClass":"org.example.Term","caption":"build","urlRaw":"u"}})"));
}

GnomeSourceEvent idleEvent() {
  return decodeGnomeSourceEvent(eventOf(R"({"kind":"idleStarted","observedAt":"2026-12-17T08:00:00Z",
      "reason":"inactivity","idleThresholdSeconds":300,"window":{"internalId":"w-3"}})"));
}

TEST(GnomeEventAdapterTest, StampsCollectorKeySequenceAndBootSession) {
  GnomeEventAdapter adapter("boot-1");
  const CollectorEventEnvelope first = adapter.adapt(focusEvent());
  const CollectorEventEnvelope second = adapter.adapt(idleEvent());
  EXPECT_EQ(first.eventId, "gnome.shell:focusChanged:1797494400000000:7:w-2");
  EXPECT_EQ(first.collectorKey, "gnome.shell");
  EXPECT_EQ(first.bootSessionId, "boot-1");
  EXPECT_EQ(first.collectorSequence, 1);
  EXPECT_EQ(first.eventType, CollectorEventType::focusChanged);
  EXPECT_EQ(first.payload.windowTitle, "build");
  EXPECT_EQ(first.payload.url, "u");
  EXPECT_EQ(first.payload.appId, "org.example.Term");
  EXPECT_EQ(second.collectorSequence, 2);
  EXPECT_EQ(second.eventType, CollectorEventType::idleStarted);
  EXPECT_FALSE(second.payload.hasSubject());
  EXPECT_NE(second.eventId.find("w-3"), std::string::npos);
}

TEST(GnomeEventPolicyTest, EffectiveDepthFollowsTheOperatingMode) {
  using D = CaptureEventDepth;
  using M = OperatingMode;
  const struct {
    M mode;
    D depth;
    D effective;
  } cases[] = {
      {M::automatic, D::full, D::full},       {M::automatic, D::cueOnly, D::cueOnly},
      {M::automatic, D::none, D::none},       {M::assisted, D::full, D::cueOnly},
      {M::assisted, D::cueOnly, D::cueOnly},  {M::assisted, D::none, D::none},
      {M::manual, D::full, D::none},
  };
  for (const auto& c : cases) {
    const NormalizationPolicy effective = effectiveGnomeEventPolicy({c.mode, c.depth, {}});
    EXPECT_EQ(effective.captureEventDepth, c.effective) << enumName(c.mode) << " " << enumName(c.depth);
    EXPECT_EQ(effective.operatingMode, c.mode);
  }
}

TEST(GnomeEventPolicyTest, AssistedFocusChangeLosesItsSubject) {
  GnomeEventAdapter adapter("boot-1");
  const auto kept =
      sanitizeGnomeEvent(adapter.adapt(focusEvent()), {OperatingMode::assisted, CaptureEventDepth::full, {}});
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->eventType, CollectorEventType::focusChanged);
  EXPECT_FALSE(kept->payload.hasSubject());
  EXPECT_EQ(kept->payload.payloadJson, R"({"mode":"assisted"})");
}

TEST(GnomeEventPolicyTest, CueOnlyIdleKeepsItsCuePayload) {
  GnomeEventAdapter adapter("boot-1");
  const auto kept =
      sanitizeGnomeEvent(adapter.adapt(idleEvent()), {OperatingMode::automatic, CaptureEventDepth::cueOnly, {}});
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->eventType, CollectorEventType::idleStarted);
  ASSERT_TRUE(kept->payload.payloadJson);
  const Json cue = Json::parse(*kept->payload.payloadJson);
  EXPECT_EQ(cue["kind"], "idleStarted");
  EXPECT_EQ(cue["reason"], "inactivity");
  EXPECT_EQ(cue["idleThresholdSeconds"], 300);
}

TEST(GnomeEventPolicyTest, FullscreenChangeIsRefusedBelowFullDepth) {
  CollectorEventEnvelope fullscreen = GnomeEventAdapter("b").adapt(focusEvent());
  fullscreen.eventType = CollectorEventType::fullscreenChanged;
  EXPECT_FALSE(sanitizeGnomeEvent(fullscreen, {OperatingMode::automatic, CaptureEventDepth::cueOnly, {}}));
  EXPECT_TRUE(sanitizeGnomeEvent(fullscreen, {OperatingMode::automatic, CaptureEventDepth::full, {}}));
}

// A stream fed by the test.
struct FedStream {
  LoopbackStreamListener<GnomeSourceEvent> listener;
  int listens = 0;
  GnomeSourceEventListen listen() {
    return [this](LoopbackStreamListener<GnomeSourceEvent> given) {
      ++listens;
      listener = std::move(given);
      return LoopbackStreamSubscription();
    };
  }
};

TEST(GnomeCaptureDriverTest, ManualModeGivesAnEndedStreamWithoutListening) {
  FedStream fed;
  GnomeCaptureDriver driver(fed.listen(), std::make_shared<GnomeEventAdapter>("b"));
  auto source = driver.events({OperatingMode::manual, CaptureEventDepth::full, {}});
  EXPECT_TRUE(source->ended());
  EXPECT_EQ(fed.listens, 0);
}

TEST(GnomeCaptureDriverTest, AdaptsFiltersAndPassesTheSourceFailure) {
  FedStream fed;
  auto adapter = std::make_shared<GnomeEventAdapter>("b");
  GnomeCaptureDriver driver(fed.listen(), adapter);
  auto source = driver.events({OperatingMode::assisted, CaptureEventDepth::full, {}});
  std::vector<CaptureSourceEvent> seen;
  Subscription listening = source->listen([&](const CaptureSourceEvent& event) { seen.push_back(event); });
  // The driver listens on the next turn of the loop.
  EXPECT_EQ(fed.listens, 0);
  runTask(sleepFor(Duration::zero()));
  ASSERT_EQ(fed.listens, 1);
  fed.listener.onEvent(focusEvent());
  fed.listener.onEvent(idleEvent());
  fed.listener.onError(std::make_exception_ptr(StateError("GNOME event buffer exceeded 64")));
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].envelope->collectorSequence, 1);
  EXPECT_EQ(seen[0].envelope->payload.payloadJson, R"({"mode":"assisted"})");
  EXPECT_EQ(seen[1].envelope->collectorSequence, 2);
  EXPECT_EQ(seen[2].failure, "GNOME event buffer exceeded 64");
  EXPECT_TRUE(source->ended());
  EXPECT_EQ(adapter->nextSequence(), 3);
}

}  // namespace
}  // namespace qv::tracking
