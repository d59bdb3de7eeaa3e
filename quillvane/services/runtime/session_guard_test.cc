#include "quillvane/services/runtime/session_guard.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "base/async/run.h"
#include "base/async/sleep.h"
#include "base/async/virtual_scheduler.h"

namespace qv {
namespace {

using ::testing::ElementsAre;

// A collaborator whose assertion waits a moment, notes its name and refuses
// when told to.
struct Holder {
  std::string name;
  bool refuses = false;
  std::vector<std::string>* calls = nullptr;

  Task<void> assertAllowed() {
    co_await sleepFor(std::chrono::milliseconds(10));
    calls->push_back(name);
    if (refuses) throw std::runtime_error(name + " refused");
  }
};

class SessionGuardTest : public ::testing::Test {
 protected:
  std::shared_ptr<Holder> holder(std::string name, bool refuses = false) {
    return std::make_shared<Holder>(Holder{std::move(name), refuses, &calls_});
  }
  static Task<void> check(Holder& holder) { return holder.assertAllowed(); }
  void run(Task<void> task) { runTaskVirtual(scheduler_, std::move(task)); }

  VirtualScheduler scheduler_;
  std::vector<std::string> calls_;
};

TEST_F(SessionGuardTest, ChecksRunInOrderAndAbsentCollaboratorsAreSkipped) {
  SessionGuard guard;
  guard.whenPresent(holder("authority"), check)
      .whenPresent(std::shared_ptr<Holder>(), check)
      .whenPresent(holder("pending recovery"), check)
      .whenPresent(holder("rollback"), check);
  EXPECT_EQ(guard.size(), 3u);
  run(guard());
  EXPECT_THAT(calls_, ElementsAre("authority", "pending recovery", "rollback"));
}

TEST_F(SessionGuardTest, TheFirstRefusalReachesTheCallerAndLaterChecksDoNotRun) {
  SessionGuard guard;
  guard.whenPresent(holder("authority"), check)
      .whenPresent(holder("gate", true), check)
      .whenPresent(holder("rollback", true), check);
  try {
    run(guard());
    FAIL() << "the guard passed";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "gate refused");
  }
  EXPECT_THAT(calls_, ElementsAre("authority", "gate"));
}

TEST_F(SessionGuardTest, TheCallableKeepsItsCollaboratorsAfterTheGuardIsGone) {
  SessionCheck check;
  {
    SessionGuard guard;
    guard.whenPresent(holder("authority"), SessionGuardTest::check);
    check = guard.asCheck();
  }
  run(check());
  EXPECT_THAT(calls_, ElementsAre("authority"));
}

TEST_F(SessionGuardTest, AnEmptyGuardPasses) { EXPECT_NO_THROW(run(SessionGuard()())); }

}  // namespace
}  // namespace qv
