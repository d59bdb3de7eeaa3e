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

void reach(const std::string& point) {
  Watch& w = watch();
  if (w.failAfter && *w.failAfter == point) {
    w.failAfter.reset();
    w.failNext = true;
  }
  if (w.callback) w.callback(point);
}

void statementStarting(std::string_view sql) {
  Watch& w = watch();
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

void statementFinished(std::string_view sql) {
  if (const std::optional<int> version = storedVersion(sql)) reach("version " + std::to_string(*version) + " stored");
  if (const std::optional<std::string> table = rebuiltTable(sql)) reach("rebuild " + *table + " copied");
}

int onTrace(unsigned kind, void*, void* statement, void*) {
  if (!watch().callback && !watch().failAfter && !watch().failNext) return 0;
  const char* sql = sqlite3_sql(static_cast<sqlite3_stmt*>(statement));
  if (sql == nullptr) return 0;
  if (kind == SQLITE_TRACE_STMT) statementStarting(sql);
  if (kind == SQLITE_TRACE_PROFILE) statementFinished(sql);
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
}

void failStatementAfterMigrationPoint(std::optional<std::string> point) {
  install();
  watch().failAfter = std::move(point);
  watch().failNext = false;
}

}  // namespace qv::schema::migration_testing
