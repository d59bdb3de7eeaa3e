// How the entry database gets its connection: a configuration names an
// executor factory, whose create() makes (asynchronously, opening nothing)
// the query executor the database runs on. The database accepts only a CRDT
// query executor. Every configuration uses SQLite. Immutable once built.
#pragma once

#include <filesystem>
#include <memory>

#include "base/async/clock.h"
#include "base/async/task.h"
#include "crdt/query/query_executor.h"

namespace qv::schema {

class QuillvaneDatabaseExecutorFactory {
 public:
  virtual ~QuillvaneDatabaseExecutorFactory() = default;

  // A new, unopened executor. Errors of the file appear at its first use.
  virtual Task<std::shared_ptr<query::QueryExecutor>> create() = 0;
};

// A CRDT query executor on one database file, every table tracked.
class SqliteQuillvaneDatabaseExecutorFactory : public QuillvaneDatabaseExecutorFactory {
 public:
  // `clock` is the wall clock the store stamps against; it must outlive the
  // executors made here.
  explicit SqliteQuillvaneDatabaseExecutorFactory(std::filesystem::path path,
                                                  const Clock& clock = SystemClock::instance());

  const std::filesystem::path& path() const { return path_; }
  const Clock& clock() const { return clock_; }

  Task<std::shared_ptr<query::QueryExecutor>> create() override;

 private:
  std::filesystem::path path_;
  const Clock& clock_;
};

// Each create() gives a new, empty in-memory CRDT store, every table tracked.
class InMemoryQuillvaneDatabaseExecutorFactory final : public QuillvaneDatabaseExecutorFactory {
 public:
  explicit InMemoryQuillvaneDatabaseExecutorFactory(const Clock& clock = SystemClock::instance());

  Task<std::shared_ptr<query::QueryExecutor>> create() override;

 private:
  const Clock& clock_;
};

class QuillvaneDatabaseConfig {
 public:
  virtual ~QuillvaneDatabaseConfig() = default;

  virtual std::shared_ptr<QuillvaneDatabaseExecutorFactory> executorFactory() const = 0;
  bool usesSqlite() const { return true; }
};

// The entry database on a file.
class SqliteQuillvaneDatabaseConfig : public QuillvaneDatabaseConfig {
 public:
  // Without a factory: a SqliteQuillvaneDatabaseExecutorFactory on `path`.
  explicit SqliteQuillvaneDatabaseConfig(std::filesystem::path path,
                                         std::shared_ptr<QuillvaneDatabaseExecutorFactory> factory = nullptr);

  const std::filesystem::path& path() const { return path_; }
  std::shared_ptr<QuillvaneDatabaseExecutorFactory> executorFactory() const override { return factory_; }

 private:
  std::filesystem::path path_;
  std::shared_ptr<QuillvaneDatabaseExecutorFactory> factory_;
};

// The entry database in memory; every database built from it starts empty
// and is independent of the others.
class InMemoryQuillvaneDatabaseConfig final : public QuillvaneDatabaseConfig {
 public:
  explicit InMemoryQuillvaneDatabaseConfig(const Clock& clock = SystemClock::instance());

  std::shared_ptr<QuillvaneDatabaseExecutorFactory> executorFactory() const override { return factory_; }

 private:
  std::shared_ptr<InMemoryQuillvaneDatabaseExecutorFactory> factory_;
};

}  // namespace qv::schema
