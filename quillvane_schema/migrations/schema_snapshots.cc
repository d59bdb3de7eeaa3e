#include "quillvane_schema/migrations/schema_snapshots.h"

#include <stdexcept>
#include <utility>

#include "crdt/query/table_description.h"
#include "quillvane_schema/tables/categories.h"
#include "quillvane_schema/tables/content_keys.h"
#include "quillvane_schema/tables/epoch_worklog_syncs.h"
#include "quillvane_schema/tables/epochs.h"
#include "quillvane_schema/tables/user_personal_informations.h"
#include "quillvane_schema/tables/users.h"
#include "sql/printer.h"

namespace qv::schema::migrations {
namespace {

constexpr std::string_view kNow = "CAST(strftime('%s', CURRENT_TIMESTAMP) AS INTEGER)";

TableShape frozen(std::string name, std::vector<std::string> columns, std::string body,
                  std::string options = " WITHOUT ROWID") {
  return TableShape{std::move(name), std::move(columns), std::move(body), std::move(options)};
}

// The live description as a shape: its statement without the leading
// "CREATE TABLE IF NOT EXISTS <name> " and the closing ";".
TableShape live(const query::TableDescription& description) {
  const std::string statement = description.createTableStatement();
  const std::string head = "CREATE TABLE IF NOT EXISTS " + sql::quoteIdentifier(description.name()) + " ";
  std::string body = statement.substr(head.size());
  if (!body.empty() && body.back() == ';') body.pop_back();
  return TableShape{description.name(), description.columnNames(), std::move(body), ""};
}

TableShape epochsV2() {
  return frozen("epochs", {"id", "start", "end", "title", "body", "category"},
                "(\"id\" TEXT NOT NULL, \"start\" INTEGER NOT NULL DEFAULT (" + std::string(kNow) +
                    "), \"end\" INTEGER NULL, \"title\" TEXT NOT NULL, \"body\" TEXT NULL, "
                    "\"category\" TEXT NULL, PRIMARY KEY (\"id\"))");
}

TableShape epochsV3() {
  return frozen("epochs", {"id", "start", "end", "title", "body", "category", "user_id"},
                "(\"id\" TEXT NOT NULL, \"start\" INTEGER NOT NULL DEFAULT (" + std::string(kNow) +
                    "), \"end\" INTEGER NULL, \"title\" TEXT NOT NULL, \"body\" TEXT NULL, "
                    "\"category\" TEXT NULL, \"user_id\" TEXT NOT NULL, PRIMARY KEY (\"id\"))");
}

TableShape categoriesV2() {
  return frozen("categories", {"id", "description"},
                "(\"id\" TEXT NOT NULL, \"description\" TEXT NOT NULL, PRIMARY KEY (\"id\"))");
}

TableShape usersV3() {
  return frozen("users", {"id", "email"}, "(\"id\" TEXT NOT NULL, \"email\" TEXT NOT NULL, PRIMARY KEY (\"id\"))");
}

TableShape usersV4() {
  return frozen("users", {"id", "email", "type"},
                "(\"id\" TEXT NOT NULL, \"email\" TEXT NOT NULL, \"type\" TEXT NOT NULL DEFAULT 'system', "
                "PRIMARY KEY (\"id\"))");
}

TableShape worklogSyncsV4() {
  return frozen("epoch_worklog_syncs",
                {"id", "epoch_id", "worklog_id", "sync_timestamp", "title", "comment", "time_spent", "sync_type"},
                "(\"id\" TEXT NOT NULL, \"epoch_id\" TEXT NOT NULL, \"worklog_id\" TEXT NULL, "
                "\"sync_timestamp\" INTEGER NULL, \"title\" TEXT NOT NULL, \"comment\" TEXT NOT NULL, "
                "\"time_spent\" INTEGER NOT NULL, \"sync_type\" TEXT NOT NULL, PRIMARY KEY (\"id\"))");
}

TableShape personalInformationsV4() {
  return frozen("user_personal_informations",
                {"id", "user_id", "email", "is_email_verified", "first_name", "last_name", "username"},
                "(\"id\" TEXT NOT NULL, \"user_id\" TEXT NOT NULL REFERENCES users (id), \"email\" TEXT NULL, "
                "\"is_email_verified\" INTEGER NOT NULL DEFAULT 0 CHECK (\"is_email_verified\" IN (0, 1)), "
                "\"first_name\" TEXT NULL, \"last_name\" TEXT NULL, \"username\" TEXT NULL, "
                "PRIMARY KEY (\"user_id\"))",
                "");
}

std::vector<TableShape> liveTables() {
  return {live(ContentKeys().description()),   live(Epochs().description()),
          live(Users().description()),         live(Categories().description()),
          live(EpochWorklogSyncs().description()), live(UserPersonalInformations().description())};
}

}  // namespace

std::string TableShape::createStatement(std::string_view tableName) const {
  const std::string target = tableName.empty() ? name : std::string(tableName);
  return "CREATE TABLE IF NOT EXISTS " + sql::quoteIdentifier(target) + " " + body + options;
}

const TableShape& SchemaSnapshot::table(std::string_view name) const {
  for (const TableShape& shape : tables) {
    if (shape.name == name) return shape;
  }
  throw std::out_of_range("Schema version " + std::to_string(version) + " has no table " + std::string(name) + ".");
}

const SchemaSnapshot& Schema2() {
  static const SchemaSnapshot snapshot{2, {epochsV2(), categoriesV2()}, {}};
  return snapshot;
}

const SchemaSnapshot& Schema3() {
  static const SchemaSnapshot snapshot{3, {epochsV3(), usersV3(), categoriesV2()}, {}};
  return snapshot;
}

const SchemaSnapshot& Schema4() {
  static const SchemaSnapshot snapshot{
      4, {epochsV3(), usersV4(), categoriesV2(), worklogSyncsV4(), personalInformationsV4()}, {}};
  return snapshot;
}

const SchemaSnapshot& Schema5() {
  static const SchemaSnapshot snapshot{5, liveTables(), {}};
  return snapshot;
}

const SchemaSnapshot& Schema6() {
  static const SchemaSnapshot snapshot{
      6, liveTables(), {"CREATE INDEX IF NOT EXISTS idx_users_canonical_id ON users (canonical_id)"}};
  return snapshot;
}

const std::vector<AdditiveIndex>& additiveIndexes() {
  // The window is read newest first (start, then end, then id, each
  // descending): this index scanned backwards. NULL sorts first in SQLite,
  // so a running row follows the ended ones of its start, as the read wants.
  static const std::vector<AdditiveIndex> indexes{
      {"idx_epochs_running", "CREATE INDEX IF NOT EXISTS idx_epochs_running ON epochs (id) WHERE \"end\" IS NULL"},
      {"idx_epochs_recent", "CREATE INDEX IF NOT EXISTS idx_epochs_recent ON epochs (start, \"end\", id)"},
      {"idx_epochs_dek_start", "CREATE INDEX IF NOT EXISTS idx_epochs_dek_start ON epochs (dek_id, start)"},
      {"idx_epoch_worklog_syncs_epoch_id",
       "CREATE INDEX IF NOT EXISTS idx_epoch_worklog_syncs_epoch_id ON epoch_worklog_syncs (epoch_id)"},
      // A sync capture reads the rows modified after its cursor and the
      // newest modification: without these it scans every unchanged row.
      {"idx_content_keys_modified", "CREATE INDEX IF NOT EXISTS idx_content_keys_modified ON content_keys (modified)"},
      {"idx_epochs_modified", "CREATE INDEX IF NOT EXISTS idx_epochs_modified ON epochs (modified)"},
      {"idx_users_modified", "CREATE INDEX IF NOT EXISTS idx_users_modified ON users (modified)"},
      {"idx_categories_modified", "CREATE INDEX IF NOT EXISTS idx_categories_modified ON categories (modified)"},
      {"idx_epoch_worklog_syncs_modified",
       "CREATE INDEX IF NOT EXISTS idx_epoch_worklog_syncs_modified ON epoch_worklog_syncs (modified)"},
      {"idx_user_personal_informations_modified",
       "CREATE INDEX IF NOT EXISTS idx_user_personal_informations_modified ON user_personal_informations (modified)"},
  };
  return indexes;
}

const SchemaSnapshot& schemaSnapshot(int version) {
  switch (version) {
    case 2: return Schema2();
    case 3: return Schema3();
    case 4: return Schema4();
    case 5: return Schema5();
    case 6: return Schema6();
    default: throw std::invalid_argument("No schema snapshot of version " + std::to_string(version) + ".");
  }
}

}  // namespace qv::schema::migrations
