#include "quillvane/services/profile/profile_preference_operation_gate.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/async/combinators.h"
#include "base/async/sleep.h"
#include "quillvane/services/profile/testing/preference_world.h"

namespace qv {
namespace {

using namespace std::chrono_literals;
using test::kProfileA;
using test::kProfileB;

// Logs its start and end around a wait of `duration`, then fails when asked.
Task<void> loggedStep(std::string name, Duration duration, bool fail, std::vector<std::string>* log) {
  log->push_back(name + " starts");
  co_await sleepFor(duration);
  log->push_back(name + " ends");
  if (fail) throw std::runtime_error(name + " failed");
}

// Awaits the task and records "ok" or its error's message.
Task<void> noteOutcome(Task<void> task, std::string* outcome) {
  try {
    co_await std::move(task);
    *outcome = "ok";
  } catch (const std::exception& error) {
    *outcome = error.what();
  }
}

class ProfilePreferenceOperationGateTest : public ::testing::Test {
 protected:
  Task<void> forProfile(const std::string& profileId, std::string name, Duration duration = 0s, bool fail = false) {
    return world_.gate.runForProfile(profileId,
                                     [this, name, duration, fail] { return loggedStep(name, duration, fail, &log_); });
  }

  test::PreferenceWorld world_;
  std::vector<std::string> log_;
};

TEST_F(ProfilePreferenceOperationGateTest, OperationsRunOneAtATimeInQueueOrderAndAFailureDoesNotBlock) {
  world_.run(world_.session.attach(kProfileA, false));
  std::vector<std::string> outcomes(3);
  std::vector<Task<void>> queued;
  queued.push_back(noteOutcome(forProfile(kProfileA, "first", 2s), &outcomes[0]));
  queued.push_back(noteOutcome(forProfile(kProfileA, "second", 1s, true), &outcomes[1]));
  queued.push_back(noteOutcome(forProfile(kProfileA, "third"), &outcomes[2]));

  world_.run(whenAll(std::move(queued)));

  EXPECT_EQ(log_, (std::vector<std::string>{"first starts", "first ends", "second starts", "second ends",
                                            "third starts", "third ends"}));
  EXPECT_EQ(outcomes, (std::vector<std::string>{"ok", "second failed", "ok"}));
}

TEST_F(ProfilePreferenceOperationGateTest, GivesTheOperationsResult) {
  world_.run(world_.session.attach(kProfileA, false));
  int result = world_.run(world_.gate.runForProfile(kProfileA, []() -> Task<int> { co_return 42; }));
  EXPECT_EQ(result, 42);
}

TEST_F(ProfilePreferenceOperationGateTest, RefusesWhenTheProfileIsNotAttachedAtItsTurn) {
  std::string before_attach;
  world_.run(noteOutcome(forProfile(kProfileA, "before attach"), &before_attach));
  EXPECT_EQ(before_attach, "The active profile changed.");

  world_.run(world_.session.attach(kProfileA, false));
  std::vector<std::string> outcomes(4);
  std::vector<Task<void>> queued;
  queued.push_back(noteOutcome(forProfile(kProfileA, "queued before detach", 1s), &outcomes[0]));
  queued.push_back(noteOutcome(world_.session.snapshotAndClear(kProfileA), &outcomes[1]));
  queued.push_back(noteOutcome(forProfile(kProfileA, "queued after detach"), &outcomes[2]));
  queued.push_back(noteOutcome(world_.session.attach(kProfileB, false), &outcomes[3]));
  world_.run(whenAll(std::move(queued)));
  std::string old_profile_after_switch;
  world_.run(noteOutcome(forProfile(kProfileA, "old profile after switch"), &old_profile_after_switch));

  EXPECT_EQ(outcomes, (std::vector<std::string>{"ok", "ok", "The active profile changed.", "ok"}));
  EXPECT_EQ(old_profile_after_switch, "The active profile changed.");
  EXPECT_EQ(log_, (std::vector<std::string>{"queued before detach starts", "queued before detach ends"}));
  EXPECT_EQ(world_.gate.profileId(), kProfileB);
}

// Sessions made without a gate of their own, as the service container makes
// them, share the one process-wide gate: what one attaches the other detaches,
// and work for the profile runs through the shared gate. The gate outlives the
// test, so it is left detached.
TEST_F(ProfilePreferenceOperationGateTest, SessionsWithoutTheirOwnGateShareTheProcessWideOne) {
  ProfilePreferenceOperationGate& shared = ProfilePreferenceOperationGate::shared();
  ASSERT_EQ(shared.profileId(), std::nullopt);
  ProfilePreferenceSession attaching(world_.paths, SharedPreferencesProfilePreferenceStore(world_.preferences));
  ProfilePreferenceSession detaching(world_.paths, SharedPreferencesProfilePreferenceStore(world_.preferences));

  world_.run(attaching.attach(kProfileA, false));
  const std::optional<std::string> attached = shared.profileId();
  int result = world_.run(shared.runForProfile(kProfileA, []() -> Task<int> { co_return 42; }));
  world_.run(detaching.snapshotAndClear(kProfileA));

  EXPECT_EQ(attached, kProfileA);
  EXPECT_EQ(result, 42);
  EXPECT_EQ(world_.gate.profileId(), std::nullopt);
  EXPECT_EQ(shared.profileId(), std::nullopt);
}

}  // namespace
}  // namespace qv
