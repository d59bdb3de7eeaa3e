// The pattern_contribution tool over a fixture profile: the review journal
// (events, corrections, curations) and review-store rows of one day.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/async/run.h"
#include "base/process/run_process.h"
#include "base/time/iso8601.h"
#include "base/time/time_zone.h"
#include "quillvane/services/autotracking/review/sqlite_review_store.h"
#include "testing/fakes/temp_dir.h"
#include "testing/test_paths.h"

namespace qv::autotracking {
namespace {

namespace fs = std::filesystem;
using PatternContributionKind = AutotrackingContributionOperationKind;

// Draft entry ids of the fixture day (the balanced preset).
const std::string kEntry0900 =
    "final_time_entry_draft.v1:raw_sessionization.v6:work:raw_span_projection.v26:e01:e02:raw_span_projection.v26:"
    "e05:e06:app_org.kde.kate:_:Review_work_in_org.kde.kate_(app,_browser):1767258000000000:1767261600000000";
const std::string kEntry1000 =
    "final_time_entry_draft.v1:raw_sessionization.v6:work:raw_span_projection.v26:e06:e07:raw_span_projection.v26:"
    "e06:e07:app_org.kde.kate:_:Review_work_in_org.kde.kate_(app):1767261600000000:1767262800000000";
const std::string kEntry1100 =
    "final_time_entry_draft.v1:raw_sessionization.v6:work:raw_span_projection.v26:e10:e11:raw_span_projection.v26:"
    "e15:open:app_org.kde.kate:_:Review_work_in_org.kde.kate_(app,_browser,_quillvane.activity_curation.count_time_"
    "only):1767265200000000:1767272400000000";

Instant utc(const char* text) { return parseIso8601(text, TimeZone::utc()); }

std::string readText(const fs::path& file) {
  std::ifstream input(file, std::ios::binary);
  std::stringstream text;
  text << input.rdbuf();
  return text.str();
}

AutotrackingContributionOperation operation(const char* id, PatternContributionKind kind, std::vector<std::string> sources,
                                            std::vector<std::pair<const char*, const char*>> windows) {
  AutotrackingContributionOperation op;
  op.operationId = id;
  op.kind = kind;
  op.sourceSuggestionIds = std::move(sources);
  for (auto [start, end] : windows) op.sourceWindows.push_back({utc(start), utc(end)});
  op.sourceStartAt = op.sourceWindows.front().startAt;
  op.sourceEndAt = op.sourceWindows.back().endAt;
  return op;
}

class PatternContributionTool : public ::testing::Test {
 protected:
  PatternContributionTool() { fs::create_directories(scratch_); }

  // The review store rows: an acceptance (of the 09:00 suggestion, or of
  // the 10:00 one), a merge of two suggestions that no longer exist in the
  // 10:00 to 10:50 window, the deletion of that merge's result, and the
  // 11:00 suggestion's time excluded entirely (a curation only).
  void storeReview(const std::string& accepted = kEntry0900) {
    SqliteAutotrackingReviewStore store(SqliteAutotrackingReviewStore::databasePathFor(profile_.path()));
    store.putContributionOperation(operation("op-accept", PatternContributionKind::accept, {accepted},
                                             {{"2026-01-01T09:00:00.000Z", "2026-01-01T10:00:00.000Z"}}));
    store.putContributionOperation(operation("op-merge", PatternContributionKind::merge, {"gone-1", "gone-2"},
                                             {{"2026-01-01T10:00:00.000Z", "2026-01-01T10:20:00.000Z"},
                                              {"2026-01-01T10:30:00.000Z", "2026-01-01T10:50:00.000Z"}}));
    store.putContributionOperation(operation("op-delete", PatternContributionKind::deleteResult, {"merged"},
                                             {{"2026-01-01T10:00:00.000Z", "2026-01-01T10:50:00.000Z"}}));
    AutotrackingStoredActivityCuration curation;
    curation.correctionId = "cur-1";
    curation.suggestionId = kEntry1100;
    curation.sessionId = "session";
    curation.constituentId = "constituent";
    curation.operationId = "exclude_entirely";
    curation.duration = std::chrono::minutes(30);
    curation.sourceStartAt = utc("2026-01-01T11:00:00.000Z");
    curation.sourceEndAt = utc("2026-01-01T11:30:00.000Z");
    store.writeTransaction([&](AutotrackingReviewWriteTransaction& write) { write.putActivityCuration(curation); });
    store.close();
  }

  ProcessResult run(const char* from = "2026-01-01T00:00:00Z", const char* to = "2026-01-01T13:00:00Z") {
    ProcessSpec spec{(qv::testing::buildDirectory() / "tools" / "pattern_contribution").string(),
                     "--profile-dir",
                     profile_.path().string(),
                     "--journal",
                     (qv::testing::sourceDirectory() / "quillvane_autotracking/testdata/review_day.journal.json").string(),
                     "--from",
                     from,
                     "--to",
                     to};
    spec.environment["TMPDIR"] = scratch_.string();
    return runTask(runProcess(std::move(spec)));
  }

  static nlohmann::ordered_json withoutSubmissionId(const std::string& output) {
    nlohmann::ordered_json document = nlohmann::ordered_json::parse(output);
    EXPECT_EQ(document.value("submission_id", "").size(), 32u);
    document["submission_id"] = "";
    return document;
  }

  bool scratchIsEmpty() const { return fs::is_empty(scratch_); }

  qv::test::TempDir profile_;
  qv::test::TempDir temp_;
  fs::path scratch_ = temp_.path() / "tmp";
};

TEST_F(PatternContributionTool, PrintsTheGoldenDocumentAndOnlyTheSubmissionDiffers) {
  storeReview();
  const ProcessResult first = run();
  ASSERT_EQ(first.exit.exitCode, 0) << first.standardOutput << first.standardError;
  const ProcessResult second = run();
  ASSERT_EQ(second.exit.exitCode, 0) << second.standardOutput;
  EXPECT_NE(nlohmann::json::parse(first.standardOutput)["submission_id"],
            nlohmann::json::parse(second.standardOutput)["submission_id"]);
  EXPECT_EQ(withoutSubmissionId(first.standardOutput).dump(), withoutSubmissionId(second.standardOutput).dump());

  const fs::path golden =
      qv::testing::sourceDirectory() / "quillvane/services/pattern_contribution/testdata/pattern_contribution.golden.json";
  EXPECT_EQ(withoutSubmissionId(first.standardOutput).dump(2) + "\n", readText(golden))
      << "the tool printed:\n" << withoutSubmissionId(first.standardOutput).dump(2);
  EXPECT_EQ(first.standardOutput.find("Kate —"), std::string::npos) << "no window title";
  EXPECT_TRUE(scratchIsEmpty());
}

TEST_F(PatternContributionTool, AReviewOfAConsumedGroupIsAFormatErrorNotACrash) {
  // The accepted 10:00 group turns out to be the merge's result.
  storeReview(kEntry1000);
  const ProcessResult result = run();
  EXPECT_EQ(result.exit.exitCode, 1);
  EXPECT_EQ(result.standardOutput, "A retained result no longer resolves.\n");
  EXPECT_TRUE(scratchIsEmpty());
}

TEST_F(PatternContributionTool, APeriodLongerThan31DaysIsRefused) {
  const ProcessResult result = run("2026-01-01T00:00:00Z", "2026-02-01T00:00:01Z");
  EXPECT_EQ(result.exit.exitCode, 1);
  EXPECT_EQ(result.standardOutput, "The selected period must be positive and no longer than 31 days.\n");
  EXPECT_TRUE(scratchIsEmpty());
}

}  // namespace
}  // namespace qv::autotracking
