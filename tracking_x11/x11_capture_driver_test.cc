#include "tracking_x11/x11_capture_driver.h"

#include <gtest/gtest.h>

#include <fstream>

#include "testing/fakes/temp_dir.h"
#include "tracking_platform_interface/capture_envelope_sanitizer.h"
#include "tracking_x11/x11_source_test_support.h"

namespace qv::tracking {
namespace {

using namespace testing_support;
using Kind = X11SourceEventKind;

const NormalizationPolicy kFull{.captureEventDepth = CaptureEventDepth::full};
const NormalizationPolicy kCueOnly{.captureEventDepth = CaptureEventDepth::cueOnly};
const NormalizationPolicy kX11CaptureDriverNone{.captureEventDepth = CaptureEventDepth::none};

X11SourceEvent focus(std::string id = "foreground-1") {
  X11SourceEvent e;
  e.id = std::move(id);
  e.observedAt = Instant::fromSeconds(1700000000);
  e.kind = Kind::focusChanged;
  e.appId = "Term";
  e.appName = "Term";
  e.windowId = "0x2a00007";
  e.title = "~/src";
  e.workspaceId = "1";
  e.fullscreen = true;
  e.metadataJson = R"({"window":"0x2a00007"})";
  return e;
}

X11SourceEvent lifecycle(Kind kind, std::string id, std::optional<std::string> metadata = std::nullopt) {
  X11SourceEvent e;
  e.id = std::move(id);
  e.kind = kind;
  e.idle = kind == Kind::idleStarted;
  e.metadataJson = std::move(metadata);
  return e;
}

TEST(X11EventAdapter, StampsCollectorBootRunAndSequence) {
  X11EventAdapter adapter("boot-7", "0123456789abcdef");
  const CollectorEventEnvelope first = adapter.adapt(focus());
  EXPECT_EQ(first.eventId, "linux.x11:boot-7:0123456789abcdef:foreground-1");
  EXPECT_EQ(first.collectorKey, "linux.x11");
  EXPECT_EQ(first.bootSessionId, "boot-7");
  EXPECT_EQ(first.collectorSequence, 1);
  EXPECT_EQ(first.observedAt, Instant::fromSeconds(1700000000));
  EXPECT_EQ(first.eventType, CollectorEventType::focusChanged);
  const CollectorEventPayload& p = first.payload;
  EXPECT_EQ(p.appId, "Term");
  EXPECT_EQ(p.appName, "Term");
  EXPECT_EQ(p.windowId, "0x2a00007");
  EXPECT_EQ(p.windowUuid, "0x2a00007");
  EXPECT_EQ(p.windowTitle, "~/src");
  EXPECT_EQ(p.workspaceId, "1");
  EXPECT_TRUE(p.isFullscreen);
  EXPECT_EQ(p.payloadJson, R"({"window":"0x2a00007"})");
  EXPECT_EQ(p.url, std::nullopt);
  EXPECT_EQ(p.authoritativeLockState, std::nullopt);
  EXPECT_EQ(p.lifecycleOrder, std::nullopt);
  EXPECT_EQ(adapter.adapt(focus("foreground-2")).collectorSequence, 2);
}

TEST(X11EventAdapter, MapsEveryKindToTheCollectorTypeOfTheSameName) {
  X11EventAdapter adapter("b", "r");
  for (Kind kind : enumValues<Kind>()) {
    X11SourceEvent e = lifecycle(kind, "x");
    EXPECT_EQ(enumName(adapter.adapt(e).eventType), enumName(kind));
  }
}

TEST(X11EventAdapter, RefusesABlankRunId) {
  try {
    X11EventAdapter adapter("b", "  ");
    FAIL() << "accepted a blank run id";
  } catch (const ArgumentError& error) {
    EXPECT_EQ(error.name(), "captureRunId");
    EXPECT_EQ(error.message(), "must not be empty");
  }
}

TEST(X11CaptureRunId, IsSixteenLowerCaseHexDigitsAndFreshEachTime) {
  const std::string id = newX11CaptureRunId();
  ASSERT_EQ(id.size(), 16u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(newX11CaptureRunId(), id);
}

TEST(X11BootId, IsTheTrimmedFileElseTheTimeFallback) {
  test::TempDir temp;
  const auto file = temp.file("boot_id");
  std::ofstream(file) << "  5fed75fb-cefa-4400-a4c1-840d95d43294\n";
  EXPECT_EQ(readX11BootId(Instant::fromMicros(5), file.string()), "5fed75fb-cefa-4400-a4c1-840d95d43294");
  EXPECT_EQ(readX11BootId(Instant::fromMicros(1234567), temp.file("missing").string()), "x11-1234567");
}

TEST(X11CaptureDriver, DepthNoneEndsAtOnceWithoutListening) {
  ScriptedStream<X11SourceEvent> source;
  X11CaptureDriver driver(source.stream(), "b");
  Recorded<CollectorEventEnvelope> out;
  auto stream = driver.events(kX11CaptureDriverNone);
  SourceSubscription subscription = stream->listen(out.listener());
  EXPECT_TRUE(out.done);
  EXPECT_TRUE(stream->isBroadcast());
  EXPECT_EQ(source.listens(), 0);
}

TEST(X11CaptureDriver, CueOnlyDropsFullscreenButSpendsItsNumberAndStripsSubjects) {
  ScriptedStream<X11SourceEvent> source;
  X11CaptureDriver driver(source.stream(), "b");
  Recorded<CollectorEventEnvelope> out;
  SourceSubscription subscription = driver.events(kCueOnly)->listen(out.listener());
  X11SourceEvent fullscreen = focus("foreground-2");
  fullscreen.kind = Kind::fullscreenChanged;
  source.add(focus("foreground-1"));
  source.add(fullscreen);
  source.add(lifecycle(Kind::idleStarted, "lifecycle-1", R"({"idleThresholdSeconds":300})"));
  ASSERT_EQ(out.values.size(), 2u);
  EXPECT_EQ(out.values[0].collectorSequence, 1);
  EXPECT_EQ(out.values[1].collectorSequence, 3);
  const CollectorEventPayload& focusPayload = out.values[0].payload;
  EXPECT_FALSE(focusPayload.hasSubject());
  EXPECT_EQ(focusPayload.windowUuid, std::nullopt);
  EXPECT_EQ(focusPayload.payloadJson, std::nullopt);
  EXPECT_TRUE(focusPayload.isFullscreen);
  const CollectorEventEnvelope idle = out.values[1];
  EXPECT_EQ(idle.payload.payloadJson, R"({"idleThresholdSeconds":300})");
  const CollectorEventEnvelope sanitized = CaptureEnvelopeSanitizer().sanitize(idle, kCueOnly);
  EXPECT_EQ(sanitized.payload.payloadJson, R"({"idleThresholdSeconds":300})");
  EXPECT_TRUE(sanitized.payload.isIdle);
}

TEST(X11CaptureDriver, FullDepthKeepsEverything) {
  ScriptedStream<X11SourceEvent> source;
  X11CaptureDriver driver(source.stream(), "b");
  Recorded<CollectorEventEnvelope> out;
  SourceSubscription subscription = driver.events(kFull)->listen(out.listener());
  X11SourceEvent fullscreen = focus("foreground-2");
  fullscreen.kind = Kind::fullscreenChanged;
  source.add(fullscreen);
  ASSERT_EQ(out.values.size(), 1u);
  EXPECT_EQ(out.values[0].payload.windowTitle, "~/src");
}

TEST(X11CaptureDriver, ReobservationsPassOnlyWhileThePersonIsThere) {
  ScriptedStream<X11SourceEvent> source;
  X11CaptureDriver driver(source.stream(), "b");
  Recorded<CollectorEventEnvelope> out;
  SourceSubscription subscription = driver.events(kFull)->listen(out.listener());
  auto again = [n = 10]() mutable {
    X11SourceEvent e = focus("foreground-" + std::to_string(n++));
    e.kind = Kind::active;
    return e;
  };
  source.add(focus());
  source.add(again());
  for (auto [away, back] : {std::pair{Kind::idleStarted, Kind::idleEnded},
                            std::pair{Kind::screenLocked, Kind::screenUnlocked},
                            std::pair{Kind::systemSuspended, Kind::systemResumed}}) {
    source.add(lifecycle(away, "lifecycle-" + std::string(enumName(away))));
    source.add(again());
    source.add(lifecycle(back, "lifecycle-" + std::string(enumName(back))));
    source.add(again());
  }
  std::vector<std::string> ids;
  for (const CollectorEventEnvelope& e : out.values) ids.push_back(e.eventId.substr(e.eventId.rfind(':') + 1));
  EXPECT_EQ(ids, (std::vector<std::string>{"foreground-1", "foreground-10", "lifecycle-idleStarted",
                                           "lifecycle-idleEnded", "foreground-12", "lifecycle-screenLocked",
                                           "lifecycle-screenUnlocked", "foreground-14", "lifecycle-systemSuspended",
                                           "lifecycle-systemResumed", "foreground-16"}));
  EXPECT_EQ(out.values[1].eventType, CollectorEventType::active);
  EXPECT_EQ(out.values[1].payload.windowTitle, "~/src");
}

TEST(X11CaptureDriver, EachListeningHasItsOwnRunIdAndSequenceFromOne) {
  ScriptedStream<X11SourceEvent> source(/*broadcast=*/true);
  X11CaptureDriver driver(source.stream(), "b");
  auto stream = driver.events(kFull);
  EXPECT_TRUE(stream->isBroadcast());
  Recorded<CollectorEventEnvelope> first;
  Recorded<CollectorEventEnvelope> second;
  SourceSubscription one = stream->listen(first.listener());
  source.add(focus("foreground-1"));
  source.add(focus("foreground-2"));
  one.cancel();
  SourceSubscription two = stream->listen(second.listener());
  source.add(focus("foreground-1"));
  ASSERT_EQ(first.values.size(), 2u);
  ASSERT_EQ(second.values.size(), 1u);
  EXPECT_EQ(second.values[0].collectorSequence, 1);
  auto runIdOf = [](const CollectorEventEnvelope& e) { return e.eventId.substr(0, e.eventId.rfind(':')); };
  EXPECT_EQ(runIdOf(first.values[0]), runIdOf(first.values[1]));
  EXPECT_NE(runIdOf(first.values[0]), runIdOf(second.values[0]));
}

TEST(X11CaptureDriver, PassesErrorsAndEndsWithTheSourceAndCancelsIt) {
  ScriptedStream<X11SourceEvent> source;
  X11CaptureDriver driver(source.stream(), "b");
  Recorded<CollectorEventEnvelope> out;
  SourceSubscription subscription = driver.events(kFull)->listen(out.listener());
  source.fail("X11 foreground read failed: x-connection-lost");
  EXPECT_EQ(out.errors, std::vector<std::string>{"X11 foreground read failed: x-connection-lost"});
  EXPECT_FALSE(out.done);
  source.close();
  EXPECT_TRUE(out.done);

  ScriptedStream<X11SourceEvent> cancelled;
  SourceSubscription other = X11CaptureDriver(cancelled.stream(), "b").events(kFull)->listen(out.listener());
  other.cancel();
  EXPECT_EQ(cancelled.cancels(), 1);
}

TEST(MergeX11EventStreams, NoStreamsEndsAtOnce) {
  Recorded<X11SourceEvent> out;
  SourceSubscription subscription = mergeX11EventStreams({})->listen(out.listener());
  EXPECT_TRUE(out.done);
}

TEST(MergeX11EventStreams, PassesEventsAndErrorsAndEndsAfterTheLastStream) {
  ScriptedStream<X11SourceEvent> a, b, c;
  Recorded<X11SourceEvent> out;
  SourceSubscription subscription = mergeX11EventStreams({a.stream(), b.stream(), c.stream()})->listen(out.listener());
  b.add(focus("foreground-1"));
  a.fail("broken");
  a.close();
  c.add(lifecycle(Kind::idleEnded, "lifecycle-1"));
  b.close();
  EXPECT_FALSE(out.done);
  c.close();
  EXPECT_TRUE(out.done);
  ASSERT_EQ(out.values.size(), 2u);
  EXPECT_EQ(out.values[0].id, "foreground-1");
  EXPECT_EQ(out.values[1].id, "lifecycle-1");
  EXPECT_EQ(out.errors, std::vector<std::string>{"broken"});
}

TEST(MergeX11EventStreams, CancellingCancelsEverySource) {
  ScriptedStream<X11SourceEvent> a, b;
  Recorded<X11SourceEvent> out;
  SourceSubscription subscription = mergeX11EventStreams({a.stream(), b.stream()})->listen(out.listener());
  subscription.cancel();
  EXPECT_EQ(a.cancels(), 1);
  EXPECT_EQ(b.cancels(), 1);
}

TEST(SourceStream, RefusesASecondListener) {
  ScriptedStream<X11SourceEvent> source;
  Recorded<X11SourceEvent> out;
  SourceSubscription first = source.stream()->listen(out.listener());
  EXPECT_THROW((void)source.stream()->listen(out.listener()), StateError);
}

TEST(X11CaptureEnvelopeSource, DeliversEnvelopesThenTheFailureText) {
  ScriptedStream<CollectorEventEnvelope> stream;
  auto source = x11CaptureEnvelopeSource(stream.stream());
  std::vector<CaptureSourceEvent> seen;
  Subscription subscription = source->listen([&](const CaptureSourceEvent& e) { seen.push_back(e); });
  X11EventAdapter adapter("b", "r");
  stream.add(adapter.adapt(focus()));
  stream.fail("X11 lifecycle read failed: x-connection-lost");
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_TRUE(seen[0].envelope);
  EXPECT_EQ(seen[1].failure, "X11 lifecycle read failed: x-connection-lost");
  EXPECT_TRUE(source->ended());
  source.reset();
  EXPECT_EQ(stream.cancels(), 1);
}

}  // namespace
}  // namespace qv::tracking
