#include "quillvane_schema/database/autotracking_native_config.h"

#include <set>
#include <string>
#include <utility>

#include "crdt/query/crdt_query_executor.h"

namespace qv::schema {

AutotrackingNativeExecutor::AutotrackingNativeExecutor(std::filesystem::path path, const Clock& clock)
    : SqliteQuillvaneDatabaseExecutorFactory(std::move(path), clock) {}

Task<std::shared_ptr<query::QueryExecutor>> AutotrackingNativeExecutor::create() {
  std::set<std::string, std::less<>> witness;
  witness.emplace(kAutotrackingOperationWitnessTable);
  crdt::ExcludedTables excluded(std::move(witness));
  co_return std::make_shared<query::CrdtQueryExecutor>(std::move(excluded), path(), clock());
}

AutotrackingNativeSqliteConfig::AutotrackingNativeSqliteConfig(std::filesystem::path path, const Clock& clock)
    : SqliteQuillvaneDatabaseConfig(path, std::make_shared<AutotrackingNativeExecutor>(path, clock)) {}

AutotrackingNativeSqliteConfig::AutotrackingNativeSqliteConfig(
    std::filesystem::path path, std::shared_ptr<QuillvaneDatabaseExecutorFactory> factory)
    : SqliteQuillvaneDatabaseConfig(std::move(path), std::move(factory)) {}

}  // namespace qv::schema
