#include "quillvane_schema/migrations/migration_steps.h"

#include <exception>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/ids/short_id.h"
#include "quillvane_schema/database/database.h"
#include "quillvane_schema/migrations/table_rebuild.h"
#include "sql/printer.h"

namespace qv::schema::migrations {
namespace {

using IdMap = std::unordered_map<std::string, std::string>;

std::optional<std::string> textOrNull(const sqlite::Row& row, std::string_view column) {
  const sql::Value& value = row[column];
  if (sql::isNull(value)) return std::nullopt;
  if (const auto* text = std::get_if<std::string>(&value)) return *text;
  if (const auto* number = std::get_if<std::int64_t>(&value)) return std::to_string(*number);
  throw std::runtime_error("Column " + std::string(column) + " holds neither text nor an integer.");
}

std::string requiredText(const sqlite::Row& row, std::string_view column) {
  std::optional<std::string> text = textOrNull(row, column);
  if (!text) throw std::runtime_error("Column " + std::string(column) + " is NULL.");
  return *std::move(text);
}

// New ids for old ones, drawn once per old id; the random source is asked
// once for the whole table rather than once a row.
class NewIds {
 public:
  explicit NewIds(std::size_t rows) : drawn_(generateShortIds(rows)) { ids_.reserve(rows); }

  const std::string& of(const std::string& oldId) {
    auto found = ids_.find(oldId);
    if (found == ids_.end()) found = ids_.emplace(oldId, next()).first;
    return found->second;
  }

 private:
  std::string next() { return used_ < drawn_.size() ? std::move(drawn_[used_++]) : generateShortId(); }

  std::vector<std::string> drawn_;
  std::size_t used_ = 0;
  IdMap ids_;
};

Task<bool> hasColumn(query::QueryDatabase& database, std::string table, std::string column) {
  const sqlite::Rows columns = co_await database.select("PRAGMA table_info(" + sql::quoteIdentifier(table) + ")");
  for (const sqlite::Row& row : columns) {
    if (textOrNull(row, "name") == column) co_return true;
  }
  co_return false;
}

// Marks the upgrade's hook as done, inside the hook's own transaction.
Task<void> clearPendingHook(query::QueryDatabase& database) {
  co_await database.customStatement("PRAGMA application_id = 0");
}

Task<void> reidentifyCategoriesAndEpochs(query::QueryDatabase& database, const InTransaction& then) {
  // "1" and the empty text both stood for "no category" before version 2.
  IdMap categoryIds{{"1", ""}, {"", ""}};
  const sqlite::Rows categories = co_await database.select("SELECT id FROM categories");
  const sqlite::Rows epochs = co_await database.select("SELECT id, category FROM epochs");
  NewIds epochIds(epochs.size());
  // One batch: the per-row statements without a round through the loop and
  // a changes() query each.
  query::BatchedStatements updates;
  for (const sqlite::Row& category : categories) {
    const std::string oldId = requiredText(category, "id");
    const std::string newId = generateShortId();
    categoryIds.emplace(oldId, newId);
    updates.add("UPDATE categories SET id = ? WHERE id = ?", {sql::Value(newId), sql::Value(oldId)});
  }
  for (const sqlite::Row& epoch : epochs) {
    const std::string oldId = requiredText(epoch, "id");
    const std::string& newId = epochIds.of(oldId);
    const std::string oldCategory = textOrNull(epoch, "category").value_or("");
    // A category the map does not know is kept as it was: no text is lost.
    const auto mapped = categoryIds.find(oldCategory);
    const std::string category = mapped == categoryIds.end() ? oldCategory : mapped->second;
    updates.add("UPDATE epochs SET id = ?, category = ? WHERE id = ?",
                {sql::Value(newId), sql::Value(category), sql::Value(oldId)});
  }
  if (!updates.entries.empty()) co_await database.batch(std::move(updates));
  co_await clearPendingHook(database);
  if (then) co_await then(database);
}

Task<void> giveEpochsALocalUser(query::QueryDatabase& database, const InTransaction& then) {
  const sqlite::Rows epochs = co_await database.select("SELECT id FROM epochs");
  const std::string userId = generateShortId();
  NewIds epochIds(epochs.size());
  sqlite::Args userArgs{sql::Value(userId), sql::Value(std::string())};
  co_await database.insert("INSERT INTO users (id, email) VALUES (?, ?)", std::move(userArgs));
  query::BatchedStatements updates;
  for (const sqlite::Row& epoch : epochs) {
    const std::string oldId = requiredText(epoch, "id");
    const std::string& newId = epochIds.of(oldId);
    updates.add("UPDATE epochs SET id = ?, user_id = ? WHERE id = ?",
                {sql::Value(newId), sql::Value(userId), sql::Value(oldId)});
  }
  if (!updates.entries.empty()) co_await database.batch(std::move(updates));
  co_await clearPendingHook(database);
  if (then) co_await then(database);
}

Task<void> reidentifyInTransaction(query::QueryDatabase& database, const InTransaction& then) {
  auto body = [&database, &then]() -> Task<void> { return reidentifyCategoriesAndEpochs(database, then); };
  co_await database.transaction(body);
}

Task<void> localUserThenForeignKeys(query::QueryDatabase& database, const InTransaction& then) {
  auto body = [&database, &then]() -> Task<void> { return giveEpochsALocalUser(database, then); };
  co_await database.transaction(body);
  co_await database.customStatement("PRAGMA foreign_keys = ON");
}

Task<void> backfillAndClear(query::QueryDatabase& database, const InTransaction& then) {
  co_await backfillEpochPrivacyDefaults(database);
  co_await clearPendingHook(database);
  if (then) co_await then(database);
}

Task<void> backfillInTransaction(query::QueryDatabase& database, const InTransaction& then) {
  auto body = [&database, &then]() -> Task<void> { return backfillAndClear(database, then); };
  co_await database.transaction(body);
}

Task<void> repairThen(query::QueryDatabase& database, const InTransaction& then) {
  co_await repairEpochPrivacyDefaults(database);
  if (!then) co_return;
  auto body = [&database, &then]() -> Task<void> { return then(database); };
  co_await database.transaction(body);
}

Task<bool> foreignKeysEnforced(query::QueryDatabase& database) {
  const sqlite::Rows rows = co_await database.select("PRAGMA foreign_keys");
  co_return !rows.empty() && rows.front().size() > 0 && std::get<std::int64_t>(rows.front()[0]) != 0;
}

// One step and the version it reaches, in one transaction: the stored version
// names exactly the steps whose changes are in the file, so a crash or a
// failure anywhere in a step leaves the step undone and the next open runs it
// again from its first statement.
Task<int> stepWithItsVersion(query::QueryDatabase& database, int from, const InTransaction& prologue) {
  if (prologue) co_await prologue(database);
  const int next = co_await migrationSteps(from, database);
  try {
    co_await database.writeSchemaVersion(next);
  } catch (const std::exception&) {
    // The next open runs the step again; it is safe to repeat.
  }
  co_return next;
}

Task<int> stepInTransaction(query::QueryDatabase& database, int from, const InTransaction& prologue) {
  auto body = [&database, from, &prologue]() -> Task<int> { return stepWithItsVersion(database, from, prologue); };
  co_return co_await database.transaction(body);
}

Task<void> runEachStep(query::QueryDatabase& database, int from, int to, const InTransaction& withFirstStep) {
  const InTransaction none;
  for (int version = from; version < to;) {
    const InTransaction& prologue = version == from ? withFirstStep : none;
    version = co_await stepInTransaction(database, version, prologue);
  }
}

// Foreign-key enforcement cannot change inside a transaction, so it is off
// around the whole chain (as each step asks) and back as it was after it.
Task<void> runStepsBetween(query::QueryDatabase& database, int from, int to, const InTransaction& withFirstStep) {
  const bool enforced = co_await foreignKeysEnforced(database);
  if (enforced) co_await database.customStatement("PRAGMA foreign_keys = OFF");
  std::exception_ptr failure;
  try {
    co_await runEachStep(database, from, to, withFirstStep);
  } catch (...) {
    failure = std::current_exception();
  }
  if (enforced) co_await database.customStatement("PRAGMA foreign_keys = ON");
  if (failure) std::rethrow_exception(failure);
}

}  // namespace

// --- Steps

Task<void> MigrationFrom1To2::onUpgrade(query::QueryDatabase& database, const SchemaSnapshot& target) {
  RebuildPlan castIds;
  castIds.expressions.emplace("id", "CAST(id AS TEXT)");
  co_await rebuildTable(database, target.table("epochs"), castIds);
  co_await rebuildTable(database, target.table("categories"), castIds);
}

Task<void> MigrationFrom2To3::onUpgrade(query::QueryDatabase& database, const SchemaSnapshot& target) {
  co_await database.customStatement("PRAGMA foreign_keys = OFF");
  // The owner column is added in place rather than by a rebuild: every row
  // reads '' from it without being rewritten, and the step from 4 to 5
  // rebuilds the table in its final shape anyway, copying the column by
  // name. A step run again finds the column and adds nothing.
  const bool added = co_await hasColumn(database, "epochs", "user_id");
  if (!added) {
    co_await database.customStatement("ALTER TABLE \"epochs\" ADD COLUMN \"user_id\" TEXT NOT NULL DEFAULT ''");
  }
  co_await database.customStatement(target.table("users").createStatement());
}

Task<void> MigrationFrom3To4::onUpgrade(query::QueryDatabase& database, const SchemaSnapshot& target) {
  co_await database.customStatement("PRAGMA foreign_keys = OFF");
  co_await database.customStatement(target.table("epoch_worklog_syncs").createStatement());
  co_await database.customStatement(target.table("user_personal_informations").createStatement());
  RebuildPlan type;
  type.newColumns.insert("type");
  type.expressions.emplace("type", "'system'");
  co_await rebuildTable(database, target.table("users"), type);
}

Task<void> MigrationFrom4To5::onUpgrade(query::QueryDatabase& database, const SchemaSnapshot& target) {
  co_await database.customStatement(target.table("content_keys").createStatement());
  RebuildPlan epochs;
  epochs.newColumns = {"is_encrypted", "encrypted_payload", "dek_id",      "payload_hash",         "visibility",
                       "workspace_id", "is_billable",       "project_key", "project_key_canonical"};
  epochs.expressions.emplace("is_encrypted", "0");
  epochs.expressions.emplace("visibility", "'private'");
  co_await rebuildTable(database, target.table("epochs"), epochs);
  RebuildPlan worklogs;
  worklogs.newColumns = {"is_encrypted", "encrypted_payload", "dek_id", "payload_hash"};
  worklogs.expressions.emplace("is_encrypted", "0");
  co_await rebuildTable(database, target.table("epoch_worklog_syncs"), worklogs);
  RebuildPlan users;
  users.newColumns.insert("canonical_id");
  co_await rebuildTable(database, target.table("users"), users);
}

Task<void> MigrationFrom5To6::onUpgrade(query::QueryDatabase& database, const SchemaSnapshot& target) {
  for (const std::string& statement : target.indexStatements) co_await database.customStatement(statement);
}

Task<int> migrationSteps(int from, query::QueryDatabase& database) {
  switch (from) {
    case 1: co_await MigrationFrom1To2::onUpgrade(database, Schema2()); break;
    case 2: co_await MigrationFrom2To3::onUpgrade(database, Schema3()); break;
    case 3: co_await MigrationFrom3To4::onUpgrade(database, Schema4()); break;
    case 4: co_await MigrationFrom4To5::onUpgrade(database, Schema5()); break;
    case 5: co_await MigrationFrom5To6::onUpgrade(database, Schema6()); break;
    default: throw std::invalid_argument("Unknown migration from " + std::to_string(from));
  }
  co_return from + 1;
}

UpgradeCallback stepByStep(InTransaction withFirstStep) {
  return [withFirstStep = std::move(withFirstStep)](query::QueryDatabase& database, int from, int to) -> Task<void> {
    return runStepsBetween(database, from, to, withFirstStep);
  };
}

// --- Hooks

Task<void> MigrationFrom1To2::onBeforeOpen(Database& database, const InTransaction& then) {
  query::QueryDatabase& connection = database.connection();
  auto action = [&connection, &then]() -> Task<void> { return reidentifyInTransaction(connection, then); };
  co_await database.withDeletedRecords(action);
}

Task<void> MigrationFrom2To3::onBeforeOpen(Database& database, const InTransaction& then) {
  query::QueryDatabase& connection = database.connection();
  auto action = [&connection, &then]() -> Task<void> { return localUserThenForeignKeys(connection, then); };
  co_await database.withDeletedRecords(action);
}

Task<void> MigrationFrom4To5::onBeforeOpen(Database& database, const InTransaction& then) {
  co_await backfillInTransaction(database.connection(), then);
}

std::optional<MigrationHook> hookForVersion(std::optional<int> versionBefore) {
  if (!versionBefore) return std::nullopt;
  switch (*versionBefore) {
    case 1: return &MigrationFrom1To2::onBeforeOpen;
    case 2: return &MigrationFrom2To3::onBeforeOpen;
    case 4: return &MigrationFrom4To5::onBeforeOpen;
    default: return std::nullopt;
  }
}

Task<void> beforeOpen(Database& database, std::optional<int> versionBefore, const InTransaction& then) {
  if (const std::optional<MigrationHook> hook = hookForVersion(versionBefore)) {
    co_await (*hook)(database, then);
  } else {
    co_await repairThen(database.connection(), then);
  }
}

}  // namespace qv::schema::migrations
