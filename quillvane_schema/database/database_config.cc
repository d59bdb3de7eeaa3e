#include "quillvane_schema/database/database_config.h"

#include <utility>

#include "crdt/query/crdt_query_executor.h"

namespace qv::schema {

SqliteQuillvaneDatabaseExecutorFactory::SqliteQuillvaneDatabaseExecutorFactory(std::filesystem::path path,
                                                                               const Clock& clock)
    : path_(std::move(path)), clock_(clock) {}

Task<std::shared_ptr<query::QueryExecutor>> SqliteQuillvaneDatabaseExecutorFactory::create() {
  co_return std::make_shared<query::CrdtQueryExecutor>(std::nullopt, path_, clock_);
}

InMemoryQuillvaneDatabaseExecutorFactory::InMemoryQuillvaneDatabaseExecutorFactory(const Clock& clock)
    : clock_(clock) {}

Task<std::shared_ptr<query::QueryExecutor>> InMemoryQuillvaneDatabaseExecutorFactory::create() {
  co_return query::CrdtQueryExecutor::inMemory(clock_);
}

SqliteQuillvaneDatabaseConfig::SqliteQuillvaneDatabaseConfig(std::filesystem::path path,
                                                             std::shared_ptr<QuillvaneDatabaseExecutorFactory> factory)
    : path_(std::move(path)), factory_(std::move(factory)) {
  if (!factory_) factory_ = std::make_shared<SqliteQuillvaneDatabaseExecutorFactory>(path_);
}

InMemoryQuillvaneDatabaseConfig::InMemoryQuillvaneDatabaseConfig(const Clock& clock)
    : factory_(std::make_shared<InMemoryQuillvaneDatabaseExecutorFactory>(clock)) {}

}  // namespace qv::schema
