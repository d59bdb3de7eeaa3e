#include "quillvane_schema/testing/migration_fixtures.h"

#include <stdexcept>
#include <string>

#include "quillvane_schema/migrations/schema_snapshots.h"

namespace qv::schema::migrations {
namespace {

void createVersion1(crdt::SqliteCrdt& store) {
  store.execute(
      "CREATE TABLE epochs (\"id\" INTEGER NOT NULL, \"start\" INTEGER NOT NULL, \"end\" INTEGER NULL, "
      "\"title\" TEXT NOT NULL, \"body\" TEXT NULL, \"category\" TEXT NULL, PRIMARY KEY (\"id\"))");
  store.execute(
      "CREATE TABLE categories (\"id\" INTEGER NOT NULL, \"description\" TEXT NOT NULL, PRIMARY KEY (\"id\"))");
}

}  // namespace

std::unique_ptr<crdt::SqliteCrdt> openFixtureStore(const std::filesystem::path& file, const Clock& clock) {
  return crdt::SqliteCrdt::open(file, std::nullopt, clock);
}

void createSchemaFile(const std::filesystem::path& file, int version, const Clock& clock) {
  if (version < 1 || version > 5) throw std::invalid_argument("No fixture of version " + std::to_string(version) + ".");
  std::unique_ptr<crdt::SqliteCrdt> store = openFixtureStore(file, clock);
  if (version == 1) {
    createVersion1(*store);
  } else {
    const SchemaSnapshot& snapshot = schemaSnapshot(version);
    for (const TableShape& table : snapshot.tables) store->execute(table.createStatement());
    for (const std::string& index : snapshot.indexStatements) store->execute(index);
  }
  store->execute("PRAGMA user_version = " + std::to_string(version));
  store->close();
}

void fillVersion2Epochs(crdt::SqliteCrdt& store, std::size_t count) {
  store.transaction([count](crdt::SqlCrdtTransactionExecutor& transaction) {
    for (std::size_t i = 0; i < count; ++i) {
      const auto start = static_cast<std::int64_t>(1700000000 + i * 60);
      transaction.execute(
          "INSERT INTO epochs (id, start, \"end\", title, body, category) VALUES (?, ?, ?, ?, ?, ?)",
          {sql::Value("epoch-" + std::to_string(i)), sql::Value(start), sql::Value(start + 30),
           sql::Value("PRJ-" + std::to_string(i % 97) + "@ work item"), sql::Value(std::string("note")),
           sql::Value(std::string())});
    }
  });
}

}  // namespace qv::schema::migrations
