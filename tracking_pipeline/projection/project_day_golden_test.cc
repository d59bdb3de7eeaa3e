// The project_day tool over the journals in testdata/: each
// <name>.<preset>.expected.json is the exact output for <name>.journal.json
// under that preset, as the tool printed it when it still read the journal
// and built its output as whole trees: reading and printing one record at a
// time keeps every byte. QV_UPDATE_GOLDEN=1 rewrites the expected files instead
// of comparing (review the diff before committing it).
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "base/async/run.h"
#include "base/fs/atomic_file.h"
#include "base/process/run_process.h"
#include "testing/fakes/temp_dir.h"
#include "testing/test_paths.h"

namespace qv::tracking {
namespace {

const std::filesystem::path kTestData = qv::testing::sourceDirectory() / "tracking_pipeline/projection/testdata";

ProcessResult projectDay(std::vector<std::string> arguments) {
  ProcessSpec spec{qv::testing::buildDirectory().string() + "/tools/project_day"};
  for (std::string& argument : arguments) spec.argv.push_back(std::move(argument));
  spec.environment["TZ"] = "UTC";
  return runTask(runProcess(std::move(spec)));
}

std::string contentsOf(const std::filesystem::path& file) {
  std::ifstream input(file, std::ios::binary);
  std::stringstream text;
  text << input.rdbuf();
  return text.str();
}

struct Golden {
  std::string name;
  std::string preset;
  std::filesystem::path expected;
};

std::vector<Golden> goldens() {
  std::vector<Golden> found;
  for (const auto& entry : std::filesystem::directory_iterator(kTestData)) {
    std::string file = entry.path().filename().string();
    const std::string suffix = ".expected.json";
    if (!file.ends_with(suffix)) continue;
    std::string stem = file.substr(0, file.size() - suffix.size());
    std::size_t dot = stem.rfind('.');
    found.push_back({stem.substr(0, dot), stem.substr(dot + 1), entry.path()});
  }
  std::sort(found.begin(), found.end(), [](const Golden& a, const Golden& b) { return a.expected < b.expected; });
  return found;
}

ProcessResult runGolden(const Golden& golden) {
  return projectDay({"--journal", (kTestData / (golden.name + ".journal.json")).string(), "--day", "2026-01-01",
                     "--preset", golden.preset});
}

TEST(ProjectDayTool, PrintsTheExpectedProjectionOfEveryFixtureByteForByte) {
  std::vector<Golden> all = goldens();
  ASSERT_GE(all.size(), 9u);
  bool update = std::getenv("QV_UPDATE_GOLDEN") != nullptr;
  for (const Golden& golden : all) {
    SCOPED_TRACE(golden.expected.filename().string());
    ProcessResult result = runGolden(golden);
    ASSERT_EQ(result.exit.exitCode, 0) << result.standardError;
    if (update) {
      writeFileAtomically(golden.expected, result.standardOutput);
    } else {
      EXPECT_EQ(result.standardOutput, contentsOf(golden.expected));
    }
  }
}

TEST(ProjectDayTool, TwoRunsPrintTheSameBytes) {
  Golden golden{"span_edges", "flow", {}};
  ProcessResult first = runGolden(golden);
  ProcessResult second = runGolden(golden);
  ASSERT_EQ(first.exit.exitCode, 0) << first.standardError;
  EXPECT_FALSE(first.standardOutput.empty());
  EXPECT_EQ(first.standardOutput, second.standardOutput);
}

TEST(ProjectDayTool, ReadsEventsOnePerLineAndLeavesOutEventsAfterTheDay) {
  test::TempDir temp;
  std::filesystem::path journal = temp.file("events.jsonl");
  writeFileAtomically(journal,
                      R"({"eventId":"a","observedAt":"2026-01-01T23:00:00Z","eventType":"focusChanged","subjectAppId":"kate"})"
                      "\n\n"
                      R"({"eventId":"b","observedAt":"2026-01-02T01:00:00Z","eventType":"focusChanged","subjectAppId":"mail"})"
                      "\n");
  ProcessResult result = projectDay({"--journal=" + journal.string(), "--day=2026-01-01", "--preset=precise"});
  ASSERT_EQ(result.exit.exitCode, 0) << result.standardError;
  EXPECT_NE(result.standardOutput.find(R"("spanId": "raw_span_projection.v26:a:open")"), std::string::npos);
  EXPECT_NE(result.standardOutput.find(R"("projectedThrough": "2026-01-02T00:00:00.000Z")"), std::string::npos);
  EXPECT_EQ(result.standardOutput.find(R"("mail")"), std::string::npos);
}

TEST(ProjectDayTool, RefusesBadArgumentsAndUnreadableJournals) {
  test::TempDir temp;
  std::filesystem::path broken = temp.file("broken.json");
  writeFileAtomically(broken, R"({"events":[{"eventId":"a","eventType":"focusChanged"}]})");
  std::string journal = (kTestData / "short_flip.journal.json").string();
  struct Case {
    std::vector<std::string> arguments;
    int exitCode;
  };
  std::vector<Case> cases = {
      {{"--journal", journal, "--day", "2026-01-01"}, 2},
      {{"--journal", journal, "--day", "01.01.2026", "--preset", "balanced"}, 2},
      {{"--journal", journal, "--day", "2026-01-01", "--preset", "relaxed"}, 2},
      {{"--journal", journal, "--day", "2026-01-01", "--preset", "balanced", "--verbose"}, 2},
      {{"--journal", temp.file("missing.json").string(), "--day", "2026-01-01", "--preset", "balanced"}, 1},
      {{"--journal", broken.string(), "--day", "2026-01-01", "--preset", "balanced"}, 1},
  };
  for (const Case& c : cases) {
    ProcessResult result = projectDay(c.arguments);
    EXPECT_EQ(result.exit.exitCode, c.exitCode) << c.arguments[3] << " " << result.standardError;
    EXPECT_TRUE(result.standardOutput.empty());
  }
}

}  // namespace
}  // namespace qv::tracking
