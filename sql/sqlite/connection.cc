#include "sql/sqlite/connection.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <limits>
#include <mutex>
#include <variant>

#include "base/fs/atomic_file.h"
#include "sql/sqlite/detail.h"

namespace qv::sqlite {

namespace {

int openFlags(OpenOptions::Mode mode, bool oneThreadAtATime) {
  int flags = SQLITE_OPEN_URI | SQLITE_OPEN_EXRESCODE | (oneThreadAtATime ? SQLITE_OPEN_NOMUTEX : 0);
  switch (mode) {
    case OpenOptions::Mode::readWriteCreate:
      return flags | SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
    case OpenOptions::Mode::readWrite:
      return flags | SQLITE_OPEN_READWRITE;
    case OpenOptions::Mode::readOnly:
      return flags | SQLITE_OPEN_READONLY;
  }
  return flags;
}

int busyMilliseconds(std::chrono::milliseconds timeout) {
  auto count = timeout.count();
  if (count < 0) return 0;
  if (count > std::numeric_limits<int>::max()) return std::numeric_limits<int>::max();
  return static_cast<int>(count);
}

void removeDatabaseFiles(const std::filesystem::path& path, bool keepMain = false) {
  std::error_code ignored;
  if (!keepMain) std::filesystem::remove(path, ignored);
  for (const char* suffix : {"-journal", "-wal", "-shm"}) {
    std::filesystem::path sibling = path;
    sibling += suffix;
    std::filesystem::remove(sibling, ignored);
  }
}

// A new database file is made owner-only before SQLite creates it (SQLite
// would take 0644 less the umask); its journal and WAL copy that mode.
void createPrivateDatabaseFile(const std::string& path, OpenOptions::Mode mode) {
  if (mode != OpenOptions::Mode::readWriteCreate || path.empty() || path == ":memory:" || path.starts_with("file:")) {
    return;
  }
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return;  // it exists, or SQLite reports what is wrong
  ::fchmod(fd, 0600);
  ::close(fd);
}

// Each connection would otherwise take and touch a block of twenty page
// slots when it opens, though most of ours hold a few small tables; pages
// are taken as they are read instead. Only possible before SQLite's set-up:
// where something else has already set it up, its settings stand.
void configureSqliteOnce() {
  static std::once_flag once;
  std::call_once(once, [] { sqlite3_config(SQLITE_CONFIG_PAGECACHE, nullptr, 0, 0); });
}

}  // namespace

Connection Connection::open(const std::filesystem::path& path, OpenOptions options) {
  auto handle = std::make_shared<detail::Handle>();
  handle->path = path.string();
  createPrivateDatabaseFile(handle->path, options.mode);
  configureSqliteOnce();
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(handle->path.c_str(), &db, openFlags(options.mode, options.oneThreadAtATime), nullptr);
  if (rc != SQLITE_OK) {
    SqliteError error = detail::errorFrom(db, rc);
    sqlite3_close_v2(db);
    throw error;
  }
  handle->db = db;
  sqlite3_extended_result_codes(db, 1);
  sqlite3_busy_timeout(db, busyMilliseconds(options.busyTimeout));
  return Connection(std::move(handle));
}

Connection Connection::openInMemory() { return open(":memory:"); }

Connection::Connection(std::shared_ptr<detail::Handle> handle) : handle_(std::move(handle)) {}

Connection::Connection(Connection&& other) noexcept
    : handle_(std::exchange(other.handle_, detail::closedHandle())) {}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    close();
    handle_ = std::exchange(other.handle_, detail::closedHandle());
  }
  return *this;
}

Connection::~Connection() { close(); }

void Connection::close() {
  if (handle_->db == nullptr) return;
  // close_v2 defers the release until live statements are finalized; the
  // handle's null db makes them refuse every use meanwhile.
  handle_->clearCache();
  sqlite3_close_v2(std::exchange(handle_->db, nullptr));
}

bool Connection::isOpen() const { return handle_->db != nullptr; }

const std::string& Connection::path() const { return handle_->path; }

sqlite3* Connection::raw() const { return handle_->require(); }

void Connection::execute(std::string_view sql, const Args& args) {
  Statement statement = Statement::cached(*this, sql);
  statement.bindAll(args);
  statement.run();
}

Rows Connection::query(std::string_view sql, const Args& args) {
  Statement statement = Statement::cached(*this, sql);
  statement.bindAll(args);
  return statement.rows();
}

std::optional<Row> Connection::queryOne(std::string_view sql, const Args& args) {
  Statement statement = Statement::cached(*this, sql);
  statement.bindAll(args);
  if (!statement.step()) return std::nullopt;
  Row row = statement.row();
  // The rest of the statement still runs (a write with RETURNING completes).
  statement.run();
  return row;
}

void Connection::executeScript(std::string_view sql) {
  detail::exec(raw(), std::string(sql).c_str());
}

std::int64_t Connection::lastInsertRowId() const { return sqlite3_last_insert_rowid(raw()); }

std::int64_t Connection::changes() const { return sqlite3_changes64(raw()); }

bool Connection::inTransaction() const { return sqlite3_get_autocommit(raw()) == 0; }

void Connection::executeBatch(const std::vector<BatchStatement>& statements) {
  transaction([&] {
    for (const BatchStatement& statement : statements) execute(statement.sql, statement.args);
  });
}

int Connection::userVersion() {
  auto row = queryOne("PRAGMA user_version");
  return row ? static_cast<int>(std::get<std::int64_t>((*row)[0])) : 0;
}

void Connection::setUserVersion(int version) {
  execute("PRAGMA user_version = " + std::to_string(version));
}

bool Connection::enableWal() {
  auto row = queryOne("PRAGMA journal_mode = WAL");
  const auto* mode = row ? std::get_if<std::string>(&(*row)[0]) : nullptr;
  return mode != nullptr && *mode == "wal";
}

void Connection::vacuumInto(const std::filesystem::path& path) {
  execute("VACUUM INTO ?1", {path.string()});
}

void Connection::backupTo(const std::filesystem::path& path) {
  sqlite3* source = raw();
  // Copied beside the target and renamed over it, so a failed backup leaves
  // the previous file whole.
  std::filesystem::path partial = path;
  partial += ".partial";
  removeDatabaseFiles(partial);
  try {
    Connection target = open(partial);
    sqlite3* destination = target.raw();
    sqlite3_backup* backup = sqlite3_backup_init(destination, "main", source, "main");
    if (backup == nullptr) detail::throwError(destination, sqlite3_errcode(destination));
    int step = sqlite3_backup_step(backup, -1);
    int finish = sqlite3_backup_finish(backup);
    if (step != SQLITE_DONE) detail::throwError(destination, step);
    if (finish != SQLITE_OK) detail::throwError(destination, finish);
    target.close();
    // A journal left by an earlier file at path would be replayed into the copy.
    removeDatabaseFiles(path, /*keepMain=*/true);
    std::filesystem::rename(partial, path);
  } catch (...) {
    removeDatabaseFiles(partial);
    throw;
  }
  syncDirectory(path.parent_path());
}

bool Connection::tableExists(std::string_view table) {
  return queryOne("SELECT 1 FROM sqlite_schema WHERE type = 'table' AND name = ?1 COLLATE NOCASE",
                  {std::string(table)})
      .has_value();
}

std::vector<ColumnInfo> Connection::columnsOf(std::string_view table) {
  std::vector<ColumnInfo> columns;
  for (const Row& row :
       query("SELECT name, type, \"notnull\", dflt_value, pk FROM pragma_table_info(?1) ORDER BY cid",
             {std::string(table)})) {
    ColumnInfo info;
    info.name = row.getText("name");
    info.type = row.getText("type");
    info.notNull = row.getInt("notnull") != 0;
    if (const auto* text = std::get_if<std::string>(&row["dflt_value"])) info.defaultValue = *text;
    info.primaryKeyIndex = static_cast<int>(row.getInt("pk"));
    columns.push_back(std::move(info));
  }
  return columns;
}

}  // namespace qv::sqlite
