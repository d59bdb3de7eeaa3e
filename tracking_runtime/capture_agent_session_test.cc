#include "tracking_runtime/capture_agent_session.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>

#include "base/async/detach.h"
#include "base/fs/atomic_file.h"
#include "tracking_contracts/capture_policy_file.h"
#include "tracking_runtime/capture_runtime_test_support.h"

namespace qv::tracking {
namespace {

using ::testing::ElementsAre;
using namespace testing_support;
using namespace std::chrono_literals;

class CaptureAgentSessionTest : public ::testing::Test {
 protected:
  CaptureAgentSessionTest() {
    metadata.identity.collectorKey = "linux.x11";
    driver = std::make_shared<test::ScriptedScreenshotDriver>(clock());
  }

  VirtualClock& clock() { return scheduler.clock(); }
  Instant now() { return clock().now(); }
  std::filesystem::path policyFile() const { return dir / "capture-policy.json"; }

  CaptureAgentPolicySnapshot policy(Instant generatedAt) { return policyFor(dir, generatedAt, generatedAt + 900s); }
  CaptureAgentPolicySnapshot screenshotPolicy(std::int64_t settleMs = 0) {
    CaptureAgentPolicySnapshot s = policy(now());
    s.screenshotEnabled = true;
    s.screenshotMode = ScreenshotMode::activeWindow;
    s.screenshotSettleDelayMs = settleMs;
    s.screenshotMinIntervalMs = 0;
    return s;
  }
  void publish(const CaptureAgentPolicySnapshot& snapshot) {
    std::filesystem::create_directories(dir);
    writeFileAtomically(policyFile(), snapshot.toJson().dump());
  }

  // Runs a durable session over `envelopes` (the channel closes after them,
  // or after `feed` ran when given).
  CaptureAgentSessionResult runSession(std::vector<CollectorEventEnvelope> envelopes,
                                       std::function<Task<void>(EnvelopeChannel&)> feed = {}) {
    auto channel = std::make_shared<EnvelopeChannel>();
    for (auto& envelope : envelopes) channel->add(std::move(envelope));
    if (!feed) channel->close();
    CaptureAgentDurableSession session(
        policyFile(), [this](const CaptureAgentPolicySnapshot&) { return acceptsRenewal; }, metadata, channel,
        driver, [this](const CaptureAgentSessionProgress& p) { progress.push_back(p); }, clock());
    auto body = [&]() -> Task<CaptureAgentSessionResult> {
      Completer<void> done;
      Task<void> finished = done.future();
      std::optional<CaptureAgentSessionResult> result;
      std::exception_ptr failure;
      detach(runInto(session, dir, result, failure, done));
      if (feed) {
        Task<void> feeding = feed(*channel);
        co_await std::move(feeding);
        channel->close();
      }
      co_await std::move(finished);
      if (failure) std::rethrow_exception(failure);
      co_return *result;
    };
    return runTaskVirtual(scheduler, body());
  }

  static Task<void> runInto(CaptureAgentDurableSession& session, std::filesystem::path dir,
                            std::optional<CaptureAgentSessionResult>& result, std::exception_ptr& failure,
                            Completer<void> done) {
    try {
      result = co_await session.run((dir / "screenshots").string(), dir.string());
    } catch (...) {
      failure = std::current_exception();
    }
    done.complete();
  }

  CollectorEventEnvelope shown(const std::string& id, std::int64_t sequence, std::string window = "w-1") {
    return test::scriptedFocus(id, now(), sequence, "code", "main.cc - quillvane", std::move(window));
  }

  VirtualScheduler scheduler{kStart};
  test::TempDir temp;
  std::filesystem::path dir = temp.path() / "autotracking";
  CollectorMetadata metadata;
  std::shared_ptr<test::ScriptedScreenshotDriver> driver;
  std::vector<CaptureAgentSessionProgress> progress;
  bool acceptsRenewal = true;
};

TEST_F(CaptureAgentSessionTest, ARepeatedEnvelopeIsObservedAgainAndCountedAsADuplicate) {
  publish(policy(now()));
  CaptureAgentSessionResult result = runSession({shown("x:1", 1), shown("x:1", 1)});
  EXPECT_EQ(result, (CaptureAgentSessionResult{CaptureAgentHealthState::healthy, std::nullopt, 2, 1, 1, 0}));
  EXPECT_EQ(journalRows(dir).size(), 1u);
  ASSERT_EQ(progress.size(), 4u);
  EXPECT_EQ(progress[0].appended, 1);
  EXPECT_EQ(progress[0].lastEventId, "x:1");
  EXPECT_EQ(progress[0].lastEventType, CollectorEventType::focusChanged);
  EXPECT_EQ(progress[0].liveActivity->appLabel, "code");
  EXPECT_EQ(progress[3].duplicates, 1);
}

TEST_F(CaptureAgentSessionTest, APolicyThatCannotBeUsedBlocksTheSessionBeforeAnythingIsOpened) {
  struct Row {
    std::string name;
    std::optional<std::string> file;
    CapturePolicyValidationFailure failure;
  };
  CaptureAgentPolicySnapshot expired = policy(now() - 901s);
  CaptureAgentPolicySnapshot foreign = policy(now());
  foreign.storageRoot = temp.path().string();
  CaptureAgentPolicySnapshot schema = policy(now());
  schema.schemaVersion = 2;
  const std::vector<Row> rows = {
      {"missing", std::nullopt, CapturePolicyValidationFailure::missing},
      {"syntax", "{", CapturePolicyValidationFailure::corrupt},
      {"not an object", "[]", CapturePolicyValidationFailure::corrupt},
      {"expired", expired.toJson().dump(), CapturePolicyValidationFailure::stale},
      {"outside the storage root", foreign.toJson().dump(), CapturePolicyValidationFailure::unsupportedStorage},
      {"schema", schema.toJson().dump(), CapturePolicyValidationFailure::incompatibleSchema},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    if (row.file) writeFileAtomically(policyFile(), *row.file);
    CaptureAgentSessionResult result = runSession({shown("x:1", 1)});
    EXPECT_EQ(result, (CaptureAgentSessionResult{CaptureAgentHealthState::blocked, row.failure}));
    EXPECT_FALSE(std::filesystem::exists(dir / "raw"));
  }
}

TEST_F(CaptureAgentSessionTest, AStorageRootReachedThroughASymbolicLinkIsUnsupported) {
  std::filesystem::create_directories(temp.path() / "real");
  std::filesystem::create_symlink(temp.path() / "real", dir);
  publish(policy(now()));
  CaptureAgentSessionResult result = runSession({shown("x:1", 1)});
  EXPECT_EQ(result, (CaptureAgentSessionResult{CaptureAgentHealthState::blocked,
                                               CapturePolicyValidationFailure::unsupportedStorage}));
  EXPECT_FALSE(std::filesystem::exists(temp.path() / "real/raw"));
}

TEST_F(CaptureAgentSessionTest, SymbolicLinkSegmentsAreFoundUpToTheFirstMissingPart) {
  const std::filesystem::path base = temp.path();
  std::filesystem::create_directories(base / "real/inner");
  std::filesystem::create_symlink(base / "real", base / "link");
  struct Row {
    std::string path;
    bool expected;
  };
  for (const Row& row : std::vector<Row>{
           {(base / "real/inner/file").string(), false},
           {(base / "link/inner").string(), true},
           {(base / "missing/link").string(), false},
           {(base / "real/../real").string(), true},
           {(base / "./real//inner/").string(), false},
           {"relative/link", false},
           {"/", false},
       }) {
    SCOPED_TRACE(row.path);
    EXPECT_EQ(hasSymlinkSegment(row.path), row.expected);
  }
  std::string backslashed = (base / "link").string();
  std::replace(backslashed.begin(), backslashed.end(), '/', '\\');
  EXPECT_TRUE(hasSymlinkSegment(backslashed));
}

TEST_F(CaptureAgentSessionTest, AManualPolicyEndsAtOnceWithoutReadingOrOpening) {
  CaptureAgentPolicySnapshot manual = policy(now());
  manual.operatingMode = OperatingMode::manual;
  publish(manual);
  EXPECT_EQ(runSession({shown("x:1", 1)}), CaptureAgentSessionResult{});
  EXPECT_FALSE(std::filesystem::exists(dir / "raw"));
}

TEST_F(CaptureAgentSessionTest, TheScreenshotTickFollowsSettleDelayAndRefreshInterval) {
  struct Row {
    std::int64_t settleMs;
    std::optional<std::int64_t> refreshMs;
    std::int64_t minimumMs;
    Duration tick;
  };
  for (const Row& row : std::vector<Row>{{0, std::nullopt, 0, 100ms},
                                         {3000, 10000, 0, 1s},
                                         {500, 600, 600, 300ms},
                                         {500, 600, 400, 300ms},
                                         {1000, 300000, 0, 1s},
                                         {350, 0, 60000, 350ms}}) {
    CaptureAgentPolicySnapshot s = policy(now());
    s.screenshotSettleDelayMs = row.settleMs;
    s.screenshotRefreshIntervalMs = row.refreshMs;
    s.screenshotMinIntervalMs = row.minimumMs;
    EXPECT_EQ(screenshotTickInterval(effectiveScreenshotRefreshInterval(s), row.settleMs), row.tick) << row.settleMs;
  }
  CaptureAgentPolicySnapshot s = policy(now());
  s.screenshotRefreshIntervalMs = 300000;
  EXPECT_EQ(screenshotTickInterval(effectiveScreenshotRefreshInterval(s), 5000), 1s);
  EXPECT_EQ(screenshotTickInterval(std::chrono::milliseconds(300000), 100000), 1s);
  EXPECT_EQ(screenshotTickInterval(std::chrono::seconds(120), 100000), 1s);
  EXPECT_EQ(screenshotTickInterval(std::chrono::milliseconds(1500), 100000), 750ms);
}

TEST_F(CaptureAgentSessionTest, AnEnvelopePastTheExpiryIsJournaledOnlyWhenTheRenewalIsAccepted) {
  for (bool accepted : {true, false}) {
    SCOPED_TRACE(accepted);
    std::filesystem::remove_all(dir);
    acceptsRenewal = accepted;
    publish(policy(now()));
    CaptureAgentSessionResult result = runSession({shown("x:1", 1)}, [&](EnvelopeChannel& channel) -> Task<void> {
      co_await sleepFor(901s);
      publish(policy(now()));  // the same rules with a later expiry
      channel.add(shown("x:2", 2));
      co_await sleepFor(1s);
    });
    if (accepted) {
      EXPECT_EQ(result, (CaptureAgentSessionResult{CaptureAgentHealthState::healthy, std::nullopt, 2, 2, 0, 0}));
    } else {
      EXPECT_EQ(result, (CaptureAgentSessionResult{CaptureAgentHealthState::blocked,
                                                   CapturePolicyValidationFailure::stale, 1, 1, 0, 0}));
    }
  }
}

TEST_F(CaptureAgentSessionTest, AnObservationAtAnInstantOffTheClockIsRefusedAloneAndCaptureGoesOn) {
  publish(policy(now()));
  auto at = [this](const std::string& id, std::int64_t sequence, Instant observedAt) {
    CollectorEventEnvelope envelope = shown(id, sequence);
    envelope.observedAt = observedAt;
    return envelope;
  };
  CaptureAgentSessionResult result = runSession({
      at("x:1", 1, now() + std::chrono::hours(24 * 365 * 30)),       // a source clock far ahead
      at("x:2", 2, Instant::fromSeconds(-62167219200) - 1us),        // before the year 0000
      at("x:3", 3, Instant::fromSeconds(253402300800)),              // the year 10000
      at("x:4", 4, Instant::fromMicros(std::numeric_limits<std::int64_t>::min())),
      shown("x:5", 5),
  });
  EXPECT_EQ(result.health, CaptureAgentHealthState::healthy);
  EXPECT_EQ(result.failure, std::nullopt);
  EXPECT_EQ(result.observed, 5);
  EXPECT_EQ(result.refused, 4);
  EXPECT_EQ(result.appended, 1);
  EXPECT_EQ(describeRows(journalRows(dir)), (std::vector<std::string>{"x:5"}));
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back().refused, 4);
  EXPECT_EQ(progress.back().lastEventObservedAt, now());
}

TEST_F(CaptureAgentSessionTest, ASettledWindowIsCapturedIntoTheScreenshotCache) {
  publish(screenshotPolicy(0));
  CaptureAgentSessionResult result = runSession({shown("x:1", 1)}, [&](EnvelopeChannel&) -> Task<void> {
    co_await sleepFor(1s);
  });
  EXPECT_EQ(result.appended, 1);
  EXPECT_EQ(result.screenshotCacheEntries, 1);
  ASSERT_EQ(driver->calls().size(), 1u);
  EXPECT_EQ(driver->calls()[0].cacheKey, "linux.x11/boot-1/1-x_1");
  ScreenshotSideCacheStore store =
      ScreenshotSideCacheStore::file(dir / "screenshots/index.sqlite", FileScreenshotCacheBackend(dir / "screenshots"));
  std::optional<ScreenshotSideCacheEntry> entry = store.describe("linux.x11/boot-1/1-x_1");
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->status, ScreenshotSideCacheStatus::captured);
  EXPECT_EQ(entry->reference.eventId, "x:1");
  EXPECT_EQ(entry->policySnapshotVersion, "quillvane-desktop-v1");
  EXPECT_EQ(store.resolve("linux.x11/boot-1/1-x_1")->bytes, "JPEG-1");
  EXPECT_EQ(progress.back().screenshotCacheEntries, 1);
}

TEST_F(CaptureAgentSessionTest, ScreenshotTicksThatTakeNothingReportNothing) {
  publish(screenshotPolicy(0));
  // A minute of ticks (ten a second) after one settled window.
  runSession({shown("x:1", 1)}, [&](EnvelopeChannel&) -> Task<void> { co_await sleepFor(60s); });
  ASSERT_EQ(driver->calls().size(), 1u);
  // The journaled event and the screenshot taken; nothing for the idle ticks.
  EXPECT_LE(progress.size(), 3u);
  EXPECT_EQ(progress.back().screenshotCacheEntries, 1);
}

// The program's own windows (as X11 names their class, as Wayland names the
// application) are journaled without what they show and never photographed.
TEST_F(CaptureAgentSessionTest, TheProgramsOwnWindowsKeepNeitherSubjectNorScreenshot) {
  publish(screenshotPolicy(0));
  CollectorEventEnvelope x11 = test::scriptedFocus("own:1", now(), 1, "App.quillvane.Tracker", "Set up automated capture",
                                                   "0x2200004");
  x11.payload.payloadJson = R"({"window":"0x2200004","wmClass":"App.quillvane.Tracker"})";
  CollectorEventEnvelope wayland = test::scriptedFocus("own:2", now() + 2s, 2, "app.quillvane.Tracker.desktop",
                                                       "Quillvane Tracker", "w-9");
  CaptureAgentSessionResult result = runSession({x11}, [&](EnvelopeChannel& channel) -> Task<void> {
    co_await sleepFor(2s);
    channel.add(wayland);
    co_await sleepFor(2s);
  });
  EXPECT_EQ(result.appended, 2);
  EXPECT_TRUE(driver->calls().empty());
  EXPECT_EQ(result.screenshotCacheEntries, 0);
  const std::vector<RawActivityEvent> rows = testing_support::journalRows(dir);
  ASSERT_EQ(rows.size(), 2u);
  for (const RawActivityEvent& row : rows) {
    SCOPED_TRACE(row.eventId);
    EXPECT_EQ(row.eventType, CollectorEventType::focusChanged);
    EXPECT_FALSE(row.subjectAppId);
    EXPECT_FALSE(row.subjectAppNameRaw);
    EXPECT_FALSE(row.subjectWindowTitleRaw);
    EXPECT_FALSE(row.subjectWindowIdRaw);
    EXPECT_FALSE(row.payloadJson);
  }
  ASSERT_TRUE(progress.back().liveActivity);
  EXPECT_FALSE(progress.back().liveActivity->appLabel);
}

TEST_F(CaptureAgentSessionTest, AnEmptyFrameNeverReplacesACapturedPicture) {
  CaptureAgentPolicySnapshot s = screenshotPolicy(0);
  s.screenshotRefreshIntervalMs = 2000;
  publish(s);
  driver->script({test::ScriptedScreenshotDriver::Outcome::frame, test::ScriptedScreenshotDriver::Outcome::emptyFrame});
  runSession({shown("x:1", 1)}, [&](EnvelopeChannel&) -> Task<void> { co_await sleepFor(3s); });
  EXPECT_GE(driver->calls().size(), 2u);
  ScreenshotSideCacheStore store =
      ScreenshotSideCacheStore::file(dir / "screenshots/index.sqlite", FileScreenshotCacheBackend(dir / "screenshots"));
  EXPECT_EQ(store.describe("linux.x11/boot-1/1-x_1")->status, ScreenshotSideCacheStatus::captured);
}

TEST_F(CaptureAgentSessionTest, TheSessionWaitsForARunningCaptureBeforeItClosesTheStores) {
  publish(screenshotPolicy(0));
  driver->takeTime(5s);
  Instant ended;
  CaptureAgentSessionResult result = runSession({shown("x:1", 1)}, [&](EnvelopeChannel&) -> Task<void> {
    co_await sleepFor(200ms);  // the first tick is capturing now
  });
  ended = now();
  EXPECT_GE(ended, kStart + 5s);
  EXPECT_EQ(result.screenshotCacheEntries, 1);
  ScreenshotSideCacheStore store =
      ScreenshotSideCacheStore::file(dir / "screenshots/index.sqlite", FileScreenshotCacheBackend(dir / "screenshots"));
  EXPECT_EQ(store.describe("linux.x11/boot-1/1-x_1")->status, ScreenshotSideCacheStatus::captured);
  EXPECT_EQ(scheduler.pendingTimerCount(), 0u);
}

TEST_F(CaptureAgentSessionTest, ADriverThatAlwaysThrowsNeverStopsJournaling) {
  publish(screenshotPolicy(0));
  driver->alwaysThrow();
  CaptureAgentSessionResult result =
      runSession({shown("x:1", 1), shown("x:2", 2, "w-2")}, [&](EnvelopeChannel& channel) -> Task<void> {
        co_await sleepFor(2s);
        channel.add(shown("x:3", 3, "w-3"));
        co_await sleepFor(2s);
        channel.add(shown("x:4", 4, "w-3"));
        co_await sleepFor(2s);
      });
  EXPECT_EQ(result.appended, 4);
  EXPECT_FALSE(driver->calls().empty());
  ScreenshotSideCacheStore store =
      ScreenshotSideCacheStore::file(dir / "screenshots/index.sqlite", FileScreenshotCacheBackend(dir / "screenshots"));
  std::optional<ScreenshotSideCacheEntry> entry = store.describe("linux.x11/boot-1/1-x_1");
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->unavailableReason, ScreenshotUnavailableReason::helperFailure);
}

TEST_F(CaptureAgentSessionTest, AJournalingErrorPropagatesAfterTheSessionCleanedUp) {
  publish(screenshotPolicy(0));
  CollectorEventEnvelope foreign = shown("x:2", 2);
  foreign.collectorKey = "gnome.shell";
  bool raised = false;
  try {
    runSession({shown("x:1", 1)}, [&](EnvelopeChannel& channel) -> Task<void> {
      co_await sleepFor(1s);
      channel.add(foreign);
      co_await sleepFor(1s);
    });
  } catch (const StateError& error) {
    raised = std::string(error.what()).find("does not match metadata collector key") != std::string::npos;
  }
  EXPECT_TRUE(raised);
  EXPECT_EQ(scheduler.pendingTimerCount(), 0u);
  EXPECT_EQ(journalRows(dir).size(), 1u);
}

}  // namespace
}  // namespace qv::tracking
