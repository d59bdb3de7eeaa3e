// The device's typed preference store (texts, booleans, integers, doubles,
// lists of texts), persisted as one JSON object in one file under the data
// root. Every change rewrites the file atomically before the in-memory values
// change, so what the store shows is always what a restart reads back; a
// failed change throws PreferenceStoreError and changes nothing. Keep one
// instance per file in the process. Loop thread only.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "base/async/task.h"
#include "quillvane/services/profile/preference_value.h"

namespace qv {

class PreferenceStoreError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class PreferenceStore {
 public:
  // Reads the file; a missing file is an empty store. Members of shapes the
  // store does not hold are skipped. Throws PreferenceStoreError when the file
  // cannot be read or is not a JSON object.
  explicit PreferenceStore(std::filesystem::path file);

  // The store's file in a data root.
  static std::filesystem::path fileIn(const std::filesystem::path& dataRoot);

  const std::filesystem::path& file() const { return file_; }

  const PreferenceMap& values() const { return values_; }
  std::optional<PreferenceValue> get(std::string_view key) const;
  bool containsKey(std::string_view key) const;
  // Each gives none when the key is missing or holds a value of another type.
  std::optional<std::string> getString(std::string_view key) const;
  std::optional<bool> getBool(std::string_view key) const;
  std::optional<std::int64_t> getInt(std::string_view key) const;
  std::optional<double> getDouble(std::string_view key) const;
  std::optional<std::vector<std::string>> getStringList(std::string_view key) const;

  Task<void> setString(std::string key, std::string value);
  Task<void> setBool(std::string key, bool value);
  Task<void> setInt(std::string key, std::int64_t value);
  // A NaN or an infinity has no JSON form and is refused.
  Task<void> setDouble(std::string key, double value);
  Task<void> setStringList(std::string key, std::vector<std::string> value);
  // Removing a missing key succeeds and writes nothing.
  Task<void> remove(std::string key);
  // Sets every value of `values` and removes every key of `removals` in one
  // atomic write: all of them or, on failure, none. Writes nothing when
  // nothing changes.
  Task<void> apply(PreferenceMap values, std::vector<std::string> removals = {});

 private:
  template <class T>
  std::optional<T> getAs(std::string_view key) const;
  void put(std::string key, PreferenceValue value);
  void commit(PreferenceMap next);

  std::filesystem::path file_;
  PreferenceMap values_;
};

}  // namespace qv
