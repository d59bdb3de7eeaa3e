#include "tracking_kde_wayland/kde_wayland_event_adapter.h"

#include <gtest/gtest.h>

#include "tracking_contracts/errors.h"
#include "tracking_contracts/normalization_policy.h"
#include "tracking_kde_wayland/kde_wayland_journal_event_parser.h"
#include "tracking_platform_interface/capture_envelope_sanitizer.h"

namespace qv::tracking {
namespace {

KdeWaylandSourceEvent parsed(const std::string& json) {
  KdeWaylandJournalEventParser parser;
  return parser.parseLine("QUILLVANE_KWIN_EVENT " + json).value();
}

TEST(KwinEventAdapter, BuildsTheEnvelopeOfKdeKwin) {
  KdeWaylandEventAdapter adapter("boot-1");
  CollectorEventEnvelope envelope = adapter.adapt(parsed(
      R"({"kind":"windowActivated","observedAt":"2024-01-02T03:04:05Z","currentDesktop":3,)"
      R"("window":{"resourceClass":"org.kde.konsole","resourceName":"konsole","pid":42,"caption":"x",)"
      R"("urlRaw":"https://example.org/","internalId":"{0a1b}"}})"));
  EXPECT_EQ(envelope.eventId, "kde.kwin:windowActivated:1704164645000000:org.kde.konsole:42");
  EXPECT_EQ(envelope.observedAt.micros(), 1704164645000000);
  EXPECT_EQ(envelope.collectorKey, "kde.kwin");
  EXPECT_EQ(envelope.collectorSequence, 1);
  EXPECT_EQ(envelope.bootSessionId, "boot-1");
  EXPECT_EQ(envelope.eventType, CollectorEventType::focusChanged);
  EXPECT_EQ(envelope.payload.appId, "org.kde.konsole");
  EXPECT_EQ(envelope.payload.appName, "konsole");
  EXPECT_EQ(envelope.payload.windowId, "org.kde.konsole:42");
  EXPECT_EQ(envelope.payload.windowUuid, "{0a1b}");
  EXPECT_EQ(envelope.payload.windowTitle, "x");
  EXPECT_EQ(envelope.payload.url, "https://example.org/");
  EXPECT_EQ(envelope.payload.workspaceId, "3");
}

TEST(KwinEventAdapter, RefusesAnotherBootAndCountsEveryEvent) {
  KdeWaylandEventAdapter adapter("boot-1");
  const std::string lock = R"({"kind":"screenLocked","observedAt":"2024-01-02T03:04:05Z","state":"locked",)"
                           R"("lifecycleOrder":1,"lifecycleDeliveryId":"d1","bootSessionId":)";
  EXPECT_EQ(adapter.adapt(parsed(lock + R"("boot-1"})")).collectorSequence, 1);
  try {
    adapter.adapt(parsed(lock + R"("boot-0"})"));
    ADD_FAILURE() << "accepted another boot";
  } catch (const StateError& error) {
    EXPECT_STREQ(error.what(), "lifecycle observation belongs to another boot");
  }
  // Events without a boot id pass; the refused one used up number 2.
  CollectorEventEnvelope idle = adapter.adapt(parsed(R"({"kind":"idleEnded","observedAt":"2024-01-02T03:04:06Z"})"));
  EXPECT_EQ(idle.collectorSequence, 3);
  EXPECT_EQ(idle.bootSessionId, "boot-1");
}

TEST(KwinEventAdapter, SequencesRunOnAcrossCaptureRuns) {
  KdeWaylandEventAdapter adapter("boot-1");
  KdeWaylandSourceEvent event = parsed(R"({"kind":"idleEnded","observedAt":"2024-01-02T03:04:05Z"})");
  // A capture run is one listener of the delegate's stream; the adapter
  // outlives it, so a second run goes on counting.
  std::vector<std::int64_t> sequences;
  for (int run = 0; run < 2; ++run) {
    for (int i = 0; i < 2; ++i) sequences.push_back(adapter.adapt(event).collectorSequence);
  }
  EXPECT_EQ(sequences, (std::vector<std::int64_t>{1, 2, 3, 4}));
}

TEST(KwinEventAdapter, LifecycleEnvelopesPassTheSanitizer) {
  KdeWaylandEventAdapter adapter("boot-1");
  NormalizationPolicy policy;
  CaptureEnvelopeSanitizer sanitizer;
  const char* lines[] = {
      R"({"kind":"screenLocked","observedAt":"2024-01-02T03:04:05Z","state":"locked","lifecycleOrder":2.0,)"
      R"("bootSessionId":"boot-1","lifecycleDeliveryId":"lock-1","reason":"logind"})",
      R"({"kind":"screenUnlocked","observedAt":"2024-01-02T03:05:05Z","state":"unlocked","lifecycleOrder":3,)"
      R"("bootSessionId":"boot-1","lifecycleDeliveryId":"unlock-1"})",
      R"({"kind":"systemResumed","observedAt":"2024-01-02T03:06:05Z","deliveryId":"resume-1"})",
      R"({"kind":"idleStarted","observedAt":"2024-01-02T03:07:05Z","idleThresholdSeconds":300})",
      R"({"kind":"helperStarted","observedAt":"2024-01-02T03:00:00Z","state":"unknown","lifecycleOrder":1,)"
      R"("bootSessionId":"boot-1"})",
  };
  for (const char* line : lines) {
    CollectorEventEnvelope envelope = adapter.adapt(parsed(line));
    EXPECT_NO_THROW(sanitizer.sanitize(envelope, policy)) << line;
  }
  CollectorEventEnvelope locked = adapter.adapt(parsed(lines[0]));
  EXPECT_EQ(locked.eventId, "kde.kwin:delivery:lock-1");
  EXPECT_EQ(locked.payload.authoritativeLockState, true);
  EXPECT_EQ(locked.payload.lifecycleOrder, 2);
}

}  // namespace
}  // namespace qv::tracking
