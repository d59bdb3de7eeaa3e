// The container's two sync guards over a lifecycle the test sets.
#include "quillvane/bloc/synchronization_guards.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/async/run.h"
#include "quillvane/bloc/synchronization_bloc.h"
#include "quillvane/services/access/personal_authority_reconstruction_sync_exception.h"
#include "quillvane/services/runtime/testing/fake_authority_lifecycle.h"

namespace qv {
namespace {

using State = PersonalAuthorityState;

TEST(SyncGuardsTest, HttpSyncNeedsAnAccountWhoseAuthorityWasCheckedAndIsInOrder) {
  struct Case {
    const char* name;
    bool authenticated;
    bool lifecycle;
    bool finishedRun;
    State state;
    bool passes;
  };
  const Case cases[] = {
      {"checked and not required", true, true, true, State::notRequired, true},
      {"checked and restored", true, true, true, State::restored, true},
      {"not set up is not enough", true, true, true, State::notSetUp, false},
      {"pending", true, true, true, State::pending, false},
      {"no finished run yet", true, true, false, State::notRequired, false},
      {"no lifecycle registered", true, false, false, State::notRequired, false},
      {"signed out", false, true, true, State::notRequired, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto lifecycle = std::make_shared<testing::FakeAuthorityLifecycle>(c.state);
    if (c.finishedRun) runTask(lifecycle->run());
    AuthorityLifecycleLookup lookup = [&]() -> std::shared_ptr<PersonalAuthorityReconstructionLifecycle> {
      return c.lifecycle ? lifecycle : nullptr;
    };
    SyncGuard guard = composeHttpSyncGuard(c.authenticated, lookup);
    if (c.passes) {
      EXPECT_NO_THROW(runTask(guard()));
    } else {
      EXPECT_THROW(runTask(guard()), HttpSyncAccountAccessUnavailable);
    }
  }
}

TEST(SyncGuardsTest, TheOrdinaryGuardRunsItsStepsInOrderAndSkipsAbsentOnes) {
  std::vector<std::string> ran;
  auto step = [&ran](std::string name, bool allow) -> SyncGuard {
    return [&ran, name, allow]() -> Task<void> {
      ran.push_back(name);
      if (!allow) throw std::runtime_error(name + " refused");
      co_return;
    };
  };
  auto lifecycle = std::make_shared<testing::FakeAuthorityLifecycle>(State::notSetUp);
  OrdinarySyncGuardSteps steps;
  steps.personalAccessSetupComplete = step("setup", true);
  steps.lifecycle = [lifecycle] { return lifecycle; };
  steps.rollbackAllowsPersonalMutation = step("rollback", true);
  runTask(composeOrdinarySyncGuard(steps)());
  EXPECT_EQ(ran, (std::vector<std::string>{"setup", "rollback"}));

  lifecycle->set(State::recoveryInProgress);
  ran.clear();
  try {
    runTask(composeOrdinarySyncGuard(steps)());
    ADD_FAILURE() << "allowed during a recovery";
  } catch (const PersonalAuthorityReconstructionSyncException& refused) {
    EXPECT_EQ(refused.status().state, State::recoveryInProgress);
  }
  EXPECT_EQ(ran, std::vector<std::string>{"setup"}) << "nothing after the refusing step";

  steps.personalAccessSetupComplete = step("setup", false);
  ran.clear();
  EXPECT_THROW(runTask(composeOrdinarySyncGuard(steps)()), std::runtime_error);
  EXPECT_EQ(ran, std::vector<std::string>{"setup"});
  EXPECT_NO_THROW(runTask(composeOrdinarySyncGuard(OrdinarySyncGuardSteps{})()));
}

}  // namespace
}  // namespace qv
