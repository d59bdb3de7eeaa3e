#include "quillvane/local_meta_db/meta_database.h"

#include <utility>

#include "crdt/query/sqlite_query_executor.h"

namespace qv {
namespace {

query::MigrationStrategy metaMigration(Task<void> (*create)(query::QueryDatabase&)) {
  query::MigrationStrategy strategy;
  strategy.onCreate = create;
  // No upgrade step exists: an open at another stored version fails.
  return strategy;
}

}  // namespace

MetaDatabase::MetaDatabase(const std::filesystem::path& file, const Clock& clock)
    : MetaDatabase(std::make_shared<query::SqliteQueryExecutor>(file), clock) {}

std::unique_ptr<MetaDatabase> MetaDatabase::memory(const Clock& clock) {
  return std::unique_ptr<MetaDatabase>(new MetaDatabase(query::SqliteQueryExecutor::inMemory(), clock));
}

MetaDatabase::MetaDatabase(std::shared_ptr<query::QueryExecutor> executor, const Clock& clock)
    : database_(std::move(executor), kSchemaVersion, metaMigration(&MetaDatabase::createSchema)),
      wrapCursorDao_(database_),
      dekPrefetchQueueDao_(database_, clock) {}

Task<void> MetaDatabase::createSchema(query::QueryDatabase& database) {
  query::BatchedStatements schema;
  schema.add(WrapCursors().createTableStatement());
  schema.add(DekPrefetchQueue().createTableStatement());
  schema.add("CREATE INDEX IF NOT EXISTS idx_dek_prefetch_next_attempt ON dek_prefetch_queue(next_attempt_at)");
  schema.add("CREATE INDEX IF NOT EXISTS idx_dek_prefetch_priority ON dek_prefetch_queue(priority, enqueued_at)");
  co_await database.batch(std::move(schema));
}

}  // namespace qv
