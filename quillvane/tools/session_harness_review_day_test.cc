// The session harness's review of a day: a fixture journal imported into the
// attached profile comes back as the suggestions the review service would
// receive, through the real session, coordinator and engine.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "base/async/run.h"
#include "base/process/run_process.h"
#include "testing/fakes/temp_dir.h"
#include "testing/test_paths.h"

namespace qv {
namespace {

ProcessResult runHarness(std::vector<std::string> arguments) {
  ProcessSpec spec{qv::testing::buildDirectory().string() + "/tools/session_harness"};
  spec.argv.insert(spec.argv.end(), arguments.begin(), arguments.end());
  spec.environment["TZ"] = "UTC";
  spec.environment["XDG_SESSION_TYPE"] = "x11";
  spec.timeout = Duration(std::chrono::minutes(2));
  return runTask(runProcess(std::move(spec)));
}

std::string fixtureJournal() {
  return (qv::testing::sourceDirectory() / "quillvane_autotracking/testdata/review_day.journal.json").string();
}

// The "suggestion" lines without their opaque ids.
std::vector<std::string> suggestionLines(const std::string& output, std::vector<std::string>* ids) {
  std::vector<std::string> lines;
  std::istringstream in(output);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("suggestion ", 0) != 0) continue;
    std::istringstream fields(line.substr(11));
    std::string id;
    fields >> id;
    ids->push_back(id);
    std::string rest;
    std::getline(fields, rest);
    lines.push_back(rest);
  }
  return lines;
}

TEST(SessionHarnessReviewDay, PrintsTheFixtureDaysSuggestions) {
  qv::test::TempDir dir;
  const ProcessResult run = runHarness(
      {"--data-root", dir.path().string(), "--journal", fixtureJournal(), "--review-day", "2026-01-01"});
  ASSERT_EQ(run.exit.exitCode, 0) << run.standardOutput << run.standardError;
  std::vector<std::string> ids;
  EXPECT_EQ(suggestionLines(run.standardOutput, &ids),
            (std::vector<std::string>{
                " 2026-01-01T09:00:00.000Z 2026-01-01T10:00:00.000Z constituents=4 running=false",
                " 2026-01-01T10:00:00.000Z 2026-01-01T10:20:00.000Z constituents=1 running=false",
                " 2026-01-01T10:30:00.000Z 2026-01-01T10:50:00.000Z constituents=1 running=false",
                // Open at the journal's asOf, but capture is off.
                " 2026-01-01T11:00:00.000Z 2026-01-01T13:00:00.000Z constituents=3 running=false"}))
      << run.standardOutput;
  for (const std::string& id : ids) EXPECT_EQ(id.rfind("final_time_entry_draft.v1:", 0), 0u) << id;
  EXPECT_NE(run.standardOutput.find("shutdown complete"), std::string::npos);

  // The day before the journal began has nothing to suggest.
  const ProcessResult other = runHarness(
      {"--data-root", dir.path().string(), "--journal", fixtureJournal(), "--review-day", "2025-12-31"});
  ASSERT_EQ(other.exit.exitCode, 0) << other.standardOutput << other.standardError;
  EXPECT_EQ(other.standardOutput.find("suggestion "), std::string::npos) << other.standardOutput;
}

TEST(SessionHarnessReviewDay, RefusesADayThatIsNoDateOrAJournalWithoutADay) {
  qv::test::TempDir dir;
  const std::vector<std::vector<std::string>> refused = {
      {"--journal", fixtureJournal(), "--review-day", "2026-13-01"},
      {"--journal", fixtureJournal(), "--review-day", "yesterday"},
      {"--journal", fixtureJournal()},
  };
  for (std::vector<std::string> arguments : refused) {
    arguments.insert(arguments.begin(), {"--data-root", dir.path().string()});
    const ProcessResult run = runHarness(arguments);
    EXPECT_EQ(run.exit.exitCode, 2) << arguments.back() << run.standardOutput << run.standardError;
  }
}

}  // namespace
}  // namespace qv
