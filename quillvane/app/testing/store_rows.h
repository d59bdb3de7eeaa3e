// A store's rows as another process reads them: read-only, beside the
// bundle's own writer, waiting out its short locks.
#pragma once

#include <sqlite3.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace qv::test {

using StoreRow = std::vector<std::string>;

// The rows `sql` gives in the SQLite file, each column as text (NULL as "");
// none when the file is missing or cannot be read yet.
inline std::vector<StoreRow> storeRows(const std::filesystem::path& file, const std::string& sql) {
  std::vector<StoreRow> rows;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    sqlite3_close(db);
    return rows;
  }
  sqlite3_busy_timeout(db, 5000);
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) == SQLITE_OK) {
    while (sqlite3_step(statement) == SQLITE_ROW) {
      StoreRow row;
      for (int column = 0; column < sqlite3_column_count(statement); ++column) {
        const unsigned char* text = sqlite3_column_text(statement, column);
        row.emplace_back(text != nullptr ? reinterpret_cast<const char*>(text) : "");
      }
      rows.push_back(std::move(row));
    }
  }
  sqlite3_finalize(statement);
  sqlite3_close(db);
  return rows;
}

// The one number `sql` gives; null when the file cannot be read.
inline std::optional<long long> storeNumber(const std::filesystem::path& file, const std::string& sql) {
  const std::vector<StoreRow> rows = storeRows(file, sql);
  if (rows.empty() || rows.front().empty()) return std::nullopt;
  return std::stoll(rows.front().front());
}

}  // namespace qv::test
