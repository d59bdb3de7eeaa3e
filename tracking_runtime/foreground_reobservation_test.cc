#include "tracking_runtime/foreground_reobservation.h"

#include <gtest/gtest.h>

#include <vector>

#include "base/async/virtual_scheduler.h"

namespace qv::tracking {
namespace {

using std::chrono::seconds;
using Type = CollectorEventType;

CollectorEventEnvelope envelope(Type type, bool withWindow = false) {
  CollectorEventEnvelope e;
  e.eventType = type;
  if (withWindow) {
    e.payload.appId = "editor";
    e.payload.windowTitle = "draft";
  }
  return e;
}

// Records when the host was asked to observe again, and answers each request
// with an `active` envelope as a host does.
class ReobservationTest : public ::testing::Test {
 protected:
  VirtualScheduler scheduler;
  ScopedScheduler scope{scheduler};
  std::vector<Instant> due;
  ForegroundReobservation reobservation{seconds(30), [this] {
                                          due.push_back(scheduler.now());
                                          reobservation.noteSent(envelope(Type::active, true));
                                        }};

  std::vector<std::int64_t> secondsDue() const {
    std::vector<std::int64_t> result;
    for (Instant at : due) result.push_back((at - VirtualScheduler::kDefaultStart) / seconds(1));
    return result;
  }
};

TEST_F(ReobservationTest, WindowInFrontIsObservedAgainEveryIntervalAfterTheLastObservation) {
  reobservation.noteSent(envelope(Type::focusChanged, true));
  scheduler.advance(seconds(50));
  // A title change is an observation: the wait starts again from it.
  reobservation.noteSent(envelope(Type::windowMetadataChanged, true));
  scheduler.advance(seconds(70));
  EXPECT_EQ(secondsDue(), (std::vector<std::int64_t>{30, 80, 110}));
}

TEST_F(ReobservationTest, NothingWhileIdleLockedOrSuspendedOrWithoutAWindow) {
  struct Case {
    const char* name;
    Type away;
    Type back;
  };
  for (const Case& c : {Case{"idle", Type::idleStarted, Type::idleEnded},
                        Case{"locked", Type::screenLocked, Type::screenUnlocked},
                        Case{"suspended", Type::systemSuspended, Type::systemResumed}}) {
    SCOPED_TRACE(c.name);
    due.clear();
    const Instant start = scheduler.now();
    reobservation.noteSent(envelope(Type::focusChanged, true));
    reobservation.noteSent(envelope(c.away));
    scheduler.advance(seconds(100));
    EXPECT_TRUE(due.empty());
    // Back with the same window in front: observed again an interval later.
    reobservation.noteSent(envelope(c.back));
    scheduler.advance(seconds(31));
    ASSERT_EQ(due.size(), 1u);
    EXPECT_EQ(due[0] - start, seconds(130));
    // No window in front any more: nothing to observe.
    reobservation.noteSent(envelope(Type::focusChanged, false));
    scheduler.advance(seconds(100));
    EXPECT_EQ(due.size(), 1u);
  }
}

TEST_F(ReobservationTest, MarkersLeaveTheWaitRunningAndStopEndsIt) {
  reobservation.noteSent(envelope(Type::focusChanged, true));
  scheduler.advance(seconds(20));
  reobservation.noteSent(envelope(Type::collectorStateChanged));
  scheduler.advance(seconds(15));
  EXPECT_EQ(secondsDue(), (std::vector<std::int64_t>{30}));
  reobservation.stop();
  scheduler.advance(seconds(100));
  EXPECT_EQ(due.size(), 1u);
}

}  // namespace
}  // namespace qv::tracking
