// What every activity store shares: how its file is opened, how its schema is
// brought up to date (only ever by added columns) and how rows encode
// instants, enumeration names, sets and flags.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/time/instant.h"
#include "sql/sqlite/connection.h"
#include "tracking_contracts/enum_names.h"
#include "tracking_contracts/insertion_ordered_set.h"
#include "tracking_contracts/json_reading.h"

namespace qv::tracking {

inline constexpr int kStorageSchemaVersion = 5;

// Opens (creating when missing) the file for reading and writing in WAL mode
// with synchronous NORMAL. A new file is created 0600 and an existing one is
// narrowed to 0600: the stores hold window titles and URLs in the clear. The
// parent directory must exist. Stores set no busy timeout, so a write that
// meets another writer fails at once; the screenshot index passes a short one.
// `oneThreadAtATime`: see sqlite::OpenOptions.
sqlite::Connection openStorageDatabaseFile(const std::filesystem::path& file,
                                           std::chrono::milliseconds busyTimeout = std::chrono::milliseconds(0),
                                           bool oneThreadAtATime = false);

// Runs the store's schema routine on every open and raises user_version to 5
// when it was lower; a higher version is left as it is.
void initializeStorageSchema(sqlite::Connection& db, const std::function<void(sqlite::Connection&)>& createSchema);

// Adds the column when the table lacks it; older rows read NULL there.
void addColumnIfMissing(sqlite::Connection& db, std::string_view table, std::string_view column,
                        std::string_view type);

// Instant pairs: the product's UTC text (instantText of json_reading.h)
// and microseconds since the epoch. Any ISO-8601 text is read; the form the
// stores write takes a shorter path.
Instant instantFromText(std::string_view text);

// Sets as a JSON array sorted by UTF-16 code units, without whitespace.
std::string sortedJsonArray(std::vector<std::string> names);
std::string orderedJsonArray(const std::vector<std::string>& items);
// A JSON array of strings; FormatError naming the column for anything else.
std::vector<std::string> jsonStringArray(const std::string& text, std::string_view column);

template <NamedEnum E>
std::string enumSetJson(const InsertionOrderedSet<E>& values) {
  std::vector<std::string> names;
  for (E value : values) names.emplace_back(enumName(value));
  return sortedJsonArray(std::move(names));
}

template <NamedEnum E>
InsertionOrderedSet<E> enumSetFromJson(const std::string& text, std::string_view column) {
  InsertionOrderedSet<E> values;
  for (const std::string& name : jsonStringArray(text, column)) values.insert(parseEnumName<E>(name));
  return values;
}

InsertionOrderedSet<std::string> textSetFromJson(const std::string& text, std::string_view column);
std::string textSetJson(const InsertionOrderedSet<std::string>& values);

// Column readers for rows of the stores.
namespace column {
std::optional<std::string> optionalText(const sqlite::Row& row, std::string_view name);
std::optional<std::int64_t> optionalInt(const sqlite::Row& row, std::string_view name);
// A flag is set only when the column holds exactly 1.
bool flag(const sqlite::Row& row, std::string_view name);
std::optional<bool> optionalFlag(const sqlite::Row& row, std::string_view name);
// REAL, or an INTEGER read as a number.
double real(const sqlite::Row& row, std::string_view name);
Instant instant(const sqlite::Row& row, std::string_view name);
template <NamedEnum E>
E enumValue(const sqlite::Row& row, std::string_view name) {
  return parseEnumName<E>(row.getText(name));
}
}  // namespace column

// Values to bind.
sqlite::Value textOrNull(const std::optional<std::string>& text);
sqlite::Value intOrNull(const std::optional<std::int64_t>& value);
sqlite::Value flagValue(bool value);

}  // namespace qv::tracking
