#include <gtest/gtest.h>

#include <thread>

#include "base/async/run.h"
#include "base/process/run_process.h"
#include "testing/fakes/ewmh_wm/fake_ewmh_window_manager.h"
#include "tracking_x11/x11_lifecycle.h"

namespace qv::tracking {
namespace {

using namespace std::chrono_literals;

Duration idleNow(X11SystemLifecycleSnapshotReader& reader) {
  X11LifecycleSnapshot snapshot = runTask(reader.read());
  EXPECT_EQ(snapshot.locked, std::nullopt);
  return snapshot.idleDuration;
}

TEST(SystemLifecycleReader, IdleTimeGrowsWithoutInputAndDropsAfterAKey) {
  test::holdSessionDisplayOpen();
  X11SystemLifecycleSnapshotReader reader(std::make_shared<FakeEnvironment>());
  const Duration first = idleNow(reader);
  std::this_thread::sleep_for(2s);
  const Duration later = idleNow(reader);
  EXPECT_GE(later - first, Duration(1500ms));
  // xdotool presses the key through the server's XTest extension.
  ProcessResult pressed = runTask(runProcess(ProcessSpec{"xdotool", "key", "shift"}));
  ASSERT_TRUE(pressed.exit.succeeded()) << pressed.standardError;
  EXPECT_LT(idleNow(reader), later);
  reader.close();
  try {
    runTask(reader.read());
    FAIL() << "a closed reader read";
  } catch (const X11LifecycleReadException& error) {
    EXPECT_EQ(error.code(), "reader-closed");
  }
}

}  // namespace
}  // namespace qv::tracking
