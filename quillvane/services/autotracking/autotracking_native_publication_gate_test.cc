#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/async/completer.h"
#include "base/async/detach.h"
#include "quillvane/services/autotracking/autotracking_native_publication_gate.h"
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
  EXPECT_FALSE(run(hasPendingAutotrackingNativeOperations(*database_)));
  run(writeAutotrackingNativeWitness(*database_, "t1", "digest", {"e2", "e10", "e1"}));
  EXPECT_TRUE(run(hasPendingAutotrackingNativeOperations(*database_)));
  EXPECT_EQ(std::get<std::string>(rawQuery("SELECT epoch_ids FROM autotracking_operation_witness").at(0)[0]),
            "[\"e1\",\"e10\",\"e2\"]");
  EXPECT_ANY_THROW(run(writeAutotrackingNativeWitness(*database_, "t1", "other", {})));
}

}  // namespace
}  // namespace qv::autotracking
