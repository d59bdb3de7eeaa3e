#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/async/clock.h"
#include "base/async/combinators.h"
#include "base/async/run.h"
#include "base/async/virtual_scheduler.h"
#include "quillvane/local_meta_db/meta_database.h"
#include "sql/sqlite/connection.h"
#include "testing/fakes/temp_dir.h"

namespace qv {
namespace {

using namespace std::chrono_literals;

constexpr std::int64_t kNow = 1714552200000;  // milliseconds since 1970

class MetaDatabaseTest : public ::testing::Test {
 protected:
  template <class T>
  T run(Task<T> task) {
    return runTaskVirtual(scheduler_, std::move(task));
  }

  DekPrefetchQueueDao& queue() { return meta_.dekPrefetchQueueDao(); }
  std::vector<std::string> readyKeys(std::int64_t now, bool includePersonal) {
    std::vector<std::string> keys;
    for (const DekPrefetchQueueData& entry : run(queue().dequeueReady(now, includePersonal))) {
      keys.push_back(entry.dekId);
    }
    return keys;
  }
  std::size_t queueSize() {
    return run(meta_.database().select("SELECT * FROM dek_prefetch_queue")).size();
  }

  VirtualScheduler scheduler_;
  qv::test::TempDir dir_;
  FakeClock clock_{Instant::fromMillis(kNow)};
  MetaDatabase meta_{dir_.file("meta.db"), clock_};
};

TEST_F(MetaDatabaseTest, NewFileHasVersionOneBothTablesAndTheIndexes) {
  run(meta_.ensureOpen());
  sqlite::Connection raw = sqlite::Connection::open(dir_.file("meta.db"), {sqlite::OpenOptions::Mode::readOnly});
  EXPECT_EQ(raw.userVersion(), 1);

  std::vector<std::string> queueColumns;
  for (const sqlite::ColumnInfo& column : raw.columnsOf("dek_prefetch_queue")) queueColumns.push_back(column.name);
  EXPECT_EQ(queueColumns, (std::vector<std::string>{"scope", "workspace_id", "dek_id", "priority", "enqueued_at",
                                                    "last_attempt_at", "next_attempt_at", "failure_count",
                                                    "last_error"}));
  std::vector<std::string> cursorColumns;
  for (const sqlite::ColumnInfo& column : raw.columnsOf("wrap_cursors")) cursorColumns.push_back(column.name);
  EXPECT_EQ(cursorColumns, (std::vector<std::string>{"scope", "workspace_id", "cursor", "updated_at"}));

  std::vector<std::string> indexes;
  for (const sqlite::Row& row :
       raw.query("SELECT sql FROM sqlite_master WHERE type = 'index' AND sql IS NOT NULL ORDER BY name")) {
    indexes.push_back(row.getText("sql"));
  }
  EXPECT_EQ(indexes,
            (std::vector<std::string>{
                "CREATE INDEX idx_dek_prefetch_next_attempt ON dek_prefetch_queue(next_attempt_at)",
                "CREATE INDEX idx_dek_prefetch_priority ON dek_prefetch_queue(priority, enqueued_at)"}));
}

TEST_F(MetaDatabaseTest, FileAtAnotherVersionFailsToOpenAndStaysAsItWas) {
  const std::filesystem::path file = dir_.file("newer.db");
  {
    sqlite::Connection raw = sqlite::Connection::open(file);
    raw.execute("CREATE TABLE marker (x INTEGER)");
    raw.setUserVersion(2);
  }
  MetaDatabase newer(file, clock_);
  EXPECT_THROW(run(newer.ensureOpen()), query::SchemaVersionError);
  EXPECT_THROW(run(newer.dekPrefetchQueueDao().enqueue("personal", std::nullopt, "d1", 0)),
               query::SchemaVersionError);

  sqlite::Connection raw = sqlite::Connection::open(file, {sqlite::OpenOptions::Mode::readOnly});
  EXPECT_EQ(raw.userVersion(), 2);
  EXPECT_FALSE(raw.tableExists("dek_prefetch_queue"));
}

TEST_F(MetaDatabaseTest, EnqueueAddsOneEntryPerKeyAndKeepsTheFirst) {
  EXPECT_TRUE(run(queue().enqueue("personal", std::nullopt, "d1", 1)));
  clock_.advance(5s);
  EXPECT_FALSE(run(queue().enqueue("personal", std::nullopt, "d1", 9)));

  const std::optional<DekPrefetchQueueData> entry = run(queue().getEntry("d1"));
  ASSERT_TRUE(entry);
  EXPECT_EQ(*entry, (DekPrefetchQueueData{"personal", std::nullopt, "d1", 1, kNow, std::nullopt, std::nullopt, 0,
                                          std::nullopt}));
  EXPECT_EQ(queueSize(), 1u);
}

TEST_F(MetaDatabaseTest, ConcurrentEnqueuesOfOneKeyAddOneEntry) {
  std::vector<Task<bool>> enqueues;
  enqueues.push_back(queue().enqueue("workspace", "w1", "d1", 0));
  enqueues.push_back(queue().enqueue("workspace", "w1", "d1", 0));
  const std::vector<bool> added = run(whenAll(std::move(enqueues)));
  EXPECT_EQ(added[0] + added[1], 1);
  EXPECT_EQ(queueSize(), 1u);
}

TEST_F(MetaDatabaseTest, EntriesOfOtherScopesOrWorkspacesAreSeparate) {
  EXPECT_TRUE(run(queue().enqueue("personal", std::nullopt, "d1", 0)));
  EXPECT_TRUE(run(queue().enqueue("workspace", "w1", "d1", 0)));
  EXPECT_TRUE(run(queue().enqueue("workspace", "w2", "d1", 0)));
  EXPECT_FALSE(run(queue().enqueue("workspace", "w2", "d1", 0)));
  EXPECT_EQ(queueSize(), 3u);
  EXPECT_EQ(run(queue().getEntry("d1"))->scope, "personal");
  EXPECT_EQ(run(queue().getEntry("d2")), std::nullopt);
}

TEST_F(MetaDatabaseTest, ReadyEntriesComeByPriorityThenAgeAtMostTen) {
  // Twelve due entries: priorities 0..3 three times over, each enqueued a
  // millisecond after the one before.
  for (int i = 0; i < 12; ++i) {
    run(queue().enqueue("workspace", "w1", "d" + std::to_string(i), i % 4));
    clock_.advance(1ms);
  }
  EXPECT_EQ(readyKeys(kNow + 100, true),
            (std::vector<std::string>{"d3", "d7", "d11", "d2", "d6", "d10", "d1", "d5", "d9", "d0"}));
  EXPECT_EQ(queueSize(), 12u) << "reading removes nothing";
}

TEST_F(MetaDatabaseTest, PersonalEntriesAreLeftOutWhenNotAllowed) {
  run(queue().enqueue("personal", std::nullopt, "p1", 100));
  run(queue().enqueue("workspace", "w1", "w1-key", 0));
  EXPECT_EQ(readyKeys(kNow, false), std::vector<std::string>{"w1-key"});
  EXPECT_EQ(readyKeys(kNow, true), (std::vector<std::string>{"p1", "w1-key"}));
}

TEST_F(MetaDatabaseTest, AnEntryIsDueFromItsNextAttemptOn) {
  run(queue().enqueue("workspace", "w1", "d1", 0));
  run(queue().markAttempt("workspace", "w1", "d1", 1, kNow + 1000, "timeout"));
  EXPECT_TRUE(readyKeys(kNow + 999, true).empty());
  EXPECT_EQ(readyKeys(kNow + 1000, true), std::vector<std::string>{"d1"});
}

TEST_F(MetaDatabaseTest, MarkAttemptStoresTheCallersScheduleAndKeepsTheRest) {
  run(queue().enqueue("personal", std::nullopt, "d1", 3));
  clock_.advance(2s);
  run(queue().markAttempt("personal", std::nullopt, "d1", 4, kNow + 60000, "HTTP 503"));
  EXPECT_EQ(*run(queue().getEntry("d1")),
            (DekPrefetchQueueData{"personal", std::nullopt, "d1", 3, kNow, kNow + 2000, kNow + 60000, 4, "HTTP 503"}));

  run(queue().markAttempt("personal", std::nullopt, "d1", 5, std::nullopt, std::nullopt));
  const DekPrefetchQueueData cleared = *run(queue().getEntry("d1"));
  EXPECT_EQ(cleared.nextAttemptAt, std::nullopt);
  EXPECT_EQ(cleared.lastError, std::nullopt);
  EXPECT_EQ(cleared.failureCount, 5);

  run(queue().markAttempt("personal", std::nullopt, "unknown", 1, kNow, "x"));
  run(queue().markAttempt("workspace", "w1", "d1", 1, kNow, "x"));
  EXPECT_EQ(queueSize(), 1u);
  EXPECT_EQ(run(queue().getEntry("d1"))->failureCount, 5);
}

TEST_F(MetaDatabaseTest, MarkResolvedRemovesOnlyTheAddressedEntry) {
  run(queue().enqueue("personal", std::nullopt, "d1", 0));
  run(queue().enqueue("workspace", "w1", "d1", 0));
  run(queue().markResolved("personal", std::nullopt, "d1"));
  run(queue().markResolved("personal", std::nullopt, "d1"));
  EXPECT_EQ(run(queue().getEntry("d1")), std::nullopt);
  EXPECT_EQ(readyKeys(kNow, true), std::vector<std::string>{"d1"});
}

TEST_F(MetaDatabaseTest, WakePersonalMakesOnlyPersonalEntriesDue) {
  run(queue().enqueue("personal", std::nullopt, "p1", 0));
  run(queue().enqueue("workspace", "w1", "w-key", 0));
  run(queue().markAttempt("personal", std::nullopt, "p1", 1, kNow + 60000, "locked"));
  run(queue().markAttempt("workspace", "w1", "w-key", 1, kNow + 60000, "locked"));
  run(queue().wakePersonal());
  EXPECT_EQ(readyKeys(kNow, true), std::vector<std::string>{"p1"});
  EXPECT_EQ(run(queue().getEntry("p1"))->lastError, "locked");
}

TEST_F(MetaDatabaseTest, ClearingThePersonalScopeKeepsWorkspaceRows) {
  run(queue().enqueue("personal", std::nullopt, "p1", 0));
  run(queue().enqueue("workspace", "w1", "w-key", 0));
  for (const WrapCursor& cursor : {WrapCursor{"personal", std::nullopt, "c1", kNow},
                                   WrapCursor{"workspace", "w1", "c2", kNow}}) {
    const schema::WriteStatement insert = meta_.wrapCursors().insertStatement(cursor.toColumns(), "cursor");
    run(meta_.database().insert(insert.sql, insert.args));
  }

  run(queue().clearScope());
  run(meta_.wrapCursorDao().clearScope());

  EXPECT_EQ(readyKeys(kNow, true), std::vector<std::string>{"w-key"});
  const std::vector<WrapCursor> cursors =
      meta_.wrapCursors().mapAll(run(meta_.database().select("SELECT * FROM wrap_cursors")));
  EXPECT_EQ(cursors, (std::vector<WrapCursor>{{"workspace", "w1", "c2", kNow}}));
}

TEST_F(MetaDatabaseTest, StoredRowsCarryNoCrdtColumns) {
  run(queue().enqueue("personal", std::nullopt, "p1", 0));
  const sqlite::Rows rows = run(meta_.database().select("SELECT * FROM dek_prefetch_queue"));
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].size(), 9u);
  EXPECT_FALSE(rows[0].contains("hlc"));
}

TEST(MetaDatabaseInMemory, EachInstanceStartsEmpty) {
  VirtualScheduler scheduler;
  FakeClock clock(Instant::fromMillis(kNow));
  std::unique_ptr<MetaDatabase> first = MetaDatabase::memory(clock);
  std::unique_ptr<MetaDatabase> second = MetaDatabase::memory(clock);
  EXPECT_TRUE(runTaskVirtual(scheduler, first->dekPrefetchQueueDao().enqueue("personal", std::nullopt, "d1", 0)));
  EXPECT_TRUE(runTaskVirtual(scheduler, second->dekPrefetchQueueDao().enqueue("personal", std::nullopt, "d1", 0)));
  EXPECT_EQ(first->schemaVersion(), 1);
}

TEST(MetaTableValues, VerificationRequiresTheKeyAndTheTimes) {
  try {
    DekPrefetchQueue().validateIntegrity(DekPrefetchQueueCompanion{.priority = 1}, true);
    FAIL() << "not refused";
  } catch (const query::InvalidDataException& error) {
    std::vector<std::string> fields;
    for (const auto& failure : error.failures()) fields.push_back(failure.field);
    EXPECT_EQ(fields, (std::vector<std::string>{"scope", "dekId", "enqueuedAt"}));
  }
  EXPECT_NO_THROW(DekPrefetchQueue().validateIntegrity(DekPrefetchQueueCompanion{.priority = 1}, false));
  try {
    WrapCursors().validateIntegrity(query::ColumnValues{{"workspace_id", std::string("w1")}}, true, "cursor");
    FAIL() << "not refused";
  } catch (const query::InvalidDataException& error) {
    std::vector<std::string> fields;
    for (const auto& failure : error.failures()) fields.push_back(failure.field);
    EXPECT_EQ(fields, (std::vector<std::string>{"scope", "cursor", "updatedAt"}));
  }
}

TEST(MetaTableValues, FormsNameEveryField) {
  const DekPrefetchQueueData entry{"workspace", "w1", "d1", 2, kNow, std::nullopt, kNow + 5, 1, "boom"};
  EXPECT_EQ(entry.toString(),
            "DekPrefetchQueueData(scope: workspace, workspaceId: w1, dekId: d1, priority: 2, "
            "enqueuedAt: 1714552200000, lastAttemptAt: null, nextAttemptAt: 1714552200005, failureCount: 1, "
            "lastError: boom)");
  EXPECT_EQ(entry.toJson().dump(),
            R"({"scope":"workspace","workspaceId":"w1","dekId":"d1","priority":2,"enqueuedAt":1714552200000,)"
            R"("lastAttemptAt":null,"nextAttemptAt":1714552200005,"failureCount":1,"lastError":"boom"})");
  DekPrefetchQueueData other = entry;
  EXPECT_EQ(std::hash<DekPrefetchQueueData>()(other), std::hash<DekPrefetchQueueData>()(entry));
  other.failureCount = 2;
  EXPECT_NE(other, entry);
}

}  // namespace
}  // namespace qv
