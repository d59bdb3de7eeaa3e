#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "base/async/run.h"
#include "base/time/iso8601.h"
#include "base/time/time_zone.h"
#include "quillvane_autotracking/facade_test_support.h"
#include "quillvane_autotracking/quillvane_autotracking.h"
#include "quillvane_autotracking/quillvane_autotracking_preset_configuration.h"
#include "quillvane_autotracking/review_journal.h"
#include "testing/fakes/temp_dir.h"
#include "testing/test_paths.h"
#include "tracking_contracts/screenshot_cache_key.h"
#include "tracking_storage/projection_store.h"

namespace qv::autotracking {
namespace {

using namespace standin;
using tracking::Json;
namespace fs = std::filesystem;

Instant utc(const char* text) { return parseIso8601(text, TimeZone::utc()); }

std::string readBytes(const fs::path& path) {
  std::ifstream input(path, std::ios::binary);
  std::stringstream bytes;
  bytes << input.rdbuf();
  return bytes.str();
}

void writeText(const fs::path& path, const std::string& text) {
  std::ofstream output(path, std::ios::binary);
  output << text;
}

tracking::PrivacyRule urlRule(const std::string& pattern, tracking::PrivacyRuleAction action) {
  tracking::PrivacyRule rule;
  rule.target = tracking::PrivacyRuleTarget::url;
  rule.pattern = tracking::PrivacyPattern::literal(pattern);
  rule.actions.insert(action);
  return rule;
}

// The review fixture imported into a profile directory, with a screenshot
// cache beside it; the facade clock stands at the fixture's asOf.
class FacadeReviewTest : public ::testing::Test {
 protected:
  FacadeReviewTest() {
    files = ReviewStorageFiles::under(temp.path());
    std::string journal =
        readBytes(qv::testing::sourceDirectory() / "quillvane_autotracking/testdata/review_day.journal.json");
    importReviewJournal(readReviewJournal(journal), files);
    configuration = reviewConfiguration(temp.path(), files, utc("2026-01-01T13:00:00Z"));
    configuration.buildPolicySnapshot = [rules = rules](Instant generatedAt, Instant expiresAt) {
      tracking::CaptureAgentPolicySnapshot snapshot;
      snapshot.generatedAt = generatedAt;
      snapshot.expiresAt = expiresAt;
      snapshot.privacyRules = *rules;
      return snapshot;
    };
    configuration.diagnosticSink = diagnostics.sink();
    fs::create_directories(configuration.screenshotDirectory);
  }

  std::shared_ptr<QuillvaneAutotracking> facade() {
    if (!facade_) facade_ = QuillvaneAutotracking::withHostFactory(configuration, hosts.factory());
    return facade_;
  }

  // A captured frame of `eventId`, observed at `observed`; its cache key.
  std::string putFrame(const std::string& eventId, std::int64_t sequence, const char* observed,
                       const std::string& bytes, const std::string& collector = "linux.x11") {
    tracking::ScreenshotReference reference = capturedFrame(eventId, sequence, utc(observed), collector);
    tracking::ScreenshotSideCacheStore cache = tracking::ScreenshotSideCacheStore::file(
        configuration.screenshotIndexFile, tracking::FileScreenshotCacheBackend(configuration.screenshotDirectory));
    cache.put(reference, bytes, std::nullopt);
    cache.close();
    return reference.cacheKey;
  }

  QuillvaneAutotrackingReviewSnapshot review(std::set<std::string> retained = {}) {
    return runTask(facade()->materializeReview(asOf, {}, from, to, std::move(retained)));
  }

  std::set<std::string> frameReferencesOf(const QuillvaneAutotrackingReviewSnapshot& snapshot) {
    std::set<std::string> found;
    for (const auto& draft : snapshot.reviewDrafts) {
      for (const auto& constituent : draft.constituents) {
        if (constituent.representativeFrameReferenceId) found.insert(*constituent.representativeFrameReferenceId);
      }
    }
    return found;
  }

  std::set<std::string> cachedKeys() {
    tracking::ScreenshotSideCacheStore cache = tracking::ScreenshotSideCacheStore::file(
        configuration.screenshotIndexFile, tracking::FileScreenshotCacheBackend(configuration.screenshotDirectory));
    std::set<std::string> keys;
    for (const auto& reference : cache.capturedReferences()) keys.insert(reference.cacheKey);
    cache.close();
    return keys;
  }

  qv::test::TempDir temp;
  qv::test::TempDir outside;
  ReviewStorageFiles files;
  std::shared_ptr<std::vector<tracking::PrivacyRule>> rules = std::make_shared<std::vector<tracking::PrivacyRule>>();
  QuillvaneAutotrackingAppOnlyConfiguration configuration;
  RecordedDiagnostics diagnostics;
  StandInHostFactory hosts;
  Instant from = utc("2026-01-01T00:00:00Z");
  Instant to = utc("2026-01-02T00:00:00Z");
  Instant asOf = utc("2026-01-01T13:00:00Z");

 private:
  std::shared_ptr<QuillvaneAutotracking> facade_;
};

TEST_F(FacadeReviewTest, AReviewOffersFramesAndReconcilesOnlyTheFramesNobodyNeeds) {
  std::string referenced = putFrame("e01", 1, "2026-01-01T09:00:00Z", "frame-e01");
  std::string ghost = putFrame("ghost", 90, "2026-01-01T10:05:00Z", "ghost");
  std::string retained = putFrame("kept", 91, "2026-01-01T10:06:00Z", "kept");
  std::string escaped = putFrame("escaped", 92, "2026-01-01T10:07:00Z", "escaped", "kde.kwin");
  // A directory of the tree replaced by a link out of it: its picture is
  // not ours to delete, whatever the index says.
  fs::rename(configuration.screenshotDirectory / "kde.kwin", outside.file("kde.kwin"));
  fs::create_directory_symlink(outside.file("kde.kwin"), configuration.screenshotDirectory / "kde.kwin");
  fs::path escapedFile = outside.file("kde.kwin") / fs::path(escaped + ".jpg").lexically_relative("kde.kwin");
  ASSERT_TRUE(fs::exists(escapedFile));

  QuillvaneAutotrackingReviewSnapshot snapshot = review({facade()->opaqueFrameReference(retained)});

  EXPECT_TRUE(frameReferencesOf(snapshot).contains(facade()->opaqueFrameReference(referenced)));
  EXPECT_EQ(cachedKeys(), (std::set<std::string>{referenced, retained}));
  EXPECT_FALSE(fs::exists(configuration.screenshotDirectory / (ghost + ".jpg")));
  EXPECT_TRUE(fs::exists(configuration.screenshotDirectory / (referenced + ".jpg")));
  EXPECT_TRUE(fs::exists(escapedFile));
  EXPECT_EQ(diagnostics.named("screenshot.reconciliation"),
            (std::vector<std::string>{
                "screenshot.reconciliation outcome=completed examined=4 retained=2 ineligible=0 deleted=2 failed=0"}));
  std::vector<std::string> completed = diagnostics.named("materialization.completed");
  ASSERT_EQ(completed.size(), 1u);
  EXPECT_NE(completed[0].find("mode=appOnly spans="), std::string::npos) << completed[0];
  ASSERT_EQ(diagnostics.named("projection.identity").size(), 1u);
  EXPECT_EQ(diagnostics.named("projection.identity")[0].rfind(
                "projection.identity identityVersion=quillvane_projection_identity.v2 identityDigest=", 0),
            0u);
  EXPECT_EQ(diagnostics.named("materialization.cost").size(), 1u);
}

TEST_F(FacadeReviewTest, FrameReferencesAreOpaqueAndStablePerStorageRoot) {
  std::string key = putFrame("e01", 1, "2026-01-01T09:00:00Z", "frame");
  std::string reference = facade()->opaqueFrameReference(key);
  EXPECT_EQ(reference.rfind("representative-frame.v1.", 0), 0u);
  EXPECT_EQ(reference.size(), std::string("representative-frame.v1.").size() + 43);
  EXPECT_EQ(reference.find_first_of("=+/"), std::string::npos);
  EXPECT_EQ(reference.find(key), std::string::npos);
  EXPECT_EQ(facade()->evidenceIdentityNamespace().size(), 64u);
}

TEST_F(FacadeReviewTest, AScreenshotDirectoryLinkedOutOfTheRootOffersNoFrames) {
  putFrame("e01", 1, "2026-01-01T09:00:00Z", "frame-e01");
  fs::path real = outside.file("shots");
  fs::rename(configuration.screenshotDirectory, real);
  fs::create_directory_symlink(real, configuration.screenshotDirectory);

  QuillvaneAutotrackingReviewSnapshot snapshot = review();
  EXPECT_TRUE(frameReferencesOf(snapshot).empty());
  EXPECT_FALSE(snapshot.reviewDrafts.empty());
  EXPECT_FALSE(facade()->openScreenshotCache().has_value());

  // The same link kept inside the root is followed.
  fs::remove(configuration.screenshotDirectory);
  fs::rename(real, temp.file("real-shots"));
  fs::create_directory_symlink(temp.file("real-shots"), configuration.screenshotDirectory);
  EXPECT_FALSE(frameReferencesOf(review()).empty());
}

TEST_F(FacadeReviewTest, ACacheThatFailsMidwayGivesTheBaseReviewAndAFailedReconciliation) {
  writeText(configuration.screenshotIndexFile, std::string(4096, 'x'));  // not a database
  QuillvaneAutotrackingReviewSnapshot snapshot = review();
  EXPECT_FALSE(snapshot.reviewDrafts.empty());
  EXPECT_TRUE(frameReferencesOf(snapshot).empty());
  EXPECT_EQ(diagnostics.named("screenshot.reconciliation"),
            (std::vector<std::string>{"screenshot.reconciliation outcome=failed"}));
}

TEST_F(FacadeReviewTest, TheHorizonFollowsThePolicyFileTheLeaseAndTheHost) {
  const std::string valid = R"({"generatedAt":"2026-01-01T12:00:00Z","expiresAt":"2026-01-01T14:00:00Z"})";
  const std::string lease = R"({"heartbeatAt":"2026-01-01T12:50:00Z"})";
  struct Case {
    const char* name;
    std::optional<std::string> policy;
    std::optional<std::string> lease;
    bool healthyHost;
    std::optional<Instant> horizon;
  };
  const std::vector<Case> cases = {
      {"nothing", std::nullopt, std::nullopt, false, std::nullopt},
      {"healthy host", valid, lease, true, asOf},
      {"no lease", valid, std::nullopt, true, utc("2026-01-01T12:00:00Z")},
      {"corrupt policy", std::string("{not json"), lease, true, Instant::epoch()},
      {"policy member not a text", std::string(R"({"generatedAt":1,"expiresAt":"2026-01-01T14:00:00Z"})"), lease,
       true, Instant::epoch()},
      {"lease only", std::nullopt, lease, true, Instant::epoch()},
      {"generated after asOf", std::string(R"({"generatedAt":"2026-01-01T13:30:00Z","expiresAt":"2026-01-01T14:00:00Z"})"),
       lease, true, Instant::epoch()},
      {"unhealthy host", valid, lease, false, utc("2026-01-01T12:50:00Z")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(configuration.policySnapshotFile);
    fs::remove(temp.file("capture-writer.lease"));
    if (c.policy) writeText(configuration.policySnapshotFile, *c.policy);
    if (c.lease) writeText(temp.file("capture-writer.lease"), *c.lease);
    auto made = QuillvaneAutotracking::withHostFactory(configuration, hosts.factory());
    if (c.healthyHost) {
      hosts.host->onStart = StandInCaptureHost::stateProbe(tracking::CaptureAgentHealthState::healthy);
      hosts.host->onStart.lease.leaseHeld = true;
      runTask(made->start());
    }
    EXPECT_EQ(made->trustedCaptureHorizon(asOf), c.horizon);
    runTask(made->dispose());
  }
}

TEST_F(FacadeReviewTest, ACorruptPolicyEndsTheProjectionAtTheLastObservedEvent) {
  writeText(configuration.policySnapshotFile, "{");
  QuillvaneAutotrackingReviewSnapshot snapshot = review();
  ASSERT_TRUE(snapshot.freshness);
  EXPECT_EQ(snapshot.freshness->projectedThrough, utc("2026-01-01T12:30:00Z"));
}

TEST_F(FacadeReviewTest, TheStoredReviewIsReusedUntilTheProjectionIdentityChanges) {
  QuillvaneAutotrackingReviewSnapshot materialized = review();
  QuillvaneAutotrackingReviewSnapshot stored = runTask(facade()->queryReview());
  EXPECT_EQ(stored.projectionDiagnostics.outcome, QuillvaneAutotrackingProjectionOutcome::reused);
  EXPECT_EQ(stored.sessions, materialized.sessions);
  EXPECT_EQ(stored.drafts, materialized.drafts);
  EXPECT_EQ(stored.reviewDrafts.size(), materialized.reviewDrafts.size());
  ASSERT_TRUE(stored.freshness);
  EXPECT_EQ(stored.freshness->asOf, asOf);
  EXPECT_EQ(stored.projectionDiagnostics.storedIdentityDigest,
            std::optional<std::string>(stored.projectionDiagnostics.identity.identityDigest));
  EXPECT_FALSE(stored.materializationDiagnostics);

  facade()->applyReviewTuning(
      QuillvaneAutotrackingPresetConfiguration::defaults().tuningFor(QuillvaneAutotrackingReviewPresetId::precise));
  QuillvaneAutotrackingReviewSnapshot invalidated = runTask(facade()->queryReview());
  EXPECT_EQ(invalidated.projectionDiagnostics.outcome, QuillvaneAutotrackingProjectionOutcome::invalidated);
  EXPECT_EQ(invalidated.projectionDiagnostics.disposition, QuillvaneAutotrackingProjectionDisposition::mismatch);
  EXPECT_TRUE(invalidated.sessions.empty());
  EXPECT_TRUE(invalidated.drafts.empty());
  EXPECT_TRUE(invalidated.reviewDrafts.empty());
  EXPECT_FALSE(invalidated.freshness);
  // Cleared for good: the next query finds nothing stored.
  EXPECT_EQ(runTask(facade()->queryReview()).projectionDiagnostics.outcome,
            QuillvaneAutotrackingProjectionOutcome::none);
}

TEST_F(FacadeReviewTest, AUrlRuleAddedLaterStripsTheHintsOfTheSessionsItTouches) {
  QuillvaneAutotrackingReviewSnapshot materialized = review();
  rules->push_back(urlRule("docs.example.com", tracking::PrivacyRuleAction::redactUrl));
  QuillvaneAutotrackingReviewSnapshot stored = runTask(facade()->queryReview());

  tracking::ProjectionStore store = tracking::ProjectionStore::file(files.projection);
  std::vector<tracking::RawActivitySpan> spans = store.replaySpans();
  store.close();
  auto touched = [&](const tracking::DerivedActivitySession& session) {
    return std::any_of(spans.begin(), spans.end(), [&](const tracking::RawActivitySpan& span) {
      return span.urlLocal.has_value() && span.urlLocal->find("docs.example.com") != std::string::npos &&
             span.endAt > session.startAt && span.startAt < session.endAt;
    });
  };
  ASSERT_EQ(stored.sessions.size(), materialized.sessions.size());
  int touchedCount = 0;
  for (std::size_t i = 0; i < stored.sessions.size(); ++i) {
    const auto& before = materialized.sessions[i];
    const auto& after = stored.sessions[i];
    SCOPED_TRACE(before.sessionId);
    EXPECT_EQ(after.sessionId, before.sessionId);
    EXPECT_EQ(after.sourceSpanIds, before.sourceSpanIds);
    if (touched(before)) {
      ++touchedCount;
      EXPECT_FALSE(after.projectHint || after.taskHint || after.topicHint || after.supportingEvidenceSummary);
      EXPECT_EQ(after.provenanceJson, urlSafeProvenance(before.provenanceJson));
    } else {
      EXPECT_EQ(after, before);
    }
  }
  EXPECT_GT(touchedCount, 0);
  EXPECT_LT(touchedCount, static_cast<int>(stored.sessions.size()));
  for (std::size_t i = 0; i < stored.drafts.size(); ++i) {
    const auto& before = materialized.drafts[i];
    const auto& after = stored.drafts[i];
    auto session = std::find_if(materialized.sessions.begin(), materialized.sessions.end(),
                                [&](const auto& s) { return s.sessionId == before.sessionId; });
    ASSERT_NE(session, materialized.sessions.end());
    if (touched(*session)) {
      EXPECT_EQ(after.entryId.rfind("review-draft-filtered.v1.", 0), 0u);
      EXPECT_EQ(after.description, "Review work in " + session->primaryAppId.value_or(""));
      EXPECT_EQ(after.localProvenance, "{}");
      EXPECT_FALSE(after.taskKey);
      EXPECT_EQ(after.startAt, before.startAt);
      EXPECT_EQ(after.durationSeconds, before.durationSeconds);
    } else {
      EXPECT_EQ(after, before);
    }
  }
}

TEST(UrlSafeProvenanceTest, KeepsOnlyAbsorbedSpanIdsFoundDirectlyOrThroughSourceSessions) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"focusMerge":{"absorbedSpanIds":["a",1,"b"],"hint":"x"},"topic":"t"})",
       R"({"focusMerge":{"absorbedSpanIds":["a","b"]}})"},
      {R"({"sourceSessionProvenance":"{\"focusMerge\":{\"absorbedSpanIds\":[\"c\"]}}"})",
       R"({"focusMerge":{"absorbedSpanIds":["c"]}})"},
      {R"({"sourceSessionProvenance":"not json"})", "{}"},
      {R"({"focusMerge":{"absorbedSpanIds":"a"},"project":"p"})", "{}"},
      {R"({"project":"p"})", "{}"},
      {"[1]", "{}"},
      {"", "{}"},
  };
  for (const auto& [input, expected] : cases) {
    SCOPED_TRACE(input);
    EXPECT_EQ(urlSafeProvenance(input), expected);
  }
}

TEST(SummaryIdleIntervalTest, OnlyIdleBreakHintsCountAndOnlyInsideTheWindow) {
  const Instant lower = utc("2026-01-01T09:00:00Z");
  const Instant upper = utc("2026-01-01T10:00:00Z");
  auto hint = [](const char* observed, std::string value, tracking::EvidenceType type = tracking::EvidenceType::breakHint) {
    tracking::EvidenceRecord record;
    record.observedAt = utc(observed);
    record.evidenceType = type;
    record.valueJson = std::move(value);
    return record;
  };
  using Interval = QuillvaneAutotrackingSummaryInterval;
  struct Case {
    const char* name;
    tracking::EvidenceRecord evidence;
    std::optional<Interval> expected;
  };
  const std::vector<Case> cases = {
      {"inside", hint("2026-01-01T09:10:00Z", R"({"reason":"idle","durationSeconds":300.0000004})"),
       Interval{utc("2026-01-01T09:10:00Z"), utc("2026-01-01T09:15:00Z")}},
      {"starts before", hint("2026-01-01T08:50:00Z", R"({"reason":"idle","durationSeconds":1200})"),
       Interval{lower, utc("2026-01-01T09:10:00Z")}},
      {"ends after", hint("2026-01-01T09:50:00Z", R"({"reason":"idle","durationSeconds":1200})"),
       Interval{utc("2026-01-01T09:50:00Z"), upper}},
      {"wholly before", hint("2026-01-01T08:00:00Z", R"({"reason":"idle","durationSeconds":600})"), std::nullopt},
      {"locked", hint("2026-01-01T09:10:00Z", R"({"reason":"locked","durationSeconds":300})"), std::nullopt},
      {"zero", hint("2026-01-01T09:10:00Z", R"({"reason":"idle","durationSeconds":0})"), std::nullopt},
      {"text duration", hint("2026-01-01T09:10:00Z", R"({"reason":"idle","durationSeconds":"300"})"), std::nullopt},
      {"not json", hint("2026-01-01T09:10:00Z", "{"), std::nullopt},
      {"other type",
       hint("2026-01-01T09:10:00Z", R"({"reason":"idle","durationSeconds":300})", tracking::EvidenceType::appActivity),
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(summaryIdleIntervalOf(c.evidence, lower, upper), c.expected);
  }
}

TEST_F(FacadeReviewTest, ASummaryLeavesTheProjectionFileAsItWas) {
  review();
  std::string before = readBytes(files.projection);
  QuillvaneAutotrackingSummarySnapshot summary = runTask(facade()->materializeSummary(asOf, {}, from, to));
  EXPECT_EQ(readBytes(files.projection), before);
  EXPECT_FALSE(summary.suggestions.empty());
  ASSERT_TRUE(summary.materializationDiagnostics);
  EXPECT_EQ(summary.materializationDiagnostics->producerMode, "summary");
  ASSERT_TRUE(summary.freshness);
  for (const auto& idle : summary.idleIntervals) {
    EXPECT_LE(from, idle.startAt);
    EXPECT_LT(idle.startAt, idle.endAt);
  }
}

// A profile capture never ran in: reviewing its day, as the timeline does
// each minute, reads nothing and leaves no store behind; the first event
// captured is then read as usual.
TEST(FreshProfileReviewTest, ReviewingADayBeforeAnyCaptureCreatesNoStoreAndLaterEventsAreRead) {
  qv::test::TempDir temp;
  const ReviewStorageFiles files = ReviewStorageFiles::under(temp.path());
  const Instant asOf = utc("2026-01-01T13:00:00Z");
  const Instant from = utc("2026-01-01T00:00:00Z");
  const Instant to = utc("2026-01-02T00:00:00Z");
  StandInHostFactory hosts;
  auto facade = QuillvaneAutotracking::withHostFactory(reviewConfiguration(temp.path(), files, asOf), hosts.factory());

  for (int minute = 0; minute < 2; ++minute) {
    QuillvaneAutotrackingReviewSnapshot review = runTask(facade->materializeReview(asOf, {}, from, to, {}));
    EXPECT_TRUE(review.reviewDrafts.empty());
    ASSERT_TRUE(review.freshness);
    EXPECT_EQ(review.freshness->projectedThrough, asOf);
    QuillvaneAutotrackingSummarySnapshot summary = runTask(facade->materializeSummary(asOf, {}, from, to));
    EXPECT_TRUE(summary.suggestions.empty());
  }
  for (const fs::path& file : {files.rawEventJournal, files.corrections, files.projection}) {
    EXPECT_FALSE(fs::exists(file)) << file;
    EXPECT_FALSE(fs::exists(file.string() + "-wal")) << file;
  }

  importReviewJournal(
      readReviewJournal(readBytes(qv::testing::sourceDirectory() / "quillvane_autotracking/testdata/review_day.journal.json")),
      files);
  EXPECT_FALSE(runTask(facade->materializeReview(asOf, {}, from, to, {})).reviewDrafts.empty());
  EXPECT_TRUE(fs::exists(files.projection));
}

TEST_F(FacadeReviewTest, SessionBoundariesAreTheSpanStartsStrictlyInsideEachSession) {
  EXPECT_TRUE(runTask(facade()->queryReviewBoundariesForSessions({})).empty());
  QuillvaneAutotrackingReviewSnapshot snapshot = review();
  ASSERT_FALSE(snapshot.sessions.empty());
  const tracking::DerivedActivitySession& first = snapshot.sessions[0];
  ASSERT_GT(first.sourceSpanIds.size(), 1u);

  auto boundaries = runTask(facade()->queryReviewBoundariesForSessions({first.sessionId, "no-such-session"}));
  ASSERT_EQ(boundaries.size(), 2u);
  EXPECT_TRUE(boundaries.at("no-such-session").empty());
  const std::vector<Instant>& inside = boundaries.at(first.sessionId);
  EXPECT_FALSE(inside.empty());
  EXPECT_TRUE(std::is_sorted(inside.begin(), inside.end()));
  for (Instant at : inside) {
    EXPECT_LT(first.startAt, at);
    EXPECT_LT(at, first.endAt);
  }
  EXPECT_LT(inside.size(), first.sourceSpanIds.size());  // the first span starts the session
}

// The boundaries as defined: each listed span's start strictly inside its
// session, over the stored rows.
std::map<std::string, std::vector<Instant>> definedBoundaries(const fs::path& projection) {
  tracking::ProjectionStore store = tracking::ProjectionStore::file(projection);
  const std::vector<tracking::DerivedActivitySession> sessions = store.replaySessions();
  const std::vector<tracking::RawActivitySpan> spans = store.replaySpans();
  store.close();
  std::map<std::string, std::vector<Instant>> boundaries;
  for (const tracking::DerivedActivitySession& session : sessions) {
    std::set<Instant> inside;
    for (const tracking::RawActivitySpan& span : spans) {
      const auto& listed = session.sourceSpanIds;
      if (std::find(listed.begin(), listed.end(), span.spanId) == listed.end()) continue;
      if (session.startAt < span.startAt && span.startAt < session.endAt) inside.insert(span.startAt);
    }
    boundaries[session.sessionId] = std::vector<Instant>(inside.begin(), inside.end());
  }
  return boundaries;
}

TEST_F(FacadeReviewTest, SessionBoundariesMatchTheStoredRowsFromMemoryAndFromTheFile) {
  review();
  std::map<std::string, std::vector<Instant>> expected = definedBoundaries(files.projection);
  ASSERT_GT(expected.size(), 1u);
  std::set<std::string> ids;
  for (const auto& [id, inside] : expected) ids.insert(id);
  std::size_t total = 0;
  for (const auto& [id, inside] : expected) total += inside.size();
  ASSERT_GT(total, 1u);
  // Answered from what the facade's own store wrote.
  EXPECT_EQ(runTask(facade()->queryReviewBoundariesForSessions(ids)), expected);

  // Another connection moves one inner span's start: the answer now comes
  // from the file and follows it.
  {
    tracking::ProjectionStore store = tracking::ProjectionStore::file(files.projection);
    for (tracking::RawActivitySpan span : store.replaySpans()) {
      const auto owner = std::find_if(expected.begin(), expected.end(), [&](const auto& entry) {
        return std::find(entry.second.begin(), entry.second.end(), span.startAt) != entry.second.end();
      });
      if (owner == expected.end()) continue;
      span.startAt = span.startAt + std::chrono::seconds(1);
      store.upsertSpan(span);
      break;
    }
    store.close();
  }
  std::map<std::string, std::vector<Instant>> moved = definedBoundaries(files.projection);
  ASSERT_NE(moved, expected);
  EXPECT_EQ(runTask(facade()->queryReviewBoundariesForSessions(ids)), moved);
}

TEST_F(FacadeReviewTest, AFrameIsReturnedOnlyWhenNothingProtectsIt) {
  std::string plain = putFrame("e01", 1, "2026-01-01T09:00:00Z", "jpeg-bytes-e01");
  std::string unjournaled = putFrame("kept", 91, "2026-01-01T10:06:00Z", "kept");
  std::string privateFrame = putFrame("e05", 5, "2026-01-01T09:40:00Z", "private");
  review({facade()->opaqueFrameReference(unjournaled)});
  {
    // The span of e05 stored as private.
    tracking::ProjectionStore store = tracking::ProjectionStore::file(files.projection);
    for (tracking::RawActivitySpan span : store.replaySpans()) {
      if (span.sourceEventStartId != "e05") continue;
      span.activityKind = tracking::RawActivityKind::private_;
      store.upsertSpan(span);
    }
    store.close();
  }
  auto frame = [&](const std::string& key, bool apply) {
    return runTask(facade()->queryRepresentativeFrame(facade()->opaqueFrameReference(key), apply));
  };
  using Status = QuillvaneAutotrackingRepresentativeFrameStatus;

  QuillvaneAutotrackingRepresentativeFrame hit = frame(plain, true);
  EXPECT_EQ(hit.status, Status::available);
  EXPECT_EQ(hit.bytes, "jpeg-bytes-e01");
  EXPECT_EQ(hit.capturedAt, utc("2026-01-01T09:00:01Z"));
  EXPECT_EQ(hit.width, 640);
  EXPECT_EQ(hit.height, 400);

  EXPECT_EQ(frame(privateFrame, true).status, Status::unavailable);
  EXPECT_EQ(frame(privateFrame, false).status, Status::unavailable);
  EXPECT_EQ(frame(unjournaled, true).status, Status::available);

  rules->push_back(urlRule("nowhere.example", tracking::PrivacyRuleAction::redactUrl));
  EXPECT_EQ(frame(unjournaled, true).status, Status::unavailable);
  EXPECT_EQ(frame(unjournaled, false).status, Status::available);
  EXPECT_EQ(frame(plain, true).status, Status::available);  // its span matches no rule
  rules->back() = urlRule("nowhere.example", tracking::PrivacyRuleAction::dropBeforeJournal);
  EXPECT_EQ(frame(unjournaled, true).status, Status::available);

  EXPECT_EQ(runTask(facade()->queryRepresentativeFrame("representative-frame.v1.unknown")),
            QuillvaneAutotrackingRepresentativeFrame::unavailable());
  EXPECT_EQ(diagnostics.named("screenshot.lookup"),
            (std::vector<std::string>{
                "screenshot.lookup eligible=true outcome=cache_hit",
                "screenshot.lookup eligible=false outcome=privacy_rule",
                "screenshot.lookup eligible=false outcome=privacy_rule",
                "screenshot.lookup eligible=true outcome=cache_hit",
                "screenshot.lookup eligible=false outcome=privacy_rule",
                "screenshot.lookup eligible=true outcome=cache_hit",
                "screenshot.lookup eligible=true outcome=cache_hit",
                "screenshot.lookup eligible=true outcome=cache_hit",
                "screenshot.lookup eligible=true outcome=cache_miss",
            }));
}

TEST_F(FacadeReviewTest, AProjectionStoreThatCannotBeOpenedMakesEveryFrameUnavailable) {
  std::string plain = putFrame("e01", 1, "2026-01-01T09:00:00Z", "bytes");
  configuration.projectionFile = temp.file("review");  // a directory
  EXPECT_EQ(runTask(facade()->queryRepresentativeFrame(facade()->opaqueFrameReference(plain), false)).status,
            QuillvaneAutotrackingRepresentativeFrameStatus::unavailable);
}

TEST_F(FacadeReviewTest, WithoutACacheNoFrameIsLookedUp) {
  fs::remove_all(configuration.screenshotDirectory);
  EXPECT_EQ(runTask(facade()->queryRepresentativeFrame("representative-frame.v1.x")).status,
            QuillvaneAutotrackingRepresentativeFrameStatus::unavailable);
  EXPECT_EQ(diagnostics.named("screenshot.lookup"),
            (std::vector<std::string>{"screenshot.lookup eligible=true outcome=cache_unavailable"}));
}

TEST_F(FacadeReviewTest, ADisposedFacadeAnswersNoReviewRead) {
  runTask(facade()->dispose());
  EXPECT_THROW(runTask(facade()->queryReview()), std::exception);
  EXPECT_THROW(review(), std::exception);
  EXPECT_THROW(runTask(facade()->materializeSummary(asOf, {}, from, to)), std::exception);
  EXPECT_THROW(runTask(facade()->queryReviewBoundariesForSessions({"s"})), std::exception);
  EXPECT_THROW(runTask(facade()->queryRepresentativeFrame("x")), std::exception);
}

}  // namespace
}  // namespace qv::autotracking
