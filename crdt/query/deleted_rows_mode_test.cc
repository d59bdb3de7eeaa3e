#include "crdt/query/deleted_rows_mode.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

#include "base/async/combinators.h"
#include "base/async/completer.h"
#include "crdt/query/query_test_support.h"

namespace qv::query {
namespace {

using ::testing::ElementsAre;
using test::firstColumn;
using Ids = std::vector<std::string>;

Task<void> seedRows(QueryDatabase& database) {
  co_await database.insert("INSERT INTO epochs (id, title) VALUES ('live', 'a')");
  co_await database.insert("INSERT INTO epochs (id, title) VALUES ('gone', 'b')");
  co_await database.remove("DELETE FROM epochs WHERE id = 'gone'");
}

Task<void> seed(QueryDatabase& database) {
  co_await database.transaction([&database] { return seedRows(database); });
}

Task<Ids> ids(QueryDatabase& database) { co_return firstColumn(co_await database.select("SELECT id FROM epochs")); }

class DeletedRowsModeTest : public test::QueryTest {
 protected:
  DeletedRowsModeTest() { run(seed(*database_)); }
};

// Reads, lets the other flow read while its own mode is on, reads again.
Task<void> readAroundOtherFlow(QueryDatabase& database, Task<void> otherFlowRead, Ids& before, Ids& after) {
  before = co_await ids(database);
  co_await std::move(otherFlowRead);
  after = co_await ids(database);
}

Task<void> readThenRelease(QueryDatabase& database, Completer<void> release, Ids& seen) {
  seen = co_await ids(database);
  release.complete();
}

Task<void> interleave(QueryDatabase& database, Ids& before, Ids& seen, Ids& after) {
  Completer<void> otherFlowRead;
  std::vector<Task<void>> flows;
  flows.push_back(queryDeleted(readAroundOtherFlow(database, otherFlowRead.future(), before, after)));
  flows.push_back(readThenRelease(database, otherFlowRead, seen));
  co_await whenAll(std::move(flows));
}

TEST_F(DeletedRowsModeTest, AppliesOnlyToTheFlowThatTurnedItOn) {
  Ids before, seen, after;
  run(interleave(*database_, before, seen, after));

  EXPECT_THAT(before, ElementsAre("gone", "live"));
  EXPECT_THAT(seen, ElementsAre("live"));
  EXPECT_THAT(after, ElementsAre("gone", "live"));
}

Task<Ids> idsFromTwoChildTasks(QueryDatabase& database) {
  std::vector<Task<Ids>> children;
  children.push_back(ids(database));
  children.push_back(database.transaction([&database] { return ids(database); }));
  std::vector<Ids> results = co_await whenAll(std::move(children));
  EXPECT_EQ(results[0], results[1]);
  co_return results[0];
}

TEST_F(DeletedRowsModeTest, ReachesTasksAndTransactionsOfTheFlow) {
  EXPECT_THAT(run(queryDeleted(idsFromTwoChildTasks(*database_))), ElementsAre("gone", "live"));
}

Task<Ids> failInsideMode(QueryDatabase& database) {
  co_await ids(database);
  throw std::runtime_error("callback failed");
}

TEST_F(DeletedRowsModeTest, EndsWhenTheCallbackFails) {
  EXPECT_THROW(run(queryDeleted(failInsideMode(*database_))), std::runtime_error);
  EXPECT_THAT(run(ids(*database_)), ElementsAre("live"));
}

Task<Ids> switchOffThenRead(QueryDatabase& database) {
  co_await database.customStatement(std::string(kQueryDeletedOff));
  Ids off = co_await ids(database);
  co_await database.customStatement(std::string(kQueryDeletedOn));
  Ids on = co_await ids(database);
  co_return Ids{std::to_string(off.size()), std::to_string(on.size())};
}

TEST_F(DeletedRowsModeTest, ModeTextsSwitchTheSendingFlow) {
  EXPECT_THAT(run(queryDeleted(switchOffThenRead(*database_))), ElementsAre("1", "2"));
}

TEST_F(DeletedRowsModeTest, ModeTextOutsideQueryDeletedIsRefused) {
  EXPECT_THROW(run(database_->customStatement(std::string(kQueryDeletedOn))), std::logic_error);
  run(database_->customStatement(std::string(kQueryDeletedOff)));
  EXPECT_THAT(run(ids(*database_)), ElementsAre("live"));
}

TEST_F(DeletedRowsModeTest, NullIsDeletedCountsAsLiveInBothModes) {
  store().query("UPDATE epochs SET is_deleted = NULL WHERE id = 'live'");
  EXPECT_THAT(run(ids(*database_)), ElementsAre("live"));
  EXPECT_THAT(run(queryDeleted(ids(*database_))), ElementsAre("gone", "live"));
}

}  // namespace
}  // namespace qv::query
