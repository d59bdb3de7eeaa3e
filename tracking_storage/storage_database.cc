#include "tracking_storage/storage_database.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <optional>
#include <system_error>

#include "base/text/utf16_order.h"
#include "base/time/iso8601.h"
#include "tracking_contracts/errors.h"
#include "tracking_contracts/json_reading.h"

namespace qv::tracking {

namespace {

// Never through a descriptor: POSIX locks belong to the process and the
// file, so closing any descriptor of a file that a connection of this
// process holds drops that connection's locks, and another process may then
// checkpoint and delete the WAL under it. A new file is made 0600 by
// Connection::open before SQLite creates it; files an earlier run left are
// narrowed by path. The -wal and -shm files take the database file's mode.
void narrowToPrivate(const std::filesystem::path& file) {
  for (const char* suffix : {"", "-wal", "-shm"}) {
    const std::string path = file.string() + suffix;
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode) || (info.st_mode & 0777) == 0600) continue;
    if (::chmod(path.c_str(), 0600) != 0) {
      throw std::system_error(errno, std::generic_category(), "Could not protect the activity store " + path);
    }
  }
}

// "YYYY-MM-DDTHH:MM:SS.fffZ" or with six fraction digits, as instantText
// writes it: read field by field, without the general parser that every
// replayed row would otherwise go through twice. Nothing for any other
// text, or a field out of range; the general parser then decides.
std::optional<std::int64_t> storedStampMicros(std::string_view text) {
  if (text.size() != 24 && text.size() != 27) return std::nullopt;
  constexpr std::string_view kPunctuation = "--T::.";
  constexpr std::size_t kPunctuationAt[] = {4, 7, 10, 13, 16, 19};
  for (std::size_t i = 0; i < kPunctuation.size(); ++i) {
    if (text[kPunctuationAt[i]] != kPunctuation[i]) return std::nullopt;
  }
  if (text.back() != 'Z') return std::nullopt;
  bool digits = true;
  auto number = [&](std::size_t at, std::size_t count) {
    int value = 0;
    for (std::size_t i = at; i < at + count; ++i) {
      const char c = text[i];
      if (c < '0' || c > '9') digits = false;
      value = value * 10 + (c - '0');
    }
    return value;
  };
  const int year = number(0, 4), month = number(5, 2), day = number(8, 2);
  const int hour = number(11, 2), minute = number(14, 2), second = number(17, 2);
  const std::size_t fractionDigits = text.size() - 21;
  int micros = number(20, fractionDigits);
  if (!digits) return std::nullopt;
  if (fractionDigits == 3) micros *= 1000;
  const std::chrono::year_month_day date{std::chrono::year{year}, std::chrono::month(static_cast<unsigned>(month)),
                                         std::chrono::day(static_cast<unsigned>(day))};
  if (!date.ok() || hour > 23 || minute > 59 || second > 59) return std::nullopt;
  const std::int64_t days = std::chrono::sys_days{date}.time_since_epoch().count();
  return ((days * 86400 + hour * 3600 + minute * 60 + second) * 1'000'000) + micros;
}

}  // namespace

sqlite::Connection openStorageDatabaseFile(const std::filesystem::path& file, std::chrono::milliseconds busyTimeout,
                                           bool oneThreadAtATime) {
  narrowToPrivate(file);
  sqlite::OpenOptions options;
  options.mode = sqlite::OpenOptions::Mode::readWriteCreate;
  options.busyTimeout = busyTimeout;
  options.oneThreadAtATime = oneThreadAtATime;
  sqlite::Connection db = sqlite::Connection::open(file, options);
  db.queryOne("PRAGMA journal_mode=WAL;");
  db.execute("PRAGMA synchronous=NORMAL;");
  return db;
}

void initializeStorageSchema(sqlite::Connection& db, const std::function<void(sqlite::Connection&)>& createSchema) {
  int version = db.userVersion();
  createSchema(db);
  if (version < kStorageSchemaVersion) db.setUserVersion(kStorageSchemaVersion);
}

void addColumnIfMissing(sqlite::Connection& db, std::string_view table, std::string_view column,
                        std::string_view type) {
  auto columns = db.columnsOf(table);
  bool present = std::any_of(columns.begin(), columns.end(), [&](const sqlite::ColumnInfo& info) {
    return info.name == column;
  });
  if (present) return;
  db.execute("ALTER TABLE " + std::string(table) + " ADD COLUMN " + std::string(column) + " " + std::string(type));
}

Instant instantFromText(std::string_view text) {
  if (const std::optional<std::int64_t> micros = storedStampMicros(text)) return Instant::fromMicros(*micros);
  return parseIso8601(text, TimeZone::utc());
}

std::string sortedJsonArray(std::vector<std::string> names) {
  std::sort(names.begin(), names.end(), Utf16Less{});
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return orderedJsonArray(names);
}

std::string orderedJsonArray(const std::vector<std::string>& items) {
  Json array = Json::array();
  for (const std::string& item : items) array.push_back(item);
  return array.dump();
}

std::vector<std::string> jsonStringArray(const std::string& text, std::string_view column) {
  Json parsed = Json::parse(text, nullptr, false);
  if (!parsed.is_array()) throw FormatError("The stored column " + std::string(column) + " is not a JSON array.");
  std::vector<std::string> items;
  items.reserve(parsed.size());
  for (const Json& item : parsed) {
    if (!item.is_string()) {
      throw FormatError("The stored column " + std::string(column) + " holds a value that is not a string.");
    }
    items.push_back(item.get<std::string>());
  }
  return items;
}

InsertionOrderedSet<std::string> textSetFromJson(const std::string& text, std::string_view column) {
  InsertionOrderedSet<std::string> values;
  values.insertAll(jsonStringArray(text, column));
  return values;
}

std::string textSetJson(const InsertionOrderedSet<std::string>& values) {
  return sortedJsonArray(values.inInsertionOrder());
}

namespace column {

std::optional<std::string> optionalText(const sqlite::Row& row, std::string_view name) {
  if (row.isNull(name)) return std::nullopt;
  return row.getText(name);
}

std::optional<std::int64_t> optionalInt(const sqlite::Row& row, std::string_view name) {
  if (row.isNull(name)) return std::nullopt;
  return row.getInt(name);
}

bool flag(const sqlite::Row& row, std::string_view name) {
  const sqlite::Value& value = row[name];
  const auto* integer = std::get_if<std::int64_t>(&value);
  return integer != nullptr && *integer == 1;
}

std::optional<bool> optionalFlag(const sqlite::Row& row, std::string_view name) {
  if (row.isNull(name)) return std::nullopt;
  return flag(row, name);
}

double real(const sqlite::Row& row, std::string_view name) {
  const sqlite::Value& value = row[name];
  if (const auto* integer = std::get_if<std::int64_t>(&value)) return static_cast<double>(*integer);
  return std::get<double>(value);
}

Instant instant(const sqlite::Row& row, std::string_view name) { return instantFromText(row.getText(name)); }

}  // namespace column

sqlite::Value textOrNull(const std::optional<std::string>& text) {
  if (!text) return sqlite::Value{};
  return *text;
}

sqlite::Value intOrNull(const std::optional<std::int64_t>& value) {
  if (!value) return sqlite::Value{};
  return *value;
}

sqlite::Value flagValue(bool value) { return std::int64_t{value ? 1 : 0}; }

}  // namespace qv::tracking
