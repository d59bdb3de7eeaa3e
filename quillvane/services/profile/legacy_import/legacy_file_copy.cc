#include "quillvane/services/profile/legacy_import/legacy_file_copy.h"

#include <sqlite3.h>

#include <cstdint>
#include <string>

#include "base/fs/atomic_file.h"
#include "base/fs/private_paths.h"
#include "sql/sqlite/connection.h"

namespace qv::legacy_import {

namespace fs = std::filesystem;

std::vector<fs::path> artifactNameVariants(const fs::path& path) {
  std::vector<fs::path> variants{path};
  const std::string stem = path.stem().string();
  constexpr std::string_view kDebug = "-debug";
  const std::string twin_stem =
      stem.ends_with(kDebug) ? stem.substr(0, stem.size() - kDebug.size()) : stem + std::string(kDebug);
  fs::path twin = path.parent_path() / (twin_stem + path.extension().string());
  if (twin != path) variants.push_back(std::move(twin));
  return variants;
}

fs::path withSuffix(const fs::path& path, const char* suffix) {
  fs::path result = path;
  result += suffix;
  return result;
}

bool isLink(const fs::path& path) { return fs::is_symlink(fs::symlink_status(path)); }
bool isPlainFile(const fs::path& path) { return fs::is_regular_file(fs::symlink_status(path)); }
bool isPlainDirectory(const fs::path& path) { return fs::is_directory(fs::symlink_status(path)); }

void copyFileAtomically(const fs::path& source, const fs::path& target) {
  writeFileAtomically(target, readFile(source));
}

void copyDatabaseUnit(const fs::path& source, const fs::path& target) {
  fs::remove(withSuffix(target, "-wal"));
  fs::remove(withSuffix(target, "-shm"));
  try {
    sqlite::Connection connection =
        sqlite::Connection::open(source, sqlite::OpenOptions{.mode = sqlite::OpenOptions::Mode::readOnly});
    connection.backupTo(target);
    return;
  } catch (const sqlite::SqliteError& error) {
    // Only a file that is no database at all is kept byte for byte; a busy,
    // locked or damaged database must not lose its WAL to a raw copy.
    if (error.primaryCode() != SQLITE_NOTADB) throw;
  }
  copyFileAtomically(source, target);
}

void copyDirectory(const fs::path& source, const fs::path& target) {
  createPrivateDirectories(target);
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(source)) {
    const fs::path counterpart = target / fs::relative(entry.path(), source);
    const fs::file_status status = entry.symlink_status();
    if (fs::is_directory(status)) {
      createPrivateDirectories(counterpart);
    } else if (fs::is_regular_file(status)) {
      createPrivateDirectories(counterpart.parent_path());
      copyFileAtomically(entry.path(), counterpart);
    }
  }
}

std::int64_t countRows(const fs::path& database, const std::vector<const char*>& tables, const char* column) {
  std::string sql = "SELECT ";
  for (std::size_t i = 0; i < tables.size(); ++i) {
    if (i > 0) sql += " + ";
    sql += std::string("(SELECT COUNT(*) FROM ") + tables[i] + ")";
  }
  sql += std::string(" AS ") + column;
  sqlite::Connection connection =
      sqlite::Connection::open(database, sqlite::OpenOptions{.mode = sqlite::OpenOptions::Mode::readOnly});
  return connection.query(sql).at(0).getInt(column);
}

bool isEmptyEntryDatabase(const fs::path& database) {
  try {
    return countRows(database, {"epochs", "users", "categories"}, "tracked_row_count") == 0;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace qv::legacy_import
