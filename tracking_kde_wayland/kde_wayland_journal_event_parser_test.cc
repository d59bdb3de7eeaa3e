#include "tracking_kde_wayland/kde_wayland_journal_event_parser.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

#include "base/time/iso8601.h"
#include "tracking_contracts/errors.h"
#include "tracking_contracts/json_reading.h"

namespace qv::tracking {
namespace {

using Kind = KdeWaylandSourceEventKind;

constexpr std::int64_t kKonsoleMicros = 1704164645000000;  // 2024-01-02T03:04:05Z

std::string kwinLine(const std::string& json) { return "QUILLVANE_KWIN_EVENT " + json; }

class KwinEventParser : public ::testing::Test {
 protected:
  KdeWaylandSourceEvent parse(const std::string& line) const {
    std::optional<KdeWaylandSourceEvent> event = parser.parseLine(line);
    EXPECT_TRUE(event.has_value()) << line;
    return event.value_or(KdeWaylandSourceEvent{});
  }

  FakeClock clock{Instant::fromMicros(1767225600000000)};  // 2026-01-01T00:00:00Z
  KdeWaylandJournalEventParser parser{clock};
};

TEST_F(KwinEventParser, ReadsTheMarkerAnywhereInTheLine) {
  KdeWaylandSourceEvent event = parse(
      "Jan 02 03:04:05 host kwin_wayland[812]: js: " +
      kwinLine(R"({"kind":"windowActivated","observedAt":"2024-01-02T03:04:05Z",)"
               R"("window":{"resourceClass":"org.kde.konsole","resourceName":"konsole","pid":42,"caption":"x",)"
               R"("urlRaw":"https://example.org/","internalId":"{0a1b}","fullScreen":true},"currentDesktop":"2"}   )"));
  EXPECT_EQ(event.sourceEventId, "windowActivated:1704164645000000:org.kde.konsole:42");
  EXPECT_EQ(event.observedAt.micros(), kKonsoleMicros);
  EXPECT_EQ(event.kind, Kind::focusChanged);
  EXPECT_EQ(event.windowId, "org.kde.konsole:42");
  EXPECT_EQ(event.resourceClass, "org.kde.konsole");
  EXPECT_EQ(event.resourceName, "konsole");
  EXPECT_EQ(event.internalId, "{0a1b}");
  EXPECT_EQ(event.caption, "x");
  EXPECT_EQ(event.url, "https://example.org/");
  EXPECT_EQ(event.workspaceId, "2");
  EXPECT_TRUE(event.isFullscreen);
  EXPECT_FALSE(event.isIdle);
  EXPECT_FALSE(event.isLocked);
  EXPECT_FALSE(event.deliveryId.has_value());
  // The title and the URL never reach the stored payload.
  EXPECT_EQ(event.payloadJson,
            R"({"kind":"windowActivated","observedAt":"2024-01-02T03:04:05Z",)"
            R"("window":{"resourceClass":"org.kde.konsole","resourceName":"konsole","pid":42,)"
            R"("internalId":"{0a1b}","fullScreen":true},"currentDesktop":"2"})");
}

TEST_F(KwinEventParser, KonsoleExampleKeepsOnlyClassAndPidInThePayloadWindow) {
  KdeWaylandSourceEvent event = parse(kwinLine(
      R"({"kind":"windowActivated","observedAt":"2024-01-02T03:04:05Z",)"
      R"("window":{"resourceClass":"org.kde.konsole","pid":42,"caption":"x"}})"));
  EXPECT_EQ(event.sourceEventId, "windowActivated:1704164645000000:org.kde.konsole:42");
  EXPECT_EQ(event.caption, "x");
  Json payload = Json::parse(event.payloadJson);
  EXPECT_EQ(payload["window"], Json::parse(R"({"resourceClass":"org.kde.konsole","pid":42})"));
}

TEST_F(KwinEventParser, WindowIdsFromClassAndPid) {
  struct Case {
    std::string window;
    std::optional<std::string> windowId;
    std::string sourceSuffix;
  };
  const Case cases[] = {
      {"", std::nullopt, ":no-window"},
      {R"(,"window":"not an object")", std::nullopt, ":no-window"},
      {R"(,"window":{"pid":"77"})", "77", ":77"},
      {R"(,"window":{"resourceClass":"org.kde.kate"})", "org.kde.kate", ":org.kde.kate"},
      {R"(,"window":{"resourceClass":"","pid":null,"caption":5})", std::nullopt, ":no-window"},
      {R"(,"window":{"resourceClass":"a","pid":true})", "a:true", ":a:true"},
  };
  for (const Case& c : cases) {
    KdeWaylandSourceEvent event =
        parse(kwinLine(R"({"kind":"windowMetadataChanged","observedAt":"2024-01-02T03:04:05Z")" + c.window + "}"));
    EXPECT_EQ(event.windowId, c.windowId) << c.window;
    EXPECT_EQ(event.sourceEventId, "windowMetadataChanged:1704164645000000" + c.sourceSuffix) << c.window;
    EXPECT_FALSE(event.caption.has_value()) << c.window;
  }
}

TEST_F(KwinEventParser, CurrentDesktopAsTextOrInteger) {
  struct Case {
    std::string desktop;
    std::optional<std::string> workspaceId;
  };
  const Case cases[] = {{"3", "3"}, {R"("")", std::nullopt}, {R"("Desktop 2")", "Desktop 2"},
                        {"3.5", std::nullopt}, {"null", std::nullopt}, {"[1]", std::nullopt}};
  for (const Case& c : cases) {
    KdeWaylandSourceEvent event = parse(kwinLine(
        R"({"kind":"workspaceChanged","observedAt":"2024-01-02T03:04:05Z","currentDesktop":)" + c.desktop + "}"));
    EXPECT_EQ(event.workspaceId, c.workspaceId) << c.desktop;
    EXPECT_EQ(event.kind, Kind::workspaceChanged);
  }
}

TEST_F(KwinEventParser, KindsMapByTheTable) {
  struct Case {
    std::string kwinKind;
    Kind kind;
  };
  const Case cases[] = {
      {"startup", Kind::collectorStateChanged},     {"helperStarted", Kind::collectorStateChanged},
      {"windowActivated", Kind::focusChanged},      {"windowMetadataChanged", Kind::windowMetadataChanged},
      {"workspaceChanged", Kind::workspaceChanged}, {"idleStarted", Kind::idleStarted},
      {"idleEnded", Kind::idleEnded},               {"screenLocked", Kind::screenLocked},
      {"screenUnlocked", Kind::screenUnlocked},     {"systemSuspended", Kind::systemSuspended},
      {"systemResumed", Kind::systemResumed},
  };
  for (const Case& c : cases) {
    KdeWaylandSourceEvent event =
        parse(kwinLine(R"({"kind":")" + c.kwinKind + R"(","observedAt":"2024-01-02T03:04:05Z"})"));
    EXPECT_EQ(event.kind, c.kind) << c.kwinKind;
    EXPECT_EQ(event.isIdle, c.kwinKind == "idleStarted") << c.kwinKind;
    EXPECT_EQ(event.isLocked, c.kwinKind == "screenLocked") << c.kwinKind;
  }
}

TEST_F(KwinEventParser, RefusesMalformedEvents) {
  struct Case {
    std::string json;
    std::string message;
  };
  const std::string at = R"("observedAt":"2024-01-02T03:04:05Z")";
  const Case cases[] = {
      {"[1,2]", "KWin event payload must be a JSON object."},
      {R"("text")", "KWin event payload must be a JSON object."},
      {R"({"kind":"windowActivated"})", "KWin event requires kind and observedAt."},
      {"{" + at + "}", "KWin event requires kind and observedAt."},
      {R"({"kind":"windowOpened",)" + at + "}", "Unsupported KWin event kind: windowOpened"},
      {R"({"kind":"screenLocked",)" + at + R"(,"state":"asleep","lifecycleOrder":1,"bootSessionId":"b"})",
       "Authoritative lock state must be locked, unlocked, or unknown."},
      {R"({"kind":"screenLocked",)" + at + R"(,"state":true,"lifecycleOrder":1,"bootSessionId":"b"})",
       "Authoritative lock state must be locked, unlocked, or unknown."},
      {R"({"kind":"screenUnlocked",)" + at + R"(,"state":"locked","lifecycleOrder":1,"bootSessionId":"b"})",
       "Authoritative lock state does not match its compatible event kind."},
      {R"({"kind":"windowActivated",)" + at + R"(,"state":"locked","lifecycleOrder":1,"bootSessionId":"b"})",
       "Authoritative lock state does not match its compatible event kind."},
      {R"({"kind":"startup",)" + at + R"(,"state":"unknown","lifecycleOrder":1,"bootSessionId":"b"})",
       "Authoritative lock state does not match its compatible event kind."},
      {R"({"kind":"screenLocked",)" + at + R"(,"state":"locked","lifecycleOrder":0,"bootSessionId":"b"})",
       "Authoritative lock state requires lifecycleOrder and bootSessionId."},
      {R"({"kind":"screenLocked",)" + at + R"(,"state":"locked","bootSessionId":"b"})",
       "Authoritative lock state requires lifecycleOrder and bootSessionId."},
      {R"({"kind":"screenLocked",)" + at + R"(,"state":"locked","lifecycleOrder":1,"bootSessionId":""})",
       "Authoritative lock state requires lifecycleOrder and bootSessionId."},
      {R"({"kind":"screenLocked",)" + at + R"(,"state":"locked","lifecycleOrder":1})",
       "Authoritative lock state requires lifecycleOrder and bootSessionId."},
      {R"({"kind":"screenLocked",)" + at + R"(,"state":"locked","lifecycleOrder":1.5,"bootSessionId":"b"})",
       "lifecycleOrder must be an integer JSON number."},
  };
  for (const Case& c : cases) {
    try {
      parser.parseLine(kwinLine(c.json));
      ADD_FAILURE() << "accepted " << c.json;
    } catch (const FormatError& error) {
      EXPECT_EQ(std::string(error.what()), c.message) << c.json;
    }
  }
}

TEST_F(KwinEventParser, RefusesTextThatIsNoJsonOrNoTime) {
  EXPECT_THROW(parser.parseLine(kwinLine("{not json")), FormatError);
  EXPECT_THROW(parser.parseLine(kwinLine(R"({"kind":"idleEnded","observedAt":"yesterday"})")), FormatError);
  EXPECT_THROW(parser.parseLine(kwinLine(std::string(100, '[') + std::string(100, ']'))), FormatError);
  EXPECT_THROW(parser.parseLine(kwinLine(R"({"kind":7,"observedAt":"2024-01-02T03:04:05Z"})")), TypeError);
  EXPECT_THROW(parser.parseLine(kwinLine(R"({"kind":"idleEnded","observedAt":"2024-01-02T03:04:05Z","deliveryId":4})")),
               TypeError);
}

TEST_F(KwinEventParser, LockStatesWithTheirKinds) {
  const std::string tail = R"(,"observedAt":"2024-01-02T03:04:05Z","lifecycleOrder":2.0,"bootSessionId":"boot-1",)"
                           R"("lifecycleDeliveryId":"lock-7","deliveryId":"other","reason":"logind"})";
  KdeWaylandSourceEvent locked = parse(kwinLine(R"({"kind":"screenLocked","state":"locked")" + tail));
  EXPECT_EQ(locked.authoritativeLocked, true);
  EXPECT_TRUE(locked.isLocked);
  EXPECT_EQ(locked.lifecycleOrder, 2);
  EXPECT_EQ(locked.bootSessionId, "boot-1");
  EXPECT_EQ(locked.deliveryId, "lock-7");
  EXPECT_EQ(locked.sourceEventId, "delivery:lock-7");
  EXPECT_EQ(locked.payloadJson,
            R"({"kind":"screenLocked","reason":"logind","deliveryId":"lock-7","state":"locked",)"
            R"("bootSessionId":"boot-1","lifecycleOrder":2.0})");

  KdeWaylandSourceEvent unlocked = parse(kwinLine(R"({"kind":"screenUnlocked","state":"unlocked")" + tail));
  EXPECT_EQ(unlocked.authoritativeLocked, false);
  EXPECT_FALSE(unlocked.isLocked);

  KdeWaylandSourceEvent started = parse(kwinLine(R"({"kind":"helperStarted","state":"unknown")" + tail));
  EXPECT_EQ(started.kind, Kind::collectorStateChanged);
  EXPECT_FALSE(started.authoritativeLocked.has_value());
  EXPECT_FALSE(started.isLocked);
  EXPECT_EQ(started.payloadJson,
            R"({"kind":"helperStarted","reason":"logind","deliveryId":"lock-7","state":"unknown",)"
            R"("bootSessionId":"boot-1","lifecycleOrder":2.0})");
}

TEST_F(KwinEventParser, LifecyclePayloadKeepsOnlyCueMembers) {
  KdeWaylandSourceEvent idle = parse(kwinLine(
      R"({"kind":"idleStarted","observedAt":"2024-01-02T03:04:05Z","reason":"timeout","idleThresholdSeconds":300,)"
      R"("window":{"resourceClass":"org.kde.kate","caption":"secret"},"currentDesktop":"1","extra":1})"));
  EXPECT_EQ(idle.payloadJson, R"({"kind":"idleStarted","reason":"timeout","idleThresholdSeconds":300})");
  EXPECT_TRUE(idle.isIdle);

  KdeWaylandSourceEvent resumed = parse(kwinLine(
      R"({"kind":"systemResumed","observedAt":"2024-01-02T03:04:05Z","deliveryId":"resume-3","reason":7})"));
  EXPECT_EQ(resumed.deliveryId, "resume-3");
  EXPECT_EQ(resumed.sourceEventId, "delivery:resume-3");
  EXPECT_EQ(resumed.payloadJson, R"({"kind":"systemResumed","deliveryId":"resume-3"})");

  // Without a state only "deliveryId" names a delivery.
  KdeWaylandSourceEvent ended = parse(kwinLine(
      R"({"kind":"idleEnded","observedAt":"2024-01-02T03:04:05Z","lifecycleDeliveryId":"x"})"));
  EXPECT_FALSE(ended.deliveryId.has_value());
  EXPECT_EQ(ended.sourceEventId, "idleEnded:1704164645000000:no-window");
}

TEST_F(KwinEventParser, AnEmptyDeliveryIdIsNoDelivery) {
  KdeWaylandSourceEvent event =
      parse(kwinLine(R"({"kind":"systemResumed","observedAt":"2024-01-02T03:04:05Z","deliveryId":""})"));
  EXPECT_FALSE(event.deliveryId.has_value());
  EXPECT_EQ(event.sourceEventId, "systemResumed:1704164645000000:no-window");
}

class ScopedTz {
 public:
  explicit ScopedTz(const char* zone) {
    if (const char* old = std::getenv("TZ")) saved_ = old;
    setenv("TZ", zone, 1);
    tzset();
  }
  ~ScopedTz() {
    if (saved_) {
      setenv("TZ", saved_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::optional<std::string> saved_;
};

TEST_F(KwinEventParser, TimesWithoutOffsetAreLocal) {
  ScopedTz zone("Asia/Kolkata");
  KdeWaylandSourceEvent local = parse(kwinLine(R"({"kind":"idleEnded","observedAt":"2024-01-02T08:34:05"})"));
  EXPECT_EQ(local.observedAt.micros(), kKonsoleMicros);
  KdeWaylandSourceEvent offset = parse(kwinLine(R"({"kind":"idleEnded","observedAt":"2024-01-02T04:04:05+01:00"})"));
  EXPECT_EQ(offset.observedAt.micros(), kKonsoleMicros);
}

TEST_F(KwinEventParser, LegacyLines) {
  KdeWaylandSourceEvent kate = parse("Notes | org.kde.kate | kate | 77 | 2");
  EXPECT_EQ(kate.kind, Kind::focusChanged);
  EXPECT_EQ(kate.windowId, "org.kde.kate:77");
  EXPECT_EQ(kate.workspaceId, "2");
  EXPECT_EQ(kate.caption, "Notes");
  EXPECT_EQ(kate.resourceClass, "org.kde.kate");
  EXPECT_EQ(kate.resourceName, "kate");
  EXPECT_EQ(kate.observedAt, clock.now());
  EXPECT_EQ(kate.sourceEventId, "legacyPipeWindowActivated:1767225600000000:org.kde.kate:77");
  EXPECT_FALSE(kate.internalId.has_value());
  EXPECT_FALSE(kate.deliveryId.has_value());
  EXPECT_EQ(kate.payloadJson,
            R"({"observedAt":"2026-01-01T00:00:00.000Z","kind":"legacyPipeWindowActivated",)"
            R"("window":{"resourceClass":"org.kde.kate","resourceName":"kate","pid":"77"},"currentDesktop":"2"})");

  KdeWaylandSourceEvent titleOnly = parse("  Notes  | null | undefined |  | ");
  EXPECT_EQ(titleOnly.caption, "Notes");
  EXPECT_FALSE(titleOnly.windowId.has_value());
  EXPECT_EQ(titleOnly.sourceEventId, "legacyPipeWindowActivated:1767225600000000:no-window");
  EXPECT_EQ(titleOnly.payloadJson,
            R"({"observedAt":"2026-01-01T00:00:00.000Z","kind":"legacyPipeWindowActivated",)"
            R"("window":{"resourceClass":null,"resourceName":null,"pid":null},"currentDesktop":null})");

  for (const char* line : {" | undefined | null |  | 2", "a | b | c | d", "a | b | c | d | e | f", "", "plain text",
                           "a|b|c|d|e"}) {
    EXPECT_FALSE(parser.parseLine(line).has_value()) << line;
  }
}

TEST_F(KwinEventParser, InvalidUtf8BecomesReplacementCharacters) {
  KdeWaylandSourceEvent event = parse("Bad \xff title | org.kde.kate | kate | 77 | 2");
  EXPECT_EQ(event.caption, "Bad \xEF\xBF\xBD title");
  KdeWaylandSourceEvent json = parse(kwinLine(
      "{\"kind\":\"windowActivated\",\"observedAt\":\"2024-01-02T03:04:05Z\",\"window\":{\"caption\":\"a\xc3\"}}"));
  EXPECT_EQ(json.caption, "a\xEF\xBF\xBD");
}

}  // namespace
}  // namespace qv::tracking
