#include "crdt/query/crdt_lazy_database.h"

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

// An opener that fails as often as told, then gives a CRDT executor on the
// test's file; it may be held until released.
class CountingOpener {
 public:
  CountingOpener(std::filesystem::path path, const Clock& clock, int failures)
      : path_(std::move(path)), clock_(clock), failures_(failures) {}

  CrdtLazyDatabase::Opener opener() {
    return [this] { return open(this); };
  }
  void holdUntil(Task<void> release) { release_.emplace(std::move(release)); }
  int runs() const { return runs_; }

 private:
  static Task<std::shared_ptr<QueryExecutor>> open(CountingOpener* self) {
    ++self->runs_;
    if (self->release_) {
      Task<void> release = std::move(*self->release_);
      self->release_.reset();
      co_await std::move(release);
    }
    if (self->failures_ > 0) {
      --self->failures_;
      throw std::runtime_error("The profile's database could not be opened.");
    }
    co_return std::make_shared<CrdtQueryExecutor>(std::nullopt, self->path_, self->clock_);
  }

  std::filesystem::path path_;
  const Clock& clock_;
  int failures_;
  int runs_ = 0;
  std::optional<Task<void>> release_;
};

class CrdtLazyDatabaseTest : public test::QueryTest {
 protected:
  std::unique_ptr<QueryDatabase> lazyDatabase(CountingOpener& opener) {
    return std::make_unique<QueryDatabase>(std::make_shared<CrdtLazyDatabase>(opener.opener()), 1, test::testSchema());
  }
};

Task<std::vector<std::string>> tableNames(QueryDatabase& database) {
  co_return firstColumn(co_await database.select("SELECT name FROM sqlite_master WHERE type = 'table'"));
}

TEST_F(CrdtLazyDatabaseTest, FailedOpenIsTriedAgainAtTheNextUse) {
  CountingOpener opener(dir_.file("lazy.db"), clock_, 1);
  auto database = lazyDatabase(opener);

  EXPECT_THROW(
      {
        try {
          run(tableNames(*database));
        } catch (const std::runtime_error& error) {
          EXPECT_STREQ(error.what(), "The profile's database could not be opened.");
          throw;
        }
      },
      std::runtime_error);
  EXPECT_FALSE(database->isOpen());

  EXPECT_THAT(run(tableNames(*database)), ElementsAre(test::kWitness, "epochs", "users"));
  EXPECT_EQ(opener.runs(), 2);
}

Task<void> twoFirstUses(QueryDatabase& database, Completer<void> release) {
  std::vector<Task<std::vector<std::string>>> uses;
  uses.push_back(tableNames(database));
  uses.push_back(tableNames(database));
  release.complete();
  co_await whenAll(std::move(uses));
}

TEST_F(CrdtLazyDatabaseTest, ConcurrentFirstUsesWaitForOneOpening) {
  CountingOpener opener(dir_.file("lazy.db"), clock_, 0);
  Completer<void> release;
  opener.holdUntil(release.future());
  auto database = lazyDatabase(opener);

  run(twoFirstUses(*database, release));
  EXPECT_EQ(opener.runs(), 1);
}

TEST_F(CrdtLazyDatabaseTest, StatementsBeforeTheOpeningAreRefused) {
  CountingOpener opener(dir_.file("lazy.db"), clock_, 0);
  CrdtLazyDatabase lazy(opener.opener());
  EXPECT_THROW(lazy.delegate(), std::logic_error);
  EXPECT_EQ(lazy.openedExecutor(), nullptr);
  run(lazy.close());
  EXPECT_EQ(opener.runs(), 0);
}

}  // namespace
}  // namespace qv::query
