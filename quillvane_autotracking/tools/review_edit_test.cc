#include <gtest/gtest.h>

#include "base/process/run_process.h"
#include "quillvane_autotracking/review_edit_test_support.h"

namespace qv::autotracking {
namespace {

using tracking::Json;

class ReviewEditTool : public ::testing::Test {
 protected:
  ProcessResult run(const edit_test::ReviewProfile& where, std::vector<std::string> command, bool day = true) {
    ProcessSpec spec{qv::testing::buildDirectory().string() + "/tools/review_edit", "--storage",
                     where.temp.path().string()};
    if (day) {
      for (const char* argument : {"--day", "2026-01-01", "--as-of", "2026-01-01T13:00:00Z"}) spec.argv.push_back(argument);
    }
    for (std::string& argument : command) spec.argv.push_back(std::move(argument));
    spec.environment["TZ"] = "UTC";
    return runTask(runProcess(std::move(spec)));
  }
  Json printed(const ProcessResult& result) {
    EXPECT_EQ(result.exit.exitCode, 0) << result.standardOutput << result.standardError;
    return Json::parse(result.standardOutput);
  }

  edit_test::ReviewProfile profile;
};

TEST_F(ReviewEditTool, ASplitIsRestoredByItsReceiptOnceAndOnlyUnderItsOwnStorage) {
  const std::vector<std::string> fixture = edit_test::correctionLines(profile.corrections());
  ProcessResult split = run(profile, {"split", "--draft", "1", "--boundary", "2"});
  Json receipt = printed(split);
  EXPECT_EQ(receipt["correctionDatabasePath"], std::filesystem::absolute(profile.files.corrections).string());
  ASSERT_EQ(receipt["correctionReceipt"]["keys"].size(), 1u);
  std::string id = receipt["correctionReceipt"]["keys"][0];
  EXPECT_EQ(receipt["correctionReceipt"]["after"][id]["target"]["sourceEventStartIds"], Json::array({"e03"}));

  edit_test::ReviewProfile other;
  const std::vector<std::string> there = edit_test::correctionLines(other.corrections());
  ProcessResult elsewhere = run(other, {"restore", split.standardOutput}, false);
  EXPECT_EQ(elsewhere.exit.exitCode, 1);
  EXPECT_EQ(elsewhere.standardOutput, "The active profile changed.\n");
  EXPECT_EQ(edit_test::correctionLines(other.corrections()), there);

  EXPECT_EQ(printed(run(profile, {"restore", split.standardOutput}, false)), (Json{{"restored", true}}));
  EXPECT_EQ(edit_test::correctionLines(profile.corrections()), fixture);
  ProcessResult again = run(profile, {"restore", split.standardOutput}, false);
  EXPECT_EQ(again.exit.exitCode, 1);
  EXPECT_EQ(again.standardOutput, "The suggestion boundaries changed. Refresh and try again.\n");
}

TEST_F(ReviewEditTool, MergesAndCuratesDraftsCountedInReviewOrder) {
  Json merged = printed(run(profile, {"merge", "--drafts", "1,2"}));
  std::string id = merged["correctionReceipt"]["after"].begin().key();
  for (auto it = merged["correctionReceipt"]["after"].begin(); it != merged["correctionReceipt"]["after"].end(); ++it) {
    if (!it.value().is_null() && it.value()["type"] == "merge") id = it.key();
  }
  EXPECT_TRUE(id.ends_with(":1")) << id;

  // Now 09:00-10:20 first; its second activity is Firefox, ten minutes.
  Json curated = printed(run(profile, {"curate", "--draft", "1", "--constituent", "2", "--operation", "count_as_break"}));
  EXPECT_EQ(curated["durationSeconds"], 600.0);
  EXPECT_TRUE(curated["destinationLabel"].is_null());
  std::string curation = curated["correctionId"];
  EXPECT_EQ(profile.activeCurations().size(), 4u);

  EXPECT_EQ(printed(run(profile, {"undo", curation}, false)), (Json{{"undone", curation}}));
  EXPECT_EQ(profile.activeCurations().size(), 3u);
  EXPECT_EQ(printed(run(profile, {"redo", curation}, false)), (Json{{"redone", curation}}));
  EXPECT_EQ(profile.activeCurations().size(), 4u);

  ProcessResult unknown = run(profile, {"redo", "no-such-curation"}, false);
  EXPECT_EQ(unknown.exit.exitCode, 1);
  EXPECT_EQ(unknown.standardOutput, "Curation correction not found.\n");
}

TEST_F(ReviewEditTool, RefusalsAndUsageErrorsAreToldApart) {
  ProcessResult open = run(profile, {"merge", "--drafts", "3,4"});  // the last one is still open
  EXPECT_EQ(open.exit.exitCode, 1);
  EXPECT_EQ(open.standardOutput, "The suggestion is stale. Refresh and try again.\n");

  for (std::vector<std::string> wrong : std::vector<std::vector<std::string>>{
           {"split", "--draft", "1"},
           {"split", "--draft", "0", "--boundary", "1"},
           {"curate", "--draft", "1", "--constituent", "1", "--operation", "forget_it"},
           {"frobnicate"}}) {
    ProcessResult result = run(profile, wrong);
    EXPECT_EQ(result.exit.exitCode, 2) << wrong[0] << " " << result.standardError;
    EXPECT_TRUE(result.standardOutput.empty());
  }
}

}  // namespace
}  // namespace qv::autotracking
