#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/async/completer.h"
#include "base/async/detach.h"
#include "quillvane/services/autotracking/review/native_publication_gate.h"
#include "quillvane_schema/database/database_test_support.h"

namespace qv::autotracking {
namespace {

class PublicationGateTest : public schema::test::EntryDatabaseTest {
 protected:
  PublicationGateTest() : database_(openDatabase()) {}
  ~PublicationGateTest() override { closeDatabase(database_); }

  std::unique_ptr<schema::Database> database_;
};

TEST_F(PublicationGateTest, SectionsRunOneAtATimeInCallOrderAndANestedOneRunsDirectly) {
  std::vector<std::string> steps;
  Completer<void> release;
  std::function<Task<void>()> first = [&]() -> Task<void> {
    steps.push_back("first");
    EXPECT_TRUE(holdsAutotrackingNativePublicationGate(*database_));
    EXPECT_TRUE(ownsAutotrackingNativeTransaction(*database_));
    std::function<Task<void>()> nested = [&]() -> Task<void> {
      steps.push_back("nested");
      co_return;
    };
    co_await runAutotrackingNativePublicationGate(*database_, nested);
    co_await release.future();
    steps.push_back("first done");
  };
  std::function<Task<void>()> second = [&]() -> Task<void> {
    steps.push_back("second");
    EXPECT_FALSE(ownsAutotrackingNativeTransaction(*database_));
    co_return;
  };
  std::function<Task<void>()> both = [&]() -> Task<void> {
    detach(runAutotrackingNativePublicationGate(*database_, first, true));
    Task<void> waiting = runAutotrackingNativePublicationGate(*database_, second);
    release.complete();
    co_await std::move(waiting);
  };
  run(both());
  EXPECT_EQ(steps, (std::vector<std::string>{"first", "nested", "first done", "second"}));
  EXPECT_FALSE(holdsAutotrackingNativePublicationGate(*database_));
}

TEST_F(PublicationGateTest, AFailingSectionReleasesTheGateAndPassesItsErrorOn) {
  std::function<Task<int>()> failing = []() -> Task<int> {
    throw std::runtime_error("refused");
    co_return 0;
  };
  EXPECT_THROW(run(runAutotrackingNativePublicationGate<int>(*database_, failing)), std::runtime_error);
  std::function<Task<int>()> answering = []() -> Task<int> { co_return 7; };
  EXPECT_EQ(run(runAutotrackingNativePublicationGate<int>(*database_, answering)), 7);
}

TEST_F(PublicationGateTest, WitnessRowsMarkPendingOperations) {
  // A file without the table yet: nothing pending, and the table is made.
  EXPECT_FALSE(run(hasPendingAutotrackingNativeOperations(*database_)));
  EXPECT_EQ(rawQuery("SELECT name FROM sqlite_master WHERE name = 'autotracking_operation_witness'").size(), 1u);
  EXPECT_FALSE(run(hasPendingAutotrackingNativeOperations(*database_)));
  run(writeAutotrackingNativeWitness(*database_, "t1", "digest", {"e2", "e10", "e1"}));
  EXPECT_TRUE(run(hasPendingAutotrackingNativeOperations(*database_)));
  EXPECT_EQ(std::get<std::string>(rawQuery("SELECT epoch_ids FROM autotracking_operation_witness").at(0)[0]),
            "[\"e1\",\"e10\",\"e2\"]");
  EXPECT_ANY_THROW(run(writeAutotrackingNativeWitness(*database_, "t1", "other", {})));
}

TEST_F(PublicationGateTest, EntrantsPassInArrivalOrderWhileTheFirstStillRuns) {
  std::vector<std::string> steps;
  Completer<void> release;
  auto entrant = [&](std::string name, bool holds) -> std::function<Task<void>()> {
    return [&steps, &release, name, holds]() -> Task<void> {
      steps.push_back(name + " in");
      if (holds) co_await release.future();
      steps.push_back(name + " out");
    };
  };
  std::function<Task<void>()> all = [&]() -> Task<void> {
    Task<void> first = runAutotrackingNativePublicationGate(*database_, entrant("first", true));
    Task<void> second = runAutotrackingNativePublicationGate(*database_, entrant("second", false));
    Task<void> third = runAutotrackingNativePublicationGate(*database_, entrant("third", false));
    detach(std::move(first));
    detach(std::move(second));
    Task<void> last = std::move(third);
    release.complete();
    co_await std::move(last);
  };
  run(all());
  EXPECT_EQ(steps, (std::vector<std::string>{"first in", "first out", "second in", "second out", "third in",
                                             "third out"}));
}

TEST_F(PublicationGateTest, AnEpochIsPendingOnlyWhileAWitnessRowListsIt) {
  run(writeAutotrackingNativeWitness(*database_, "t1", "d1", {"e1", "e3"}));
  run(writeAutotrackingNativeWitness(*database_, "t2", "d2", {}));
  struct Case {
    const char* epochId;
    bool pending;
  };
  for (const Case& c : {Case{"e1", true}, Case{"e3", true}, Case{"e2", false}, Case{"e", false}}) {
    EXPECT_EQ(run(hasPendingAutotrackingEpochOperation(*database_, c.epochId)), c.pending) << c.epochId;
  }
  rawQuery("DELETE FROM autotracking_operation_witness WHERE token = 't1'");
  EXPECT_FALSE(run(hasPendingAutotrackingEpochOperation(*database_, "e1")));
}

}  // namespace
}  // namespace qv::autotracking
