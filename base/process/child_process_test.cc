#include "base/process/child_process.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <vector>

#include "base/async/combinators.h"
#include "base/async/run.h"
#include "base/async/sleep.h"
#include "base/process/process_test_support.h"

namespace qv {
namespace {

using namespace std::chrono_literals;

using Lines = std::vector<std::optional<std::string>>;

Task<Lines> readLines(ChildProcess& child, int count) {
  Lines lines;
  for (int i = 0; i < count; ++i) lines.push_back(co_await child.readLine());
  co_return lines;
}

TEST(ChildProcess, CatEchoesLinesWrittenInCallOrder) {
  ChildProcess child = ChildProcess::start({"/bin/cat"});
  runTask(child.writeLine("hello"));
  EXPECT_EQ(runTask(child.readLine()), "hello");
  // Three writes started together go out one after another, in order.
  std::vector<Task<void>> writes;
  for (const char* line : {"one", "two", "three"}) writes.push_back(child.writeLine(line));
  runTask(whenAll(std::move(writes)));
  child.closeInput();
  EXPECT_EQ(runTask(readLines(child, 4)), (Lines{"one", "two", "three", std::nullopt}));
  EXPECT_EQ(runTask(child.wait()), (ProcessExit{0, std::nullopt}));
}

Task<std::optional<std::string>> writeThenNothing(ChildProcess& child, std::string line) {
  co_await child.writeLine(line);
  co_return std::nullopt;
}

TEST(ChildProcess, LongLineTravelsWhileTheLoopKeepsRunning) {
  ChildProcess child = ChildProcess::start({"/bin/cat"});
  std::string line(1 << 20, 'q');
  // The write can only finish while the echo is read, both on the one loop.
  std::vector<Task<std::optional<std::string>>> both;
  both.push_back(writeThenNothing(child, line));
  both.push_back(child.readLine());
  auto results = runTask(whenAll(std::move(both)));
  EXPECT_EQ(results[1], line);
}

TEST(ChildProcess, InitialInputIsWrittenFirst) {
  ProcessSpec spec{"/bin/cat"};
  spec.standardInput = "hello\n";
  ChildProcess child = ChildProcess::start(spec);
  runTask(child.writeLine("again"));
  EXPECT_EQ(runTask(readLines(child, 2)), (Lines{"hello", "again"}));
}

TEST(ChildProcess, SplitsLinesAtAnyLineEnd) {
  ChildProcess child =
      ChildProcess::start({"/bin/sh", "-c", "printf 'a\\r\\nb\\nc\\rd'"});
  EXPECT_EQ(runTask(readLines(child, 5)), (Lines{"a", "b", "c", "d", std::nullopt}));
}

TEST(ChildProcess, ReadsErrorStreamSeparately) {
  ChildProcess child =
      ChildProcess::start({"/bin/sh", "-c", "echo out; echo err >&2; echo err2 >&2"});
  EXPECT_EQ(runTask(child.readErrorLine()), "err");
  EXPECT_EQ(runTask(child.readLine()), "out");
  EXPECT_EQ(runTask(child.readErrorLine()), "err2");
  EXPECT_EQ(runTask(child.readErrorLine()), std::nullopt);
}

TEST(ChildProcess, ErrorStreamThatIsNotPipedCannotBeRead) {
  ProcessSpec spec{"/bin/true"};
  spec.standardError = ErrorStream::kDiscard;
  ChildProcess child = ChildProcess::start(spec);
  EXPECT_THROW((void)child.readErrorLine(), std::logic_error);
}

TEST(ChildProcess, TerminateAndKillEndWithTheirSignals) {
  ChildProcess polite = ChildProcess::start({"/bin/sleep", "30"});
  polite.terminate();
  EXPECT_EQ(runTask(polite.wait()), (ProcessExit{std::nullopt, SIGTERM}));
  ChildProcess forced = ChildProcess::start({"/bin/sleep", "30"});
  forced.kill();
  EXPECT_EQ(runTask(forced.wait()), (ProcessExit{std::nullopt, SIGKILL}));
}

TEST(ChildProcess, WritingToAnEndedChildFails) {
  ChildProcess child = ChildProcess::start({"/bin/sh", "-c", "exit 4"});
  EXPECT_EQ(runTask(child.wait()), (ProcessExit{4, std::nullopt}));
  EXPECT_THROW(runTask(child.writeLine(std::string(1 << 17, 'x'))), ProcessIoError);
  EXPECT_THROW(runTask(child.writeLine("more")), ProcessIoError);
}

TEST(ChildProcess, WritingAfterCloseInputFails) {
  ChildProcess child = ChildProcess::start({"/bin/cat"});
  child.closeInput();
  EXPECT_THROW(runTask(child.writeLine("late")), ProcessIoError);
  EXPECT_EQ(runTask(child.readLine()), std::nullopt);
}

TEST(ChildProcess, AbandonedReadLeavesTheChildUsable) {
  ChildProcess child = ChildProcess::start({"/bin/cat"});
  EXPECT_THROW(runTask(withTimeout(child.readLine(), 50ms)), TimeoutError);
  runTask(child.writeLine("after"));
  EXPECT_EQ(runTask(child.readLine()), "after");
}

TEST(ChildProcess, DestroyingTheHandleKillsTheChild) {
  int pid = 0;
  {
    ChildProcess child = ChildProcess::start({"/bin/sleep", "30"});
    pid = child.pid();
    ASSERT_GT(pid, 0);
    EXPECT_FALSE(test::processEndsWithin(pid, 0ms));
  }
  EXPECT_TRUE(test::processEndsWithin(pid, 5s));
}

Task<std::optional<std::string>> dropAfterAWait(std::optional<ChildProcess>& child) {
  co_await sleepFor(0ms);
  child.reset();
  co_return std::nullopt;
}

TEST(ChildProcess, DestroyingTheHandleEndsPendingReads) {
  // The grandchild keeps standard output open after the child is killed.
  std::optional<ChildProcess> child =
      ChildProcess::start({"/bin/sh", "-c", "sleep 30 & echo $!; exec sleep 30"});
  std::optional<std::string> grandchild = runTask(child->readLine());
  ASSERT_TRUE(grandchild);
  std::vector<Task<std::optional<std::string>>> both;
  both.push_back(child->readLine());
  both.push_back(dropAfterAWait(child));
  EXPECT_THROW(runTask(whenAll(std::move(both))), ProcessIoError);
  ::kill(std::stoi(*grandchild), SIGKILL);
}

TEST(ChildProcess, RefusesMissingProgramAndTimeOut) {
  EXPECT_THROW(ChildProcess::start({"/nonexistent/helper"}), ProcessStartError);
  ProcessSpec timed{"/bin/cat"};
  timed.timeout = 1s;
  EXPECT_THROW(ChildProcess::start(timed), std::invalid_argument);
}

}  // namespace
}  // namespace qv
