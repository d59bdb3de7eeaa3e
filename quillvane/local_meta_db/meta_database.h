// MetaDatabase: the profile's second, small SQLite database for bookkeeping
// that never leaves the device: the data-key prefetch queue and the key-wrap
// cursors. A plain SQLite file, not replicated: no CRDT columns, stamps or
// soft deletes. Opened on first use at schema version 1 (created in one
// step); a file at any other version fails to open and is left unchanged.
// Lives for one session; all use on the loop thread.
#pragma once

#include <filesystem>
#include <memory>

#include "base/async/clock.h"
#include "base/async/task.h"
#include "crdt/query/query_database.h"
#include "quillvane/local_meta_db/dek_prefetch_queue_dao.h"
#include "quillvane/local_meta_db/meta_tables.h"
#include "quillvane/local_meta_db/wrap_cursor_dao.h"

namespace qv {

class MetaDatabase {
 public:
  static constexpr int kSchemaVersion = 1;

  // On the database file (created when missing). Opens nothing yet.
  explicit MetaDatabase(const std::filesystem::path& file, const Clock& clock = SystemClock::instance());
  // In memory, for the container's in-memory mode.
  static std::unique_ptr<MetaDatabase> memory(const Clock& clock = SystemClock::instance());

  MetaDatabase(const MetaDatabase&) = delete;
  MetaDatabase& operator=(const MetaDatabase&) = delete;

  int schemaVersion() const { return kSchemaVersion; }
  const WrapCursors& wrapCursors() const { return wrapCursors_; }
  const DekPrefetchQueue& dekPrefetchQueue() const { return dekPrefetchQueue_; }
  WrapCursorDao& wrapCursorDao() { return wrapCursorDao_; }
  DekPrefetchQueueDao& dekPrefetchQueueDao() { return dekPrefetchQueueDao_; }

  // The typed SQL layer over the file, for statements of its own.
  query::QueryDatabase& database() { return database_; }
  // Opens (and creates) now rather than at the first statement; fails with
  // query::SchemaVersionError for a file at another version.
  Task<void> ensureOpen() { return database_.ensureOpen(); }
  Task<void> close() { return database_.close(); }

 private:
  MetaDatabase(std::shared_ptr<query::QueryExecutor> executor, const Clock& clock);

  static Task<void> createSchema(query::QueryDatabase& database);

  query::QueryDatabase database_;
  WrapCursors wrapCursors_;
  DekPrefetchQueue dekPrefetchQueue_;
  WrapCursorDao wrapCursorDao_;
  DekPrefetchQueueDao dekPrefetchQueueDao_;
};

}  // namespace qv
