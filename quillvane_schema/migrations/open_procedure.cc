#include "quillvane_schema/migrations/open_procedure.h"

#include <cstdint>
#include <exception>
#include <optional>
#include <string>

#include "quillvane_schema/database/database.h"
#include "quillvane_schema/migrations/migration_steps.h"
#include "quillvane_schema/migrations/schema_snapshots.h"

namespace qv::schema::migrations {
namespace {

// Negative: in KiB, as SQLite's cache_size takes it (64 MiB: the pages of
// some 200k Epochs).
constexpr int kUpgradeCacheKiB = -65536;

Task<int> readIntegerPragma(query::QueryDatabase& database, std::string pragma) {
  sqlite::Rows rows = co_await database.select("PRAGMA " + pragma + ";");
  if (rows.empty() || rows.front().size() == 0) co_return 0;
  co_return static_cast<int>(std::get<std::int64_t>(rows.front()[0]));
}

Task<void> createEntities(query::QueryDatabase& database) {
  const SchemaSnapshot& schema = Schema6();
  for (const TableShape& table : schema.tables) co_await database.customStatement(table.createStatement());
  for (const std::string& index : schema.indexStatements) co_await database.customStatement(index);
}

Task<void> createInTransaction(query::QueryDatabase& database) {
  auto body = [&database]() -> Task<void> { return createEntities(database); };
  co_await database.transaction(body);
}

// After the hooks: a hook that rewrites every row then maintains no index
// of these, and each is built once over the final rows. On a file that has
// them each statement finds its index and writes nothing. They commit with
// the hook (or the repair) and the version the open stores last.
Task<void> finishOpen(query::QueryDatabase& database, std::optional<int> versionToStore) {
  for (const AdditiveIndex& index : additiveIndexes()) co_await database.customStatement(index.createStatement);
  if (versionToStore) co_await database.writeSchemaVersion(*versionToStore);
}

Task<void> markPendingHook(query::QueryDatabase& database, int startVersion) {
  co_await database.customStatement("PRAGMA application_id = " + std::to_string(startVersion) + ";");
}

}  // namespace

Task<int> pendingHookVersion(Database& database) {
  co_return co_await readIntegerPragma(database.connection(), "application_id");
}

Task<void> openEntrySchema(Database& database) {
  query::QueryDatabase& connection = database.connection();
  const int target = Database::kSchemaVersion;
  const int stored = co_await connection.readSchemaVersion();
  if (stored > target) throw SchemaDowngradeError(stored, target);

  const int pending = co_await pendingHookVersion(database);
  std::optional<int> hookVersion = stored == 0 ? std::nullopt : std::optional<int>(pending != 0 ? pending : stored);
  const bool upgrading = stored != 0 && stored != target;
  // Every step and hook can run again after a crash, so the upgrade's many
  // commits need not each wait for the disk; a lost tail of them is a crash
  // earlier on. The last commit, with the version, syncs them all. The hook
  // rewrites every Epoch in one transaction: with the default page cache
  // (2 MiB) its dirty pages spill to the file and are read back and written
  // again, so the upgrade gets a larger one, returned at the end.
  int synchronous = 0;
  int cacheSize = 0;
  if (upgrading) {
    synchronous = co_await readIntegerPragma(connection, "synchronous");
    cacheSize = co_await readIntegerPragma(connection, "cache_size");
    co_await connection.customStatement("PRAGMA synchronous = NORMAL");
    co_await connection.customStatement("PRAGMA cache_size = " + std::to_string(kUpgradeCacheKiB));
  }
  std::exception_ptr failure;
  try {
    if (stored == 0) {
      co_await createInTransaction(connection);
    } else if (upgrading) {
      // The marker commits with the first step, so no open sees that step
      // done without knowing its hook is due.
      InTransaction mark;
      if (pending == 0 && hookForVersion(stored)) {
        mark = [stored](query::QueryDatabase& database) -> Task<void> { return markPendingHook(database, stored); };
      }
      const UpgradeCallback upgrade = stepByStep(std::move(mark));
      co_await upgrade(connection, stored, target);
    }
    const std::optional<int> versionToStore = stored != target ? std::optional<int>(target) : std::nullopt;
    const InTransaction finish = [versionToStore](query::QueryDatabase& database) -> Task<void> {
      return finishOpen(database, versionToStore);
    };
    co_await beforeOpen(database, hookVersion, finish);
  } catch (...) {
    failure = std::current_exception();
  }
  if (upgrading) {
    co_await connection.customStatement("PRAGMA cache_size = " + std::to_string(cacheSize));
    co_await connection.customStatement("PRAGMA synchronous = " + std::to_string(synchronous));
  }
  if (failure) std::rethrow_exception(failure);
}

}  // namespace qv::schema::migrations
