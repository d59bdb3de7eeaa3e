#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>

#include "base/async/run.h"
#include "base/process/run_process.h"
#include "testing/fakes/temp_dir.h"
#include "testing/test_paths.h"
#include "base/time/iso8601.h"
#include "base/time/time_zone.h"
#include "tracking_contracts/json_reading.h"
#include "quillvane_autotracking/facade_test_support.h"
#include "tracking_storage/screenshot_side_cache_store.h"

namespace qv::autotracking {
namespace {

using tracking::Json;

class ReviewMaterializeTool : public ::testing::Test {
 protected:
  ProcessResult run(std::vector<std::string> extra, bool day = true) {
    ProcessSpec spec{qv::testing::buildDirectory().string() + "/tools/review_materialize", "--storage",
                     temp.path().string()};
    if (day) {
      spec.argv.push_back("--day");
      spec.argv.push_back("2026-01-01");
    }
    for (std::string& argument : extra) spec.argv.push_back(std::move(argument));
    spec.environment["TZ"] = "UTC";
    return runTask(runProcess(std::move(spec)));
  }

  Json runJson(std::vector<std::string> extra, bool day = true) {
    ProcessResult result = run(std::move(extra), day);
    EXPECT_EQ(result.exit.exitCode, 0) << result.standardError;
    return Json::parse(result.standardOutput);
  }

  std::string projectionBytes() const {
    std::ifstream file(temp.path() / "review" / "projection.sqlite", std::ios::binary);
    std::stringstream bytes;
    bytes << file.rdbuf();
    return bytes.str();
  }

  test::TempDir temp;
  std::string journal =
      (qv::testing::sourceDirectory() / "quillvane_autotracking/testdata/review_day.journal.json").string();
};

TEST_F(ReviewMaterializeTool, MaterializesThenRefreshesAndRebuildsAfterAPresetChange) {
  ProcessResult first = run({"--journal", journal});
  ASSERT_EQ(first.exit.exitCode, 0) << first.standardError;
  Json firstJson = Json::parse(first.standardOutput);
  EXPECT_EQ(firstJson["projectionDiagnostics"]["outcome"], "materialized");
  EXPECT_EQ(firstJson["projectionDiagnostics"]["disposition"], "unmaterialized");

  ProcessResult second = run({"--journal", journal});
  ProcessResult third = run({"--journal", journal});
  EXPECT_EQ(Json::parse(second.standardOutput)["projectionDiagnostics"]["outcome"], "refreshed");
  EXPECT_EQ(second.standardOutput, third.standardOutput);

  Json flow = runJson({"--as-of", "2026-01-01T13:00:00Z", "--preset", "flow"});
  EXPECT_EQ(flow["projectionDiagnostics"]["outcome"], "rebuilt");
  EXPECT_EQ(flow["projectionDiagnostics"]["tuning"]["reviewPresetId"], "flow");
}

TEST_F(ReviewMaterializeTool, WithoutPersistenceTheProjectionFileStaysAsItWas) {
  runJson({"--journal", journal});
  std::string before = projectionBytes();
  Json summary = runJson({"--preset", "precise", "--no-persist"});
  EXPECT_EQ(summary["materializationDiagnostics"]["producerMode"], "summary");
  EXPECT_EQ(summary["materializationDiagnostics"]["counts"]["projection_writes"], 0);
  EXPECT_EQ(summary["projectionDiagnostics"]["outcome"], "materialized");
  EXPECT_EQ(projectionBytes(), before);
}

TEST_F(ReviewMaterializeTool, TheFixtureShowsEveryCurationAndBoundary) {
  Json day = runJson({"--journal", journal});
  const Json& sessions = day["sessions"];
  ASSERT_GE(sessions.size(), 4u);
  EXPECT_GT(sessions[0]["sourceSpanIds"].size(), 1u);  // the first session has several spans
  std::set<std::string> reasons;
  for (const Json& s : sessions) {
    reasons.insert(s["boundaryReasonStart"].get<std::string>());
    reasons.insert(s["boundaryReasonEnd"].get<std::string>());
  }
  EXPECT_TRUE(reasons.contains("manual_split"));
  EXPECT_TRUE(reasons.contains("explicit_time_exclusion"));
  ASSERT_EQ(day["countedBreakIntervals"].size(), 1u);
  EXPECT_EQ(day["countedBreakIntervals"][0]["startAt"], "2026-01-01T10:20:00.000Z");
  bool open = false;
  for (const Json& d : day["drafts"]) {
    for (const Json& flag : d["anomalyFlags"]) open = open || flag == "open_session";
  }
  EXPECT_TRUE(open);
  // The music kept as work belongs to the editor stretch around it.
  bool keptAsWork = false;
  for (const Json& d : day["reviewDrafts"]) {
    for (const Json& c : d["constituents"]) {
      keptAsWork = keptAsWork || (c["displayTitle"] == "review.md — Kate" && c["startAt"] <= "2026-01-01T11:20:00.000Z" &&
                                  c["endAt"] >= "2026-01-01T11:25:00.000Z");
    }
  }
  EXPECT_TRUE(keptAsWork);
  EXPECT_EQ(day["freshness"]["projectedThrough"], "2026-01-01T13:00:00.000Z");
  EXPECT_EQ(day["materializationDiagnostics"]["counts"]["corrections"], 2);
  EXPECT_EQ(day["materializationDiagnostics"]["counts"]["curation_records_skipped"], 0);
}

TEST_F(ReviewMaterializeTool, CommittedTimeComesFromAFile) {
  std::string committed = temp.file("committed.json").string();
  std::ofstream(committed) << R"([{"id":"epoch-1","startAt":"2026-01-01T09:00:00Z","endAt":"2026-01-01T10:00:00Z"}])";
  Json day = runJson({"--journal", journal, "--committed", committed});
  for (const Json& s : day["sessions"]) EXPECT_GE(s["startAt"].get<std::string>(), "2026-01-01T10:00:00.000Z");
}

TEST_F(ReviewMaterializeTool, TheStoredReviewIsReusedUntilAnotherPresetMaterializes) {
  Json day = runJson({"--journal", journal});
  Json stored = runJson({"--stored", "--as-of", "2026-01-01T13:00:00Z"}, false);
  EXPECT_EQ(stored["projectionDiagnostics"]["outcome"], "reused");
  EXPECT_EQ(stored["sessions"], day["sessions"]);
  EXPECT_EQ(stored["drafts"], day["drafts"]);
  EXPECT_EQ(stored["freshness"]["projectedThrough"], day["freshness"]["projectedThrough"]);
  EXPECT_TRUE(stored["materializationDiagnostics"].is_null());

  runJson({"--preset", "precise"});
  Json invalidated = runJson({"--stored"}, false);
  EXPECT_EQ(invalidated["projectionDiagnostics"]["outcome"], "invalidated");
  EXPECT_TRUE(invalidated["sessions"].empty());
  EXPECT_TRUE(invalidated["drafts"].empty());
  EXPECT_TRUE(invalidated["reviewDrafts"].empty());
  EXPECT_TRUE(invalidated["freshness"].is_null());
}

TEST_F(ReviewMaterializeTool, ASummaryLeavesTheProjectionFileUnchanged) {
  runJson({"--journal", journal});
  std::string before = projectionBytes();
  Json summary = runJson({"--summary", "--preset", "flow"});
  EXPECT_EQ(projectionBytes(), before);
  EXPECT_FALSE(summary["suggestions"].empty());
  EXPECT_EQ(summary["materializationDiagnostics"]["producerMode"], "summary");
  EXPECT_TRUE(summary.contains("idleIntervals"));
}

TEST_F(ReviewMaterializeTool, AReviewPrintsTheFrameReferencesThatFrameLooksUp) {
  std::filesystem::create_directories(temp.path() / "screenshots");
  tracking::ScreenshotReference frame = standin::capturedFrame(
      "e01", 1, parseIso8601("2026-01-01T09:00:00Z", TimeZone::utc()), "linux.x11", 800, 600);
  tracking::ScreenshotSideCacheStore cache = tracking::ScreenshotSideCacheStore::file(
      temp.path() / "screenshots" / "index.sqlite", tracking::FileScreenshotCacheBackend(temp.path() / "screenshots"));
  cache.put(frame, "twelve bytes", std::nullopt);
  cache.close();

  Json day = runJson({"--journal", journal});
  std::set<std::string> references;
  for (const Json& d : day["reviewDrafts"]) {
    for (const Json& c : d["constituents"]) {
      if (c["representativeFrameReferenceId"].is_string()) references.insert(c["representativeFrameReferenceId"]);
    }
  }
  ASSERT_EQ(references.size(), 1u);
  Json found = runJson({"--frame", *references.begin(), "--as-of", "2026-01-01T13:00:00Z"}, false);
  EXPECT_EQ(found, Json::parse(R"({"status":"available","capturedAt":"2026-01-01T09:00:01.000Z","width":800,)"
                               R"("height":600,"byteCount":12})"));
  EXPECT_EQ(runJson({"--frame", "representative-frame.v1.none"}, false), Json::parse(R"({"status":"unavailable"})"));
}

TEST_F(ReviewMaterializeTool, UsageErrorsExitWithTwo) {
  std::vector<std::vector<std::string>> cases = {
      {"--preset", "fast"}, {"--from", "2026-01-01T00:00:00Z"}, {"--bogus"}, {"--day", "2026-01-02"}};
  for (const auto& arguments : cases) EXPECT_EQ(run(arguments).exit.exitCode, 2) << arguments.front();
  EXPECT_EQ(run({"--stored"}).exit.exitCode, 2);  // no window goes with it
  EXPECT_EQ(run({"--summary", "--no-persist"}).exit.exitCode, 2);
  EXPECT_EQ(run({}, false).exit.exitCode, 2);
  ProcessResult missing = run({"--journal", temp.file("missing.json").string()});
  EXPECT_EQ(missing.exit.exitCode, 1);
}

}  // namespace
}  // namespace qv::autotracking
