// The reconciliation gate over a real journal store (the profile-scoped view
// of an in-memory device store): when ordinary Personal mutations pass, how
// waiting callers share one inspection, and who the authorization reaches.
#include "quillvane/services/access/personal_access_reconciliation_gate.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/async/combinators.h"
#include "base/async/completer.h"
#include "base/async/detach.h"
#include "base/async/run.h"
#include "base/async/sleep.h"
#include "quillvane/services/profile/profile_scoped_secure_storage.h"
#include "quillvane_crypto/errors.h"
#include "testing/fakes/in_memory_secure_storage.h"

namespace qv::access {
namespace {

using Journal = journals::PersonalAccessReconciliationJournal;
using Phase = journals::PersonalAccessReconciliationPhase;

constexpr char kProfile[] = "p_0f8fad5b-d9cb-469f-a165-70867728950e";
constexpr char kPrincipal[] = "alice";
constexpr char kRequired[] = "PersonalAccessReconciliationRequired";

Journal plan(Phase phase = Phase::planned) {
  Journal::Fields fields;
  fields.profileId = kProfile;
  fields.canonicalPrincipalId = kPrincipal;
  fields.phase = phase;
  fields.sourceUmkKeyId = "umk-local";
  fields.sourceDekIds = {"dek-a"};
  fields.obsoleteDekIds = {"dek-a"};
  fields.epochIds = {"e1", "e2"};
  fields.targetUmkKeyId = "umk-account";
  fields.targetDekId = "dek-t";
  fields.targetGeneration = 2;
  return Journal(std::move(fields));
}

// "" on success, the refusal's text, or kRequired for the plan's refusal.
std::string outcomeOf(Task<void> task) {
  try {
    runTask(std::move(task));
  } catch (const PersonalAccessReconciliationRequired&) {
    return kRequired;
  } catch (const std::exception& error) {
    return error.what();
  }
  return "";
}

Task<std::string> attempt(PersonalAccessReconciliationGate& gate) {
  try {
    co_await gate.assertOrdinaryMutationAllowed();
  } catch (const PersonalAccessReconciliationRequired&) {
    co_return kRequired;
  } catch (const std::exception& error) {
    co_return std::string(error.what());
  }
  co_return std::string();
}

Task<std::string> attemptAfterATurn(PersonalAccessReconciliationGate& gate) {
  co_await sleepFor(Duration(0));
  co_return co_await attempt(gate);
}

// Waits for `start`, then records an attempt in `outcome`.
Task<void> attemptWhen(PersonalAccessReconciliationGate& gate, Completer<void>& start, std::string& outcome,
                       Completer<void>* done) {
  co_await start.future();
  outcome = co_await attempt(gate);
  if (done) done->complete();
}

Task<void> collect(std::vector<Task<std::string>> tasks, std::vector<std::string>& out) {
  out = co_await whenAll(std::move(tasks));
}

Task<void> completeSoon(Completer<void>& completer) {
  co_await sleepFor(Duration(0));
  completer.complete();
}

class ReconciliationGate : public ::testing::Test {
 protected:
  std::shared_ptr<journals::PersonalAccessReconciliationJournalStore> journals_ =
      std::make_shared<journals::PersonalAccessReconciliationJournalStore>(
          kProfile, kPrincipal,
          std::make_shared<ProfileScopedSecureStorage>(kProfile, std::make_shared<test::InMemorySecureStorage>()));
  bool offline_ = false;
  PersonalAccessReconciliationGate gate_{journals_, [this] { return offline_; }};

  void store(const Journal& journal) { runTask(journals_->write(journal)); }
  // An inspection that completes the gate, counting its runs.
  void bindCompleting(int& runs) {
    gate_.bindInspection([this, &runs]() -> Task<void> {
      ++runs;
      co_await sleepFor(Duration(0));
      gate_.markInspectionComplete();
    });
  }
};

TEST_F(ReconciliationGate, NothingPassesBeforeAnInspectionIsBound) {
  EXPECT_EQ(outcomeOf(gate_.assertOrdinaryMutationAllowed()), "Personal access reconciliation has not been checked.");
  EXPECT_FALSE(gate_.inspectionComplete());
}

TEST_F(ReconciliationGate, ASecondBindingIsRefused) {
  int runs = 0;
  bindCompleting(runs);
  EXPECT_THROW(gate_.bindInspection([]() -> Task<void> { co_return; }), crypto::StateError);
  EXPECT_EQ(outcomeOf(gate_.assertOrdinaryMutationAllowed()), "");
  EXPECT_EQ(runs, 1) << "the first binding stays";
}

TEST_F(ReconciliationGate, OfflineWithTheReadCacheAllowedLocalEditsPassUntilAPlanIsOpen) {
  offline_ = true;
  EXPECT_EQ(outcomeOf(gate_.assertOrdinaryMutationAllowed()), "") << "never inspected, nothing bound, no journal";
  store(plan());
  EXPECT_EQ(outcomeOf(gate_.assertOrdinaryMutationAllowed()), kRequired);
  offline_ = false;
  EXPECT_EQ(outcomeOf(gate_.assertOrdinaryMutationAllowed()), "Personal access reconciliation has not been checked.")
      << "back online the inspection is owed again";
}

TEST_F(ReconciliationGate, MutationsStartedTogetherShareOneInspection) {
  Completer<void> release;
  int runs = 0;
  gate_.bindInspection([this, &runs, &release]() -> Task<void> {
    ++runs;
    co_await release.future();
    gate_.markInspectionComplete();
  });
  std::vector<Task<std::string>> edits;
  for (int i = 0; i < 3; ++i) edits.push_back(attempt(gate_));
  std::vector<std::string> outcomes;
  std::vector<Task<void>> both;
  both.push_back(collect(std::move(edits), outcomes));
  both.push_back(completeSoon(release));
  runTask(whenAll(std::move(both)));
  EXPECT_EQ(outcomes, (std::vector<std::string>{"", "", ""}));
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(outcomeOf(gate_.assertOrdinaryMutationAllowed()), "");
  EXPECT_EQ(runs, 1) << "a completed inspection is not run again";
}

TEST_F(ReconciliationGate, AFailedInspectionReachesEveryWaiterAndRunsAgainNextTime) {
  int runs = 0;
  gate_.bindInspection([&runs]() -> Task<void> {
    ++runs;
    co_await sleepFor(Duration(0));
    throw crypto::StateError("Local Personal key history requires manual review.");
  });
  std::vector<Task<std::string>> edits;
  edits.push_back(attempt(gate_));
  edits.push_back(attempt(gate_));
  EXPECT_EQ(runTask(whenAll(std::move(edits))),
            (std::vector<std::string>{"Local Personal key history requires manual review.",
                                      "Local Personal key history requires manual review."}));
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(outcomeOf(gate_.assertOrdinaryMutationAllowed()), "Local Personal key history requires manual review.");
  EXPECT_EQ(runs, 2);
  EXPECT_FALSE(gate_.inspectionComplete());
}

TEST_F(ReconciliationGate, AnInspectionThatDoesNotCompleteLeavesTheGateUnchecked) {
  gate_.bindInspection([]() -> Task<void> { co_return; });
  EXPECT_EQ(outcomeOf(gate_.assertOrdinaryMutationAllowed()), "Personal access reconciliation remains unchecked.");
}

TEST_F(ReconciliationGate, AnOpenPlanRefusesEditsButNotTheWorkInsideItsAuthorization) {
  int runs = 0;
  bindCompleting(runs);
  for (Phase phase : {Phase::planned, Phase::reprotected}) {
    store(plan(phase));
    EXPECT_EQ(outcomeOf(gate_.assertOrdinaryMutationAllowed()), kRequired);
    std::vector<std::string> inside;
    std::function<Task<int>()> action = [this, &inside]() -> Task<int> {
      inside.push_back(co_await attempt(gate_));
      // What the action starts and waits on carries the scope too.
      Task<std::string> nested = attemptAfterATurn(gate_);
      inside.push_back(co_await std::move(nested));
      co_return 7;
    };
    EXPECT_EQ(runTask(gate_.runAuthorized<int>(plan(phase), std::move(action))), 7);
    EXPECT_EQ(inside, (std::vector<std::string>{"", ""}));
    EXPECT_EQ(outcomeOf(gate_.assertOrdinaryMutationAllowed()), kRequired) << "the scope ends with the action";
  }
}

TEST_F(ReconciliationGate, WorkInterleavedWithTheActionOrLeftRunningByItStaysRefused) {
  int runs = 0;
  bindCompleting(runs);
  store(plan());
  Completer<void> actionRunning;
  Completer<void> outsiderDone;
  Completer<void> leftBehindMayRun;
  std::string outsider = "not run";
  std::string leftBehind = "not run";
  // Started before the action, resumed while the action waits.
  Task<void> outside = attemptWhen(gate_, actionRunning, outsider, &outsiderDone);
  std::function<Task<void>()> action = [&]() -> Task<void> {
    // Started inside, but it goes on only after the action has returned.
    detach(attemptWhen(gate_, leftBehindMayRun, leftBehind, nullptr));
    actionRunning.complete();
    co_await outsiderDone.future();
  };
  std::vector<Task<void>> both;
  both.push_back(std::move(outside));
  both.push_back(gate_.runAuthorized<void>(plan(), std::move(action)));
  runTask(whenAll(std::move(both)));
  EXPECT_EQ(outsider, kRequired);
  leftBehindMayRun.complete();
  runTask(sleepFor(std::chrono::milliseconds(1)));
  EXPECT_EQ(leftBehind, kRequired);
}

TEST_F(ReconciliationGate, ADifferentOrNoOpenPlanIsRefusedAndNothingRuns) {
  int runs = 0;
  bindCompleting(runs);
  store(plan());
  struct Case {
    const char* name;
    std::function<void(Journal::Fields&)> change;
  };
  const std::vector<Case> cases = {
      {"phase", [](Journal::Fields& f) { f.phase = Phase::reprotected; }},
      {"epoch ids", [](Journal::Fields& f) { f.epochIds = {"e1"}; }},
      {"generation", [](Journal::Fields& f) { f.targetGeneration = 3; }},
      {"target", [](Journal::Fields& f) { f.targetDekId = "dek-u"; }},
  };
  for (const Case& c : cases) {
    Journal::Fields fields = plan().fields();
    c.change(fields);
    bool ran = false;
    std::function<Task<void>()> action = [&ran]() -> Task<void> {
      ran = true;
      co_return;
    };
    EXPECT_EQ(outcomeOf(gate_.runAuthorized<void>(Journal(fields), std::move(action))),
              "Personal access reconciliation changed.")
        << c.name;
    EXPECT_FALSE(ran) << c.name;
  }
}

TEST_F(ReconciliationGate, ACompletedPlanLetsEverythingThroughAndAuthorizesNothing) {
  int runs = 0;
  bindCompleting(runs);
  store(plan());
  store(plan(Phase::completed));
  EXPECT_EQ(outcomeOf(gate_.assertOrdinaryMutationAllowed()), "");
  bool ran = false;
  std::function<Task<void>()> action = [&ran]() -> Task<void> {
    ran = true;
    co_return;
  };
  EXPECT_EQ(outcomeOf(gate_.runAuthorized<void>(plan(Phase::completed), std::move(action))),
            "Personal access reconciliation changed.");
  EXPECT_FALSE(ran);
}

TEST_F(ReconciliationGate, BackgroundMaintenanceIsAllowedOnlyWhenEditsAre) {
  std::vector<std::string> blocked;
  auto onBlocked = [&blocked](std::exception_ptr error) {
    try {
      std::rethrow_exception(error);
    } catch (const PersonalAccessReconciliationRequired&) {
      blocked.push_back(kRequired);
    } catch (const std::exception& other) {
      blocked.push_back(other.what());
    }
  };
  EXPECT_FALSE(runTask(gate_.allowsBackgroundMaintenance(onBlocked)));
  int runs = 0;
  bindCompleting(runs);
  EXPECT_TRUE(runTask(gate_.allowsBackgroundMaintenance(onBlocked)));
  store(plan());
  EXPECT_FALSE(runTask(gate_.allowsBackgroundMaintenance(onBlocked)));
  EXPECT_EQ(blocked, (std::vector<std::string>{"Personal access reconciliation has not been checked.", kRequired}));
}

}  // namespace
}  // namespace qv::access
