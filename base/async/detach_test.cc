#include "base/async/detach.h"

#include <gtest/gtest.h>

#include <exception>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/async/callback_guard.h"
#include "base/async/sleep.h"
#include "base/async/test_support.h"
#include "base/async/virtual_scheduler.h"
#include "base/async/test_error.h"

namespace qv {
namespace {

using std::chrono::seconds;

class DetachTest : public ::testing::Test {
 protected:
  VirtualScheduler scheduler;
  ScopedScheduler use{scheduler};
};

Task<void> failAfterSleep(std::vector<std::string>& log) {
  log.push_back("started");
  co_await sleepFor(seconds(1));
  log.push_back("failing");
  throw TestError("escaped");
}

std::string messageOf(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  }
}

TEST_F(DetachTest, RunsAtOnceUntilItsFirstWaitAndReportsAnEscapedException) {
  std::vector<std::string> log;
  detach(failAfterSleep(log), [&](std::exception_ptr error) { log.push_back("reported " + messageOf(error)); });
  EXPECT_EQ(log, (std::vector<std::string>{"started"}));
  scheduler.advance(seconds(1));
  EXPECT_EQ(log, (std::vector<std::string>{"started", "failing", "reported escaped"}));
}

// Stands in for the application's log redaction while a test runs.
std::string keepText(std::string_view text) { return std::string(text); }
struct KeepErrorText {
  KeepErrorText() { detail::setEscapedErrorTextFilter(keepText); }
  ~KeepErrorText() { detail::setEscapedErrorTextFilter(nullptr); }
};

TEST_F(DetachTest, WithoutAFilterTheTextIsWithheld) {
  std::vector<std::string> log;
  ::testing::internal::CaptureStderr();
  detach(failAfterSleep(log));
  scheduler.advance(seconds(1));
  const std::string written = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(written.find("Detached task failed"), std::string::npos) << written;
  EXPECT_EQ(written.find("escaped"), std::string::npos) << written;
}

TEST_F(DetachTest, WithoutAHandlerTheExceptionIsWrittenToStandardError) {
  std::vector<std::string> log;
  KeepErrorText keep;
  ::testing::internal::CaptureStderr();
  detach(failAfterSleep(log));
  scheduler.advance(seconds(1));
  const std::string written = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(written.find("escaped"), std::string::npos) << written;
}

TEST_F(DetachTest, AThrowingHandlerIsReportedAndTheLoopGoesOn) {
  std::vector<std::string> log;
  KeepErrorText keep;
  ::testing::internal::CaptureStderr();
  detach(failAfterSleep(log), [](std::exception_ptr) { throw TestError("handler broke"); });
  scheduler.advance(seconds(1));
  const std::string written = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(written.find("handler broke"), std::string::npos) << written;
  auto timer = scheduler.schedule(seconds(1), [&] { log.push_back("loop alive"); });
  scheduler.advance(seconds(1));
  EXPECT_EQ(log.back(), "loop alive");
}

Task<void> holdThenFinish(bool& destroyed) {
  testing::DestructionFlag flag(destroyed);
  co_await sleepFor(seconds(1));
}

TEST_F(DetachTest, FrameIsFreedWhenTheTaskFinishes) {
  bool destroyed = false;
  detach(holdThenFinish(destroyed));
  EXPECT_FALSE(destroyed);
  scheduler.advance(seconds(1));
  EXPECT_TRUE(destroyed);
}

}  // namespace
}  // namespace qv
