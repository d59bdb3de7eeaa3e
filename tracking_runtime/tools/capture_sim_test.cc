#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "base/async/run.h"
#include "base/fs/atomic_file.h"
#include "base/process/run_process.h"
#include "base/time/iso8601.h"
#include "testing/test_paths.h"
#include "tracking_contracts/envelope_text.h"
#include "tracking_runtime/capture_runtime_test_support.h"

namespace qv::tracking {
namespace {

using ::testing::HasSubstr;
using namespace testing_support;
using CaptureSimRows = std::vector<std::string>;

ProcessResult simulate(std::vector<std::string> arguments) {
  ProcessSpec spec{qv::testing::buildDirectory().string() + "/tools/capture_sim"};
  for (std::string& argument : arguments) spec.argv.push_back(std::move(argument));
  return runTask(runProcess(std::move(spec)));
}

std::string focusLine(const std::string& id, const std::string& at, int sequence, const std::string& app) {
  return R"({"eventId":")" + id + R"(","observedAt":")" + at +
         R"(","collectorKey":"linux.x11","collectorSequence":)" + std::to_string(sequence) +
         R"(,"bootSessionId":"b","eventType":"focusChanged","payload":{"appId":")" + app + R"(","appName":")" + app +
         R"(","windowTitle":"work","isIdle":false,"isLocked":false,"isFullscreen":false}})" + "\n";
}

class CaptureSimTool : public ::testing::Test {
 protected:
  CaptureSimTool() {
    writeFileAtomically(script, focusLine("x:2", "2026-03-02T13:30:00Z", 2, "firefox") +
                                    focusLine("x:1", "2026-03-02T09:00:00Z", 1, "code") + "\n" +
                                    focusLine("x:3", "2026-03-02T17:45:00Z", 3, "code"));
  }
  test::TempDir temp;
  std::filesystem::path dir = temp.path() / "autotracking";
  std::filesystem::path script = temp.file("day.jsonl");
};

TEST_F(CaptureSimTool, RunsADayAndLeavesTheJournalAndPolicyButNoLease) {
  ProcessResult result = simulate({"--dir", dir.string(), "--script", script.string()});
  EXPECT_EQ(result.exit.exitCode, 0) << result.standardError;
  EXPECT_EQ(result.standardOutput,
            "2026-03-02T08:59:59.000Z starting\n"
            "2026-03-02T08:59:59.000Z healthy\n"
            "2026-03-02T17:45:01.000Z stopped\n");
  EXPECT_EQ(describeRows(journalRows(dir)),
            (CaptureSimRows{"trackingStarted", "x:1", "x:2", "x:3", "trackingStopped/userStopped"}));
  EXPECT_FALSE(std::filesystem::exists(dir / "capture-writer.lease"));
  EXPECT_TRUE(std::filesystem::exists(dir / "capture-policy.json"));
}

TEST_F(CaptureSimTool, ASuspendShowsTheLostLivenessAndTheRecovery) {
  ProcessResult result = simulate({"--dir", dir.string(), "--script", script.string(), "--suspend", "1200"});
  EXPECT_EQ(result.exit.exitCode, 0) << result.standardError;
  EXPECT_THAT(result.standardOutput, HasSubstr(" degraded capture liveness heartbeat missed its policy horizon\n"));
  EXPECT_THAT(result.standardOutput, ::testing::EndsWith(" healthy\n2026-03-02T18:12:32.000Z stopped\n"));
  EXPECT_EQ(describeRows(journalRows(dir)), (CaptureSimRows{"trackingStarted", "x:1", "x:2", "x:3", "trackingStopped/livenessLost",
                                                  "trackingStarted", "trackingStopped/userStopped"}));
}

TEST_F(CaptureSimTool, AfterASuspendTheStopIsDatedAtTheLastActivityNotBeforeIt) {
  // Three minutes of work, then the machine sleeps for twenty.
  writeFileAtomically(script, focusLine("x:1", "2026-03-02T09:00:00Z", 1, "code") +
                                  focusLine("x:2", "2026-03-02T09:01:30Z", 2, "firefox") +
                                  focusLine("x:3", "2026-03-02T09:03:00Z", 3, "code"));
  ProcessResult result = simulate({"--dir", dir.string(), "--script", script.string(), "--suspend", "1200"});
  EXPECT_EQ(result.exit.exitCode, 0) << result.standardError;
  std::vector<RawActivityEvent> rows = journalRows(dir);
  ASSERT_EQ(describeRows(rows), (CaptureSimRows{"trackingStarted", "x:1", "x:2", "x:3", "trackingStopped/livenessLost",
                                      "trackingStarted", "trackingStopped/userStopped"}));
  EXPECT_EQ(formatIso8601Utc(rows[4].observedAt), "2026-03-02T09:03:00.000Z");
  EXPECT_GT(rows[5].observedAt, rows[4].observedAt + std::chrono::seconds(1200));
}

TEST_F(CaptureSimTool, ARunThatEndsDegradedExitsNonZeroAndSaysWhy) {
  // Nothing can be renamed over a directory: the policy is never published.
  std::filesystem::create_directories(dir / "capture-policy.json");
  ProcessResult result = simulate({"--dir", dir.string(), "--script", script.string()});
  EXPECT_EQ(result.exit.exitCode, 1);
  EXPECT_THAT(result.standardError, HasSubstr("capture_sim: capture ended degraded: capture policy publication failed: "));
}

TEST_F(CaptureSimTool, TheWriterCutsTitlesAndDropsDeepPayloadsFromAnySource) {
  std::string line = focusLine("x:1", "2026-03-02T09:00:00Z", 1, "code");
  const std::string title = std::string(64 << 20, 't');
  line.replace(line.find(R"("work")"), 6, "\"" + title + "\"");
  const std::string deep = std::string(50000, '[') + std::string(50000, ']');
  line.replace(line.find(R"("isIdle")"), 0, R"("payloadJson":"{\"x\":)" + deep + R"(}",)");
  writeFileAtomically(script, line);
  ProcessResult result = simulate({"--dir", dir.string(), "--script", script.string()});
  EXPECT_EQ(result.exit.exitCode, 0) << result.standardError;
  std::vector<RawActivityEvent> rows = journalRows(dir);
  ASSERT_EQ(describeRows(rows), (CaptureSimRows{"trackingStarted", "x:1", "trackingStopped/userStopped"}));
  EXPECT_EQ(rows[1].subjectWindowTitleRaw, std::string(kEnvelopeTextLimitBytes, 't'));
  EXPECT_FALSE(rows[1].payloadJson.has_value());
}

TEST_F(CaptureSimTool, AFolderNameThatIsNotUtf8IsRefusedByName) {
  // A home folder named in Latin-1: "café" with é as the byte E9.
  const std::filesystem::path latin1 = temp.path() / "caf\xE9" / "autotracking";
  ProcessResult result = simulate({"--dir", latin1.string(), "--script", script.string()});
  EXPECT_EQ(result.exit.exitCode, 1);
  EXPECT_THAT(result.standardError,
              HasSubstr("capture policy publication failed: capture folder name is not valid UTF-8: " +
                        temp.path().string() + "/caf\\xE9/autotracking"));
  EXPECT_THAT(result.standardError, ::testing::Not(HasSubstr("type_error")));
}

TEST_F(CaptureSimTool, RefusesBadArgumentsAndUnreadableScripts) {
  EXPECT_EQ(simulate({"--dir", dir.string()}).exit.exitCode, 2);
  EXPECT_EQ(simulate({"--dir", dir.string(), "--script", script.string(), "--suspend", "soon"}).exit.exitCode, 2);
  writeFileAtomically(script, focusLine("x:1", "2026-03-02T09:00:00Z", 1, "code") + "{\"eventId\":1}\n");
  ProcessResult bad = simulate({"--dir", dir.string(), "--script", script.string()});
  EXPECT_EQ(bad.exit.exitCode, 1);
  EXPECT_THAT(bad.standardError, HasSubstr("line 2: "));
  EXPECT_FALSE(std::filesystem::exists(dir));
}

}  // namespace
}  // namespace qv::tracking
