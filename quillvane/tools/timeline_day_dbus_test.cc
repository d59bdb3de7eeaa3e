// timeline_day over the scripted day, run as a user would: the capture
// written first, then the day timeline's controller loading, selecting,
// guiding, merging and undoing through the session's review service.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/async/run.h"
#include "base/process/run_process.h"
#include "testing/fakes/temp_dir.h"
#include "testing/test_paths.h"

namespace qv {
namespace {

class TimelineDayTool : public ::testing::Test {
 protected:
  ProcessResult run(std::vector<std::string> arguments) {
    ProcessSpec spec{(qv::testing::buildDirectory() / "tools" / "timeline_day").string(), "--data-root",
                     (temp.path() / "root").string()};
    for (auto& argument : arguments) spec.argv.push_back(std::move(argument));
    spec.environment["XDG_SESSION_TYPE"] = "x11";
    spec.environment["XDG_CURRENT_DESKTOP"] = "XFCE";
    spec.environment["XDG_SESSION_ID"] = "c2";
    spec.environment["WAYLAND_DISPLAY"] = std::nullopt;
    // The scripted day is a UTC day.
    spec.environment["TZ"] = "UTC";
    spec.timeout = std::chrono::seconds(120);
    return runTask(runProcess(std::move(spec)));
  }
  static std::vector<std::string> linesStarting(const std::string& output, const std::string& prefix) {
    std::vector<std::string> lines;
    std::size_t at = 0;
    while (at < output.size()) {
      const std::size_t end = output.find('\n', at);
      const std::string line = output.substr(at, end == std::string::npos ? std::string::npos : end - at);
      if (line.rfind(prefix, 0) == 0) lines.push_back(line);
      if (end == std::string::npos) break;
      at = end + 1;
    }
    return lines;
  }
  static std::string field(const std::string& line, int index) {
    std::size_t at = 0;
    for (int i = 0; i < index; ++i) at = line.find(' ', at) + 1;
    return line.substr(at, line.find(' ', at) - at);
  }

  test::TempDir temp;
  std::string script =
      (qv::testing::sourceDirectory() / "quillvane/services/autotracking/review/testdata/review_day.jsonl").string();
};

TEST_F(TimelineDayTool, OneSelectedSpanIsGuidedToAddAnotherAndTheStatusSaysCaptureIsOff) {
  const ProcessResult first = run({"--capture", script, "2025-03-04", "load"});
  ASSERT_EQ(first.exit.exitCode, 0) << first.standardOutput << first.standardError;
  const std::vector<std::string> spans = linesStarting(first.standardOutput, "span ");
  ASSERT_FALSE(spans.empty()) << first.standardOutput;
  for (const auto& line : spans) {
    EXPECT_EQ(field(line, 2), "suggestion") << line;
    EXPECT_TRUE(field(line, 3).starts_with("2025-03-04T")) << line;
  }
  const std::string id = field(spans.front(), 1);

  const ProcessResult second = run({"2025-03-04", "load", "select:" + id, "guidance", "status"});
  ASSERT_EQ(second.exit.exitCode, 0) << second.standardOutput << second.standardError;
  EXPECT_EQ(linesStarting(second.standardOutput, "guidance "),
            std::vector<std::string>{"guidance Control + click another span to select it."});
  EXPECT_EQ(linesStarting(second.standardOutput, "status "),
            std::vector<std::string>{"status Automated capture is off. Existing Epochs remain available."});
}

TEST_F(TimelineDayTool, AGapOverFiveMinutesMergesOnlyConfirmedAndUndoBringsBothBack) {
  const ProcessResult first = run({"--capture", script, "2025-03-04", "load"});
  ASSERT_EQ(first.exit.exitCode, 0) << first.standardOutput << first.standardError;
  const std::vector<std::string> before = linesStarting(first.standardOutput, "span ");
  ASSERT_GE(before.size(), 2u) << first.standardOutput;
  const std::string pair = field(before[0], 1) + "," + field(before[1], 1);

  const ProcessResult merged = run({"2025-03-04", "load", "select:" + pair, "merge", "merge!", "load", "undo", "load"});
  ASSERT_EQ(merged.exit.exitCode, 0) << merged.standardOutput << merged.standardError;
  const std::vector<std::string> refused = linesStarting(merged.standardOutput, "refused ");
  ASSERT_EQ(refused.size(), 1u) << merged.standardOutput;
  EXPECT_TRUE(refused.front().starts_with("refused This merge includes 1 uncovered interval totaling ")) << refused.front();
  EXPECT_EQ(linesStarting(merged.standardOutput, "undo "), std::vector<std::string>{"undo Merge suggestions"});
  const std::vector<std::string> spans = linesStarting(merged.standardOutput, "span ");
  // Three loads: as before, merged into one from the first start to the
  // second end, and as before again.
  ASSERT_EQ(spans.size(), 3 * before.size() - 1) << merged.standardOutput;
  const std::string& joined = spans[before.size()];
  EXPECT_EQ(field(joined, 3), field(before[0], 3));
  EXPECT_EQ(field(joined, 4), field(before[1], 4));
  EXPECT_EQ(std::vector<std::string>(spans.end() - before.size(), spans.end()), before);
}

TEST_F(TimelineDayTool, UndoWithoutAChangeFailsAndAnUnknownSpanIsRefused) {
  const ProcessResult undo = run({"--capture", script, "2025-03-04", "load", "undo"});
  EXPECT_EQ(undo.exit.exitCode, 1);
  EXPECT_NE(undo.standardOutput.find("failed: Nothing to undo."), std::string::npos) << undo.standardOutput;
  const ProcessResult unknown = run({"2025-03-04", "load", "select:nope"});
  EXPECT_EQ(unknown.exit.exitCode, 1);
  EXPECT_NE(unknown.standardOutput.find("failed: No span nope on the loaded day."), std::string::npos);
  const ProcessResult usage = run({"2025-03-04", "dance"});
  EXPECT_EQ(usage.exit.exitCode, 2);
}

}  // namespace
}  // namespace qv
