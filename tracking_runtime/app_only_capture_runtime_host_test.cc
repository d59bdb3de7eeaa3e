#include "tracking_runtime/app_only_capture_runtime_host.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

#include "base/fs/atomic_file.h"
#include "tracking_contracts/capture_policy_file.h"
#include "tracking_runtime/capture_runtime_test_support.h"
#include "tracking_runtime/capture_writer_lease.h"
#include "tracking_storage/raw_event_journal_store.h"

namespace qv::tracking {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using namespace testing_support;
using namespace std::chrono_literals;
using AppOnlyCaptureRuntimeHostRows = std::vector<std::string>;

using AppOnlyCaptureRuntimeHostTest = CaptureHostFixture;

TEST_F(AppOnlyCaptureRuntimeHostTest, ANormalRunJournalsItsBoundariesAroundTheSourceEvents) {
  auto host = makeHost();
  run([&]() -> Task<void> {
    co_await host->start();
    EXPECT_EQ((co_await host->healthProbe()).state, CaptureAgentHealthState::healthy);
    EXPECT_TRUE(std::filesystem::exists(leaseFile()));
    EXPECT_TRUE(std::filesystem::exists(policyFile()));
    co_await sleepFor(10s);
    source.emit(focus("x:1", 1));
    co_await sleepFor(10s);
    source.emit(focus("x:2", 2, "firefox"));
    co_await sleepFor(10s);
    CaptureRuntimeHealthProbe probe = co_await host->healthProbe();
    EXPECT_EQ(probe.observed, 3);
    EXPECT_EQ(probe.normalizedAppended, 3);
    EXPECT_EQ(probe.liveActivity ? probe.liveActivity->appLabel : std::nullopt, "firefox");
    co_await host->stop();
    co_await host->dispose();
  });
  const std::vector<RawActivityEvent> rows = journalRows(dir);
  EXPECT_EQ(describeRows(rows), (AppOnlyCaptureRuntimeHostRows{"trackingStarted", "x:1", "x:2", "trackingStopped/userStopped"}));
  EXPECT_EQ(rows[0].collectorSequence, 1);
  EXPECT_EQ(rows[3].collectorSequence, 2);
  EXPECT_EQ(rows[0].eventId, "linux.x11:runtime:trackingStarted:" + std::to_string(kStart.micros()) + ":1");
  EXPECT_EQ(rows[0].bootSessionId, std::string("runtime-") + kOwner);
  EXPECT_EQ(rows[3].observedAt, kStart + 30s);
  EXPECT_FALSE(std::filesystem::exists(leaseFile()));
  EXPECT_TRUE(std::filesystem::exists(policyFile()));
  EXPECT_EQ(healthTrail(), (AppOnlyCaptureRuntimeHostRows{"starting", "healthy", "stopped"}));
  EXPECT_EQ(probes.back().observed, 4);
}

TEST_F(AppOnlyCaptureRuntimeHostTest, HealthIsRepublishedEveryFiveSecondsWhileRunning) {
  auto host = makeHost();
  run([&]() -> Task<void> {
    co_await host->start();
    const std::size_t before = probes.size();
    co_await sleepFor(26s);
    EXPECT_EQ(probes.size() - before, 5u);
    EXPECT_EQ(probes.back().at, kStart + 25s);
    co_await host->dispose();
  });
}

TEST_F(AppOnlyCaptureRuntimeHostTest, ThePolicyIsRepublishedWithTheLeaseEveryHeartbeat) {
  auto host = makeHost();
  run([&]() -> Task<void> {
    co_await host->start();
    co_await sleepFor(451s);
    CaptureAgentPolicySnapshotLoadResult loaded = CaptureAgentPolicySnapshotLoader::load(policyFile());
    EXPECT_EQ(loaded.snapshot->generatedAt, kStart + 450s);
    EXPECT_EQ(loaded.snapshot->expiresAt, kStart + 1350s);
    EXPECT_EQ(CaptureWriterLease::read(leaseFile())->heartbeatAt, kStart + 450s);
    EXPECT_EQ((co_await host->healthProbe()).lease.leaseHeartbeatAt, kStart + 450s);
    co_await host->dispose();
  });
}

TEST_F(AppOnlyCaptureRuntimeHostTest, StartingTwiceChangesNothingAndAStopWithoutStartOnlyReportsStopped) {
  auto host = makeHost();
  run([&]() -> Task<void> {
    co_await host->stop();
    EXPECT_EQ(healthTrail(), (AppOnlyCaptureRuntimeHostRows{"stopped"}));
    co_await host->start();
    co_await host->start();
    EXPECT_EQ(source.opened(), 1u);
    co_await host->dispose();
  });
  EXPECT_EQ(describeRows(journalRows(dir)), (AppOnlyCaptureRuntimeHostRows{"trackingStarted", "trackingStopped/gracefulShutdown"}));
}

TEST_F(AppOnlyCaptureRuntimeHostTest, StartIsBlockedUnlessCaptureWasExplicitlyEnabled) {
  enabled = false;
  auto host = makeHost();
  run([&]() -> Task<void> {
    co_await host->start();
    EXPECT_FALSE(host->holdsRun());
    co_await host->dispose();
  });
  EXPECT_EQ(healthTrail(), (AppOnlyCaptureRuntimeHostRows{"blocked: automated tracking is not explicitly enabled", "stopped"}));
  EXPECT_EQ(source.opened(), 0u);
  EXPECT_FALSE(std::filesystem::exists(policyFile()));
}

TEST_F(AppOnlyCaptureRuntimeHostTest, DisposeShutsDownOnceAndRefusesLaterUse) {
  auto host = makeHost();
  run([&]() -> Task<void> {
    co_await host->start();
    Task<void> first = host->dispose();
    Task<void> second = host->dispose();
    co_await std::move(first);
    co_await std::move(second);
    const std::size_t published = probes.size();
    bool startRefused = false;
    try {
      co_await host->start();
    } catch (const StateError& error) {
      startRefused = std::string(error.what()) == "app-only capture runtime host is disposed";
    }
    EXPECT_TRUE(startRefused);
    bool applyRefused = false;
    try {
      co_await host->applyPolicy();
    } catch (const StateError&) {
      applyRefused = true;
    }
    EXPECT_TRUE(applyRefused);
    co_await host->stop();
    EXPECT_EQ(probes.size(), published);
    EXPECT_EQ((co_await host->healthProbe()).state, CaptureAgentHealthState::stopped);
  });
  EXPECT_EQ(describeRows(journalRows(dir)), (AppOnlyCaptureRuntimeHostRows{"trackingStarted", "trackingStopped/gracefulShutdown"}));
}

TEST_F(AppOnlyCaptureRuntimeHostTest, AnAppliedPolicyRestartsTheSessionUnderTheNewRules) {
  auto host = makeHost();
  run([&]() -> Task<void> {
    co_await host->start();
    adjustPolicy = [](CaptureAgentPolicySnapshot s) {
      s.privacyRules.push_back(PrivacyRule{PrivacyRuleTarget::appId, PrivacyPattern::literal("bank"),
                                           {PrivacyRuleAction::redactTitle}});
      return s;
    };
    co_await sleepFor(1s);
    CapturePolicyApplicationOutcome outcome = co_await host->applyPolicy();
    EXPECT_EQ(outcome.state, CapturePolicyApplicationState::pending);
    co_await sleepFor(1s);
    source.emit(focus("x:1", 1, "bank"));
    co_await sleepFor(1s);
    co_await host->dispose();
  });
  EXPECT_THAT(outcomes, ElementsAre(CapturePolicyApplicationOutcome{CapturePolicyApplicationState::pending,
                                                                     "source restarting"},
                                    CapturePolicyApplicationOutcome{CapturePolicyApplicationState::applied,
                                                                     std::nullopt}));
  const std::vector<RawActivityEvent> rows = journalRows(dir);
  EXPECT_EQ(describeRows(rows), (AppOnlyCaptureRuntimeHostRows{"trackingStarted", "trackingStopped/policyReload", "trackingStarted", "x:1",
                                      "trackingStopped/gracefulShutdown"}));
  EXPECT_EQ(rows[3].subjectWindowTitleRaw, std::nullopt);
  ASSERT_EQ(source.policies().size(), 2u);
  EXPECT_EQ(source.policies()[1].privacyRules.size(), 1u);
}

TEST_F(AppOnlyCaptureRuntimeHostTest, AnInvalidPolicyFailsClosed) {
  auto host = makeHost();
  std::optional<CapturePolicyApplicationOutcome> outcome;
  run([&]() -> Task<void> {
    co_await host->start();
    adjustPolicy = [this](CaptureAgentPolicySnapshot s) {
      s.rawJournalPath = (temp.path() / "elsewhere/events.sqlite").string();
      return s;
    };
    outcome = co_await host->applyPolicy();
    co_await sleepFor(1s);
    EXPECT_FALSE(host->runLoopActive());
    co_await host->dispose();
  });
  const std::string error = "capture policy is invalid: unsupportedStorage";
  EXPECT_EQ(outcome, (CapturePolicyApplicationOutcome{CapturePolicyApplicationState::rejected, error}));
  EXPECT_THAT(outcomes, ElementsAre(CapturePolicyApplicationOutcome{CapturePolicyApplicationState::rejected, error}));
  EXPECT_THAT(healthTrail(), Contains("degraded: capture policy reload failed: " + error));
  EXPECT_EQ(describeRows(journalRows(dir)), (AppOnlyCaptureRuntimeHostRows{"trackingStarted", "trackingStopped/failClosed"}));
  EXPECT_FALSE(std::filesystem::exists(leaseFile()));
}

TEST_F(AppOnlyCaptureRuntimeHostTest, APolicyApplicationIsRejectedWhenNotRunningOrStoppedFirst) {
  auto host = makeHost();
  run([&]() -> Task<void> {
    CapturePolicyApplicationOutcome idle = co_await host->applyPolicy();
    EXPECT_EQ(idle, (CapturePolicyApplicationOutcome{CapturePolicyApplicationState::rejected,
                                                     "runtime is not running"}));
    co_await host->start();
    CapturePolicyApplicationOutcome pending = co_await host->applyPolicy();
    EXPECT_EQ(pending.state, CapturePolicyApplicationState::pending);
    co_await host->stop();
    co_await host->dispose();
  });
  EXPECT_EQ(outcomes.back(), (CapturePolicyApplicationOutcome{CapturePolicyApplicationState::rejected,
                                                              "runtime stopped before policy was applied"}));
}

TEST_F(AppOnlyCaptureRuntimeHostTest, AWriterThatEndedWithoutStoppingIsJournaledStoppedAtItsLastEvidence) {
  // A writer killed 25 minutes ago: its lease beat last 30 minutes ago, its
  // last event came five minutes later, and no stop was journaled.
  clock().shift(-30min);
  CaptureWriterLease killed(dir, "owner-killed", CaptureWriterLease::makeToken("owner-killed", now()), clock());
  ASSERT_TRUE(killed.acquire());
  clock().shift(5min);
  std::filesystem::create_directories(dir / "raw");
  {
    RawEventJournalStore journal = RawEventJournalStore::file(dir / "raw/events.sqlite");
    RawActivityEvent last;
    last.eventId = "x:killed";
    last.collectorKey = "linux.x11";
    last.collectorSequence = 7;
    last.bootSessionId = "boot-1";
    last.observedAt = now();
    last.recordedAt = now();
    last.normalizationRulesetVersion = "normalization.v2";
    last.eventType = CollectorEventType::focusChanged;
    last.subjectAppNameRaw = "code";
    journal.insert(last);
  }
  const Instant lastEvidence = now();
  clock().shift(25min);

  auto host = makeHost();
  run([&]() -> Task<void> {
    co_await host->start();
    const CaptureRuntimeHealthProbe probe = co_await host->healthProbe();
    EXPECT_EQ(probe.state, CaptureAgentHealthState::healthy);
    EXPECT_EQ(probe.interruptedSince, lastEvidence);
    EXPECT_EQ(probe.interruptedUntil, kStart);
    co_await host->stop();
    co_await host->dispose();
  });
  const std::vector<RawActivityEvent> rows = journalRows(dir);
  ASSERT_EQ(describeRows(rows),
            (AppOnlyCaptureRuntimeHostRows{"x:killed", "trackingStopped/livenessLost", "trackingStarted", "trackingStopped/userStopped"}));
  EXPECT_EQ(rows[1].observedAt, lastEvidence);

  // Stopped cleanly this time: the next run finds nothing to mend.
  auto next = makeHost();
  run([&]() -> Task<void> {
    co_await next->start();
    EXPECT_FALSE((co_await next->healthProbe()).interruptedSince.has_value());
    co_await next->stop();
    co_await next->dispose();
  });
}

TEST_F(AppOnlyCaptureRuntimeHostTest, ASuspendPastThePolicyHorizonJournalsLivenessLostAtTheLastBeat) {
  auto host = makeHost();
  run([&]() -> Task<void> {
    co_await host->start();
    co_await sleepFor(AppOnlyCaptureRuntimeHost::kHeartbeatInterval);  // a beat at +450 s
    co_await sleepFor(60s);
    clock().shift(20min);  // the machine sleeps; timers do not see it
    co_await sleepFor(AppOnlyCaptureRuntimeHost::kHeartbeatInterval - 60s);
    co_await sleepFor(1s);
    EXPECT_EQ((co_await host->healthProbe()).state, CaptureAgentHealthState::healthy);
    source.emit(focus("x:1", 1));
    co_await sleepFor(1s);
    co_await host->stop();
    co_await host->dispose();
  });
  const std::vector<RawActivityEvent> rows = journalRows(dir);
  ASSERT_EQ(describeRows(rows), (AppOnlyCaptureRuntimeHostRows{"trackingStarted", "trackingStopped/livenessLost", "trackingStarted", "x:1",
                                      "trackingStopped/userStopped"}));
  EXPECT_EQ(rows[1].observedAt, kStart + 450s);
  EXPECT_EQ(rows[2].observedAt, kStart + 900s + 20min);
  const AppOnlyCaptureRuntimeHostRows trail = healthTrail();
  const auto missed = std::find(trail.begin(), trail.end(), "degraded: capture liveness heartbeat missed its policy horizon");
  ASSERT_NE(missed, trail.end());
  EXPECT_NE(std::find(missed, trail.end(), "healthy"), trail.end());
  EXPECT_EQ(CaptureAgentPolicySnapshotLoader::load(policyFile()).snapshot->generatedAt, kStart + 900s + 20min);
}

TEST_F(AppOnlyCaptureRuntimeHostTest, ALapsedPolicyIsRenewedOnlyWhileItsRulesAreUnchanged) {
  for (bool rulesChange : {false, true}) {
    SCOPED_TRACE(rulesChange);
    std::filesystem::remove_all(dir);
    probes.clear();
    adjustPolicy = [](CaptureAgentPolicySnapshot s) { return s; };
    auto host = makeHost();
    run([&]() -> Task<void> {
      co_await host->start();
      if (rulesChange) {
        adjustPolicy = [](CaptureAgentPolicySnapshot s) {
          s.privacyRules.push_back(PrivacyRule{PrivacyRuleTarget::appId, PrivacyPattern::literal("bank"),
                                               {PrivacyRuleAction::redactTitle}});
          return s;
        };
      }
      co_await sleepFor(901s);  // past the first session's expiry; the heartbeats republished
      source.emit(focus("x:late", 1));
      co_await sleepFor(1s);
      co_await host->stop();
      co_await host->dispose();
    });
    if (!rulesChange) {
      EXPECT_EQ(describeRows(journalRows(dir)), (AppOnlyCaptureRuntimeHostRows{"trackingStarted", "x:late", "trackingStopped/userStopped"}));
    } else {
      EXPECT_EQ(describeRows(journalRows(dir)), (AppOnlyCaptureRuntimeHostRows{"trackingStarted", "trackingStopped/policyExpired",
                                                      "trackingStarted", "trackingStopped/userStopped"}));
      const AppOnlyCaptureRuntimeHostRows trail = healthTrail();
      const auto stale = std::find(trail.begin(), trail.end(), "blocked: policy stale");
      ASSERT_NE(stale, trail.end());
      EXPECT_EQ(*std::next(stale), "healthy");
    }
  }
}

TEST_F(AppOnlyCaptureRuntimeHostTest, ASourceThatEndsStopsTheHostAndOneThatFailsDegradesIt) {
  struct Row {
    bool fails;
    std::string last;
  };
  for (const Row& row : {Row{false, "stopped"}, Row{true, "degraded: capture source failed: bus gone"}}) {
    SCOPED_TRACE(row.last);
    std::filesystem::remove_all(dir);
    probes.clear();
    auto host = makeHost();
    run([&]() -> Task<void> {
      co_await host->start();
      source.emit(focus("x:1", 1));
      if (row.fails) {
        source.fail("bus gone");
      } else {
        source.end();
      }
      co_await sleepFor(1s);
      EXPECT_FALSE(host->runLoopActive());
      // The ended run is still held until the owner stops it.
      EXPECT_TRUE(host->holdsRun());
      CaptureRuntimeHealthProbe probe = co_await host->healthProbe();
      EXPECT_EQ(std::string(enumName(probe.state)) + (probe.failureReason ? ": " + *probe.failureReason : ""),
                row.last);
      co_await host->dispose();
      EXPECT_FALSE(host->holdsRun());
    });
    EXPECT_EQ(describeRows(journalRows(dir)), (AppOnlyCaptureRuntimeHostRows{"trackingStarted", "x:1", "trackingStopped/sourceLost"}));
    EXPECT_FALSE(std::filesystem::exists(leaseFile()));
  }
}

TEST_F(AppOnlyCaptureRuntimeHostTest, ASessionBlockedByItsPolicyEndsTheRun) {
  std::filesystem::create_directories(temp.path() / "real");
  std::filesystem::create_symlink(temp.path() / "real", dir);
  auto host = makeHost();
  run([&]() -> Task<void> {
    co_await host->start();
    EXPECT_FALSE(host->runLoopActive());
    CaptureRuntimeHealthProbe probe = co_await host->healthProbe();
    EXPECT_EQ(probe.state, CaptureAgentHealthState::blocked);
    EXPECT_EQ(probe.failureReason, "policy unsupportedStorage");
    EXPECT_FALSE(probe.lease.leaseHeld);
    co_await host->dispose();
  });
  EXPECT_FALSE(std::filesystem::exists(temp.path() / "real/capture-writer.lease"));
  EXPECT_FALSE(std::filesystem::exists(temp.path() / "real/raw"));
}

TEST_F(AppOnlyCaptureRuntimeHostTest, AManualPolicyEndsTheSessionAtOnceAndTheHostStops) {
  adjustPolicy = [](CaptureAgentPolicySnapshot s) {
    s.operatingMode = OperatingMode::manual;
    return s;
  };
  auto host = makeHost();
  run([&]() -> Task<void> {
    co_await host->start();
    EXPECT_FALSE(host->runLoopActive());
    co_await host->dispose();
  });
  EXPECT_EQ(healthTrail(), (AppOnlyCaptureRuntimeHostRows{"starting", "healthy", "stopped"}));
  EXPECT_TRUE(journalRows(dir).empty());
}

TEST_F(AppOnlyCaptureRuntimeHostTest, BoundarySequencesGrowAcrossSessionsAndStartAgainWithANewHost) {
  auto host = makeHost();
  run([&]() -> Task<void> {
    co_await host->start();
    co_await host->applyPolicy();
    co_await sleepFor(1s);
    co_await host->stop();
    co_await host->start();
    co_await host->dispose();
  });
  auto next = makeHost();
  run([&]() -> Task<void> {
    co_await sleepFor(1s);
    co_await next->start();
    co_await next->dispose();
  });
  std::vector<std::int64_t> sequences;
  std::set<std::string> ids;
  for (const RawActivityEvent& row : journalRows(dir)) {
    sequences.push_back(row.collectorSequence);
    ids.insert(row.eventId);
  }
  EXPECT_THAT(sequences, ElementsAre(1, 2, 3, 4, 5, 6, 1, 2));
  EXPECT_EQ(ids.size(), 8u);
}

TEST_F(AppOnlyCaptureRuntimeHostTest, FailuresOfTheSourceFactoryAndTheShutdownHookEndInHealth) {
  source.failNextOpen("no display");
  auto host = makeHost();
  run([&]() -> Task<void> {
    co_await host->start();
    EXPECT_FALSE(host->runLoopActive());
    co_await host->dispose();
  });
  EXPECT_THAT(healthTrail(), Contains("degraded: capture event source creation failed: no display"));
  EXPECT_FALSE(std::filesystem::exists(leaseFile()));

  probes.clear();
  AppOnlyCaptureRuntimeHostOptions o = options();
  int hookRuns = 0;
  o.beforeLeaseRelease = [&hookRuns]() -> Task<void> {
    ++hookRuns;
    throw std::runtime_error("helper hung");
    co_return;
  };
  auto hooked = makeHost(std::move(o));
  run([&]() -> Task<void> {
    co_await hooked->start();
    co_await hooked->stop();
    co_await hooked->dispose();
  });
  EXPECT_EQ(hookRuns, 1);
  EXPECT_THAT(healthTrail(), Contains("degraded: shutdown hook failed: helper hung"));
  EXPECT_FALSE(std::filesystem::exists(leaseFile()));
}

TEST_F(AppOnlyCaptureRuntimeHostTest, FactoryDriversAreMadeAndDisposedPerScreenshotSession) {
  adjustPolicy = [](CaptureAgentPolicySnapshot s) {
    s.screenshotEnabled = true;
    s.screenshotMode = ScreenshotMode::activeWindow;
    s.screenshotSettleDelayMs = 0;
    return s;
  };
  AppOnlyCaptureRuntimeHostOptions o = options();
  std::vector<std::shared_ptr<test::ScriptedScreenshotDriver>> made;
  o.screenshotDriverFactory = [this, &made] {
    made.push_back(std::make_shared<test::ScriptedScreenshotDriver>(clock()));
    return made.back();
  };
  auto host = makeHost(std::move(o));
  run([&]() -> Task<void> {
    co_await host->start();
    CollectorEventEnvelope shown = test::scriptedFocus("x:1", now(), 1, "code", "main.cc", "w-1");
    source.emit(shown);
    co_await sleepFor(2s);
    co_await host->applyPolicy();
    co_await sleepFor(1s);
    co_await host->dispose();
  });
  ASSERT_EQ(made.size(), 2u);
  EXPECT_EQ(made[0]->disposals(), 1);
  EXPECT_EQ(made[1]->disposals(), 1);
  ASSERT_EQ(made[0]->calls().size(), 1u);
  EXPECT_EQ(made[0]->calls()[0].windowUuid, "w-1");
  EXPECT_EQ(probes.back().screenshotCacheWrites, 1);
  EXPECT_TRUE(std::filesystem::exists(dir / "screenshots/linux.x11/boot-1/1-x_1.jpg"));
}

TEST_F(AppOnlyCaptureRuntimeHostTest, AFailedDriverDisposalEndsTheRunDegraded) {
  adjustPolicy = [](CaptureAgentPolicySnapshot s) {
    s.screenshotEnabled = true;
    s.screenshotMode = ScreenshotMode::activeWindow;
    return s;
  };
  AppOnlyCaptureRuntimeHostOptions o = options();
  o.screenshotDriverFactory = [this] {
    auto made = std::make_shared<test::ScriptedScreenshotDriver>(clock());
    made->throwOnDispose();
    return made;
  };
  auto host = makeHost(std::move(o));
  run([&]() -> Task<void> {
    co_await host->start();
    source.end();
    co_await sleepFor(1s);
    EXPECT_FALSE(host->runLoopActive());
    CaptureRuntimeHealthProbe probe = co_await host->healthProbe();
    EXPECT_EQ(probe.state, CaptureAgentHealthState::degraded);
    EXPECT_EQ(probe.failureReason, "session screenshot driver disposal failed: scripted dispose failure");
    co_await host->dispose();
  });
  EXPECT_FALSE(std::filesystem::exists(leaseFile()));
}

class EmittingDriver final : public CaptureDriver {
 public:
  std::shared_ptr<CollectorEventStream> events(const NormalizationPolicy& policy) override {
    policies.push_back(policy);
    stream = std::make_shared<CollectorEventStream>();
    return stream;
  }
  std::shared_ptr<CollectorEventStream> stream;
  std::vector<NormalizationPolicy> policies;
};

TEST_F(AppOnlyCaptureRuntimeHostTest, ACaptureDriversStreamServesAsTheEventSource) {
  EmittingDriver desktop;
  AppOnlyCaptureRuntimeHostOptions o = options();
  o.eventSourceFactory = [&desktop](const NormalizationPolicy& policy) {
    return CaptureEnvelopeSource::fromDriver(desktop, policy);
  };
  auto host = makeHost(std::move(o));
  run([&]() -> Task<void> {
    co_await host->start();
    desktop.stream->add(focus("x:1", 1));
    co_await sleepFor(1s);
    co_await host->dispose();
  });
  EXPECT_EQ(desktop.policies.size(), 1u);
  EXPECT_EQ(describeRows(journalRows(dir)), (AppOnlyCaptureRuntimeHostRows{"trackingStarted", "x:1", "trackingStopped/gracefulShutdown"}));
}

}  // namespace
}  // namespace qv::tracking
