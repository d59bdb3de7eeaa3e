#include "base/process/run_process.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>

#include "base/async/combinators.h"
#include "base/async/run.h"
#include "base/fs/atomic_file.h"
#include "base/process/process_test_support.h"
#include "testing/fakes/temp_dir.h"

namespace qv {
namespace {

using namespace std::chrono_literals;

ProcessResult run(ProcessSpec spec) { return runTask(runProcess(std::move(spec))); }

ProcessSpec shell(std::string script) { return {"/bin/sh", "-c", std::move(script)}; }

ProcessSpec catWithInput(std::string input) {
  ProcessSpec spec{"/bin/cat"};
  spec.standardInput = std::move(input);
  return spec;
}

TEST(RunProcess, CapturesOutputAndExitStatus) {
  ProcessResult result = run({"/bin/echo", "hello", "world"});
  EXPECT_EQ(result.standardOutput, "hello world\n");
  EXPECT_EQ(result.standardError, "");
  EXPECT_EQ(result.exit, (ProcessExit{0, std::nullopt}));
  EXPECT_TRUE(result.exit.succeeded());
}

TEST(RunProcess, PassesArgumentsWithoutAShell) {
  ProcessResult result = run({"/bin/echo", "$HOME; rm -rf /tmp/x", "*", "`id`"});
  EXPECT_EQ(result.standardOutput, "$HOME; rm -rf /tmp/x * `id`\n");
}

TEST(RunProcess, FindsProgramOnPath) {
  EXPECT_EQ(run({"echo", "found"}).standardOutput, "found\n");
}

struct EndingCase {
  const char* script;
  ProcessExit exit;
  const char* standard_output;
  const char* standard_error;
};

class RunProcessEnding : public testing::TestWithParam<EndingCase> {};

TEST_P(RunProcessEnding, ReportsHowTheChildEnded) {
  ProcessResult result = run(shell(GetParam().script));
  EXPECT_EQ(result.exit, GetParam().exit);
  EXPECT_EQ(result.standardOutput, GetParam().standard_output);
  EXPECT_EQ(result.standardError, GetParam().standard_error);
}

INSTANTIATE_TEST_SUITE_P(
    Table, RunProcessEnding,
    testing::Values(EndingCase{"exit 3", {3, std::nullopt}, "", ""},
                    EndingCase{"echo out; echo err >&2; exit 1", {1, std::nullopt}, "out\n", "err\n"},
                    EndingCase{"echo before; kill -TERM $$", {std::nullopt, SIGTERM}, "before\n", ""},
                    EndingCase{"kill -KILL $$", {std::nullopt, SIGKILL}, "", ""},
                    // Without input the child reads an empty /dev/null.
                    EndingCase{"cat; echo done", {0, std::nullopt}, "done\n", ""}));

TEST(RunProcess, AppliesEnvironmentChangesAndWorkingDirectory) {
  test::TempDir dir;
  setenv("QV_RUN_PROCESS_REMOVED", "still here", 1);
  ProcessSpec spec = shell("printf '%s|%s|' \"$QV_ADDED\" \"${QV_RUN_PROCESS_REMOVED-unset}\"; pwd");
  spec.environment = {{"QV_ADDED", "added value"}, {"QV_RUN_PROCESS_REMOVED", std::nullopt}};
  spec.workingDirectory = dir.path();
  EXPECT_EQ(run(spec).standardOutput, "added value|unset|" + dir.path().string() + "\n");
}

TEST(RunProcess, AChildWithoutInheritanceGetsOnlyWhatIsSet) {
  setenv("QV_RUN_PROCESS_PRIVATE", "secret", 1);
  ProcessSpec spec{"/usr/bin/env"};
  spec.inheritEnvironment = false;
  spec.environment = {{"QV_GIVEN", "given"}};
  EXPECT_EQ(run(spec).standardOutput, "QV_GIVEN=given\n");
  unsetenv("QV_RUN_PROCESS_PRIVATE");
}

TEST(RunProcess, FeedsStandardInput) {
  std::string input = "first line\nsecond line without end";
  EXPECT_EQ(run(catWithInput(input)).standardOutput, input);
  // More than a pipe buffer in both directions at once.
  std::string big(1 << 20, 'x');
  EXPECT_EQ(run(catWithInput(big)).standardOutput, big);
}

TEST(RunProcess, InputIgnoredByAnExitingChildIsNoError) {
  ProcessSpec spec = shell("exit 0");
  spec.standardInput = std::string(1 << 20, 'x');
  ProcessResult result = run(spec);
  EXPECT_TRUE(result.exit.succeeded());
}

TEST(RunProcess, DiscardedErrorStreamIsNotCaptured) {
  ProcessSpec spec = shell("echo err >&2");
  spec.standardError = ErrorStream::kDiscard;
  EXPECT_EQ(run(spec).standardError, "");
}

TEST(RunProcess, MissingProgramOrDirectoryFailsToStart) {
  EXPECT_THROW(run({"/nonexistent/program"}), ProcessStartError);
  EXPECT_THROW(run({"qv-no-such-program-on-path"}), ProcessStartError);
  ProcessSpec elsewhere{"/bin/echo"};
  elsewhere.workingDirectory = "/nonexistent/dir";
  EXPECT_THROW(run(elsewhere), ProcessStartError);
  EXPECT_THROW(run({}), std::invalid_argument);
}

TEST(RunProcess, TimeOutKillsAndReapsTheChild) {
  test::TempDir dir;
  ProcessSpec spec = shell("echo $$ > '" + dir.file("pid").string() + "'; exec sleep 30");
  spec.timeout = 1s;
  auto started = std::chrono::steady_clock::now();
  EXPECT_THROW(run(spec), ProcessTimeoutError);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  int pid = std::stoi(readFile(dir.file("pid")));
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

TEST(RunProcess, TimeOutReturnsWhileAGrandchildHoldsThePipes) {
  test::TempDir dir;
  ProcessSpec spec = shell("sleep 30 & echo $! > '" + dir.file("pid").string() + "'; wait");
  spec.timeout = 1s;
  EXPECT_THROW(run(spec), ProcessTimeoutError);
  ::kill(std::stoi(readFile(dir.file("pid"))), SIGKILL);
}

TEST(RunProcess, AbandonedRunKillsTheChild) {
  test::TempDir dir;
  ProcessSpec spec = shell("echo $$ > '" + dir.file("pid").string() + "'; exec sleep 30");
  EXPECT_THROW(runTask(withTimeout(runProcess(spec), 1s)), TimeoutError);
  int pid = std::stoi(readFile(dir.file("pid")));
  EXPECT_TRUE(test::processEndsWithin(pid, 5s));
}

}  // namespace
}  // namespace qv
