#include "quillvane_schema/testing/migration_points.h"

#include <sqlite3.h>

#include <utility>

namespace qv::schema::migration_testing {
namespace {

struct Watch {
  MigrationPointCallback callback;
  std::optional<std::string> failAfter;
  bool failNext = false;
  bool hookCleared = false;
  // A version stored inside a transaction, reached once that commits.
  std::optional<int> uncommittedVersion;
  bool installed = false;
};

Watch& watch() {
  static Watch instance;
  return instance;
}

// The trailing "_rebuild_new" of the table a rebuild copies into.
constexpr std::string_view kRebuildSuffix = "_rebuild_new";

bool startsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// "PRAGMA user_version = 6;" -> 6; anything else -> nothing.
std::optional<int> storedVersion(std::string_view sql) {
  constexpr std::string_view kPrefix = "PRAGMA user_version = ";
  if (!startsWith(sql, kPrefix)) return std::nullopt;
  return std::stoi(std::string(sql.substr(kPrefix.size())));
}

std::optional<std::string> rebuiltTable(std::string_view sql) {
  constexpr std::string_view kPrefix = "INSERT INTO \"";
  if (!startsWith(sql, kPrefix)) return std::nullopt;
  const std::size_t end = sql.find('"', kPrefix.size());
  if (end == std::string_view::npos) return std::nullopt;
  const std::string_view table = sql.substr(kPrefix.size(), end - kPrefix.size());
  if (table.size() <= kRebuildSuffix.size() || table.substr(table.size() - kRebuildSuffix.size()) != kRebuildSuffix) {
    return std::nullopt;
  }
  return std::string(table.substr(0, table.size() - kRebuildSuffix.size()));
}

// ALTER TABLE "epochs" ADD COLUMN "user_id" ... -> "epochs.user_id".
std::optional<std::string> addedColumn(std::string_view sql) {
  constexpr std::string_view kPrefix = "ALTER TABLE \"";
  constexpr std::string_view kAdd = "\" ADD COLUMN \"";
  if (!startsWith(sql, kPrefix)) return std::nullopt;
  const std::size_t tableEnd = sql.find(kAdd, kPrefix.size());
  if (tableEnd == std::string_view::npos) return std::nullopt;
  const std::size_t columnStart = tableEnd + kAdd.size();
  const std::size_t columnEnd = sql.find('"', columnStart);
  if (columnEnd == std::string_view::npos) return std::nullopt;
  return std::string(sql.substr(kPrefix.size(), tableEnd - kPrefix.size())) + "." +
         std::string(sql.substr(columnStart, columnEnd - columnStart));
}

void reach(const std::string& point) {
  Watch& w = watch();
  if (w.failAfter && *w.failAfter == point) {
    w.failAfter.reset();
    w.failNext = true;
  }
  if (w.callback) w.callback(point);
}

void statementStarting(sqlite3* db, std::string_view sql) {
  Watch& w = watch();
  // The transaction ended without a COMMIT (SQLite rolled it back itself).
  if (w.uncommittedVersion && sqlite3_get_autocommit(db) != 0) w.uncommittedVersion.reset();
  if (w.failNext) return;
  if (sql == "PRAGMA application_id = 0") {
    reach("hook committing");
    w.hookCleared = true;
  } else if (const std::optional<int> version = storedVersion(sql)) {
    if (*version == 6 && w.hookCleared) {
      reach("before-open done");
      w.hookCleared = false;
    } else {
      reach("step " + std::to_string(*version - 1) + " done");
    }
  }
}

void statementFinished(sqlite3* db, std::string_view sql) {
  Watch& w = watch();
  if (const std::optional<int> version = storedVersion(sql)) w.uncommittedVersion = version;
  if (w.uncommittedVersion && sqlite3_get_autocommit(db) != 0) {
    const int version = *w.uncommittedVersion;
    w.uncommittedVersion.reset();
    // Rolled back: the version never reached the file.
    if (!startsWith(sql, "ROLLBACK")) reach("version " + std::to_string(version) + " stored");
  }
  if (const std::optional<std::string> table = rebuiltTable(sql)) reach("rebuild " + *table + " copied");
  if (const std::optional<std::string> column = addedColumn(sql)) reach("column " + *column + " added");
}

int onTrace(unsigned kind, void*, void* statement, void*) {
  if (!watch().callback && !watch().failAfter && !watch().failNext) return 0;
  auto* prepared = static_cast<sqlite3_stmt*>(statement);
  const char* sql = sqlite3_sql(prepared);
  if (sql == nullptr) return 0;
  if (kind == SQLITE_TRACE_STMT) statementStarting(sqlite3_db_handle(prepared), sql);
  if (kind == SQLITE_TRACE_PROFILE) statementFinished(sqlite3_db_handle(prepared), sql);
  return 0;
}

// Interrupts the statement that starts once a failure is due.
int onProgress(void*) {
  Watch& w = watch();
  if (!w.failNext) return 0;
  w.failNext = false;
  return 1;
}

int attach(sqlite3* db, char**, const sqlite3_api_routines*) {
  sqlite3_trace_v2(db, SQLITE_TRACE_STMT | SQLITE_TRACE_PROFILE, onTrace, nullptr);
  sqlite3_progress_handler(db, 1, onProgress, nullptr);
  return SQLITE_OK;
}

void install() {
  Watch& w = watch();
  if (w.installed) return;
  sqlite3_auto_extension(reinterpret_cast<void (*)()>(attach));
  w.installed = true;
}

}  // namespace

void setMigrationPointCallback(MigrationPointCallback callback) {
  install();
  watch().callback = std::move(callback);
  watch().hookCleared = false;
  watch().uncommittedVersion.reset();
}

void failStatementAfterMigrationPoint(std::optional<std::string> point) {
  install();
  watch().failAfter = std::move(point);
  watch().failNext = false;
}

}  // namespace qv::schema::migration_testing
