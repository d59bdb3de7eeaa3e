#include "quillvane/shutdown/shutdown_log.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include "base/async/run.h"
#include "base/fs/file_error.h"
#include "quillvane/di/di.h"

namespace qv {
namespace {

class RecordingSink final : public LogSink {
 public:
  void write(LogLevel, std::string_view message) override { lines.emplace_back(message); }
  void flush() override { ++flushes; }

  std::vector<std::string> lines;
  int flushes = 0;
};

// The container's application shutdown: teardown empties the container, the
// session logger with it.
Task<void> teardown(bool fails) {
  Di::container().clear();
  if (fails) throw FileError("write", "/home/a/.config/quillvane/profiles/p_1/prefs/state.json", ENOSPC);
  co_return;
}

class ShutdownLogTest : public ::testing::Test {
 protected:
  ShutdownLogTest() {
    Di::resetForTesting();
    Di::container().registerInstance(std::make_shared<AppLogger>(LogLevel::info, sink_));
  }
  ~ShutdownLogTest() override { Di::resetForTesting(); }

  std::shared_ptr<RecordingSink> sink_ = std::make_shared<RecordingSink>();
  ShutdownLog log_;
};

TEST_F(ShutdownLogTest, TheSessionLogIsWrittenOutAtShutdown) {
  runTask(log_.run([] { return teardown(false); }));
  EXPECT_EQ(sink_->flushes, 1);
  EXPECT_TRUE(sink_->lines.empty());
}

TEST_F(ShutdownLogTest, AFailedShutdownIsLoggedWithWhatFailedAndPassedOn) {
  EXPECT_THROW(runTask(log_.run([] { return teardown(true); })), FileError);
  EXPECT_EQ(sink_->lines, std::vector<std::string>{"[SHUTDOWN] Shutdown failed: Could not write "
                                                   "\"/home/a/.config/quillvane/profiles/p_1/prefs/state.json\": "
                                                   "No space left on device"});
  EXPECT_EQ(sink_->flushes, 1);

  std::exception_ptr failure;
  try {
    runTask(teardown(true));
  } catch (...) {
    failure = std::current_exception();
  }
  const std::string line = log_.recordEndAfterFailure(failure);
  EXPECT_EQ(line, "[SHUTDOWN] Closing after a failed shutdown: Could not write "
                  "\"/home/a/.config/quillvane/profiles/p_1/prefs/state.json\": No space left on device");
  EXPECT_EQ(sink_->lines.back(), line);
  EXPECT_EQ(sink_->flushes, 2);
}

}  // namespace
}  // namespace qv
