#include "quillvane/services/profile/preference_store.h"

#include <cerrno>
#include <cmath>
#include <exception>
#include <utility>

#include "base/fs/atomic_file.h"
#include "base/fs/file_error.h"

namespace qv {
namespace {

constexpr char kFileName[] = "shared_preferences.json";

PreferenceMap readValues(const std::filesystem::path& file) {
  // A first start has no file yet; that is no failure worth an exception.
  std::error_code missing;
  if (!std::filesystem::exists(file, missing) && !missing) return {};
  std::string text;
  try {
    text = readFile(file);
  } catch (const FileError& error) {
    if (error.errorNumber() == ENOENT) return {};
    throw PreferenceStoreError(std::string("Could not read the preferences. ") + error.what());
  }
  nlohmann::json document = nlohmann::json::parse(text, nullptr, false);
  if (!document.is_object())
    throw PreferenceStoreError("The preference file " + file.string() + " is not a JSON object.");
  PreferenceMap values;
  for (const auto& [key, member] : document.items()) {
    if (std::optional<PreferenceValue> value = preferenceValueFromJson(member)) values.emplace(key, std::move(*value));
  }
  return values;
}

}  // namespace

PreferenceStore::PreferenceStore(std::filesystem::path file) : file_(std::move(file)), values_(readValues(file_)) {}

std::filesystem::path PreferenceStore::fileIn(const std::filesystem::path& dataRoot) { return dataRoot / kFileName; }

std::optional<PreferenceValue> PreferenceStore::get(std::string_view key) const {
  auto found = values_.find(std::string(key));
  if (found == values_.end()) return std::nullopt;
  return found->second;
}

bool PreferenceStore::containsKey(std::string_view key) const { return values_.contains(std::string(key)); }

template <class T>
std::optional<T> PreferenceStore::getAs(std::string_view key) const {
  auto found = values_.find(std::string(key));
  if (found == values_.end() || !std::holds_alternative<T>(found->second)) return std::nullopt;
  return std::get<T>(found->second);
}

std::optional<std::string> PreferenceStore::getString(std::string_view key) const { return getAs<std::string>(key); }
std::optional<bool> PreferenceStore::getBool(std::string_view key) const { return getAs<bool>(key); }
std::optional<std::int64_t> PreferenceStore::getInt(std::string_view key) const { return getAs<std::int64_t>(key); }
std::optional<double> PreferenceStore::getDouble(std::string_view key) const { return getAs<double>(key); }
std::optional<std::vector<std::string>> PreferenceStore::getStringList(std::string_view key) const {
  return getAs<std::vector<std::string>>(key);
}

Task<void> PreferenceStore::setString(std::string key, std::string value) {
  put(std::move(key), std::move(value));
  co_return;
}

Task<void> PreferenceStore::setBool(std::string key, bool value) {
  put(std::move(key), value);
  co_return;
}

Task<void> PreferenceStore::setInt(std::string key, std::int64_t value) {
  put(std::move(key), value);
  co_return;
}

Task<void> PreferenceStore::setDouble(std::string key, double value) {
  if (!std::isfinite(value)) throw PreferenceStoreError("The preference " + key + " cannot hold a NaN or an infinity.");
  put(std::move(key), value);
  co_return;
}

Task<void> PreferenceStore::setStringList(std::string key, std::vector<std::string> value) {
  put(std::move(key), std::move(value));
  co_return;
}

Task<void> PreferenceStore::remove(std::string key) {
  if (!values_.contains(key)) co_return;
  PreferenceMap next = values_;
  next.erase(key);
  commit(std::move(next));
}

Task<void> PreferenceStore::apply(PreferenceMap values, std::vector<std::string> removals) {
  PreferenceMap next = values_;
  for (auto& [key, value] : values) {
    if (const double* number = std::get_if<double>(&value); number != nullptr && !std::isfinite(*number)) {
      throw PreferenceStoreError("The preference " + key + " cannot hold a NaN or an infinity.");
    }
    next.insert_or_assign(key, std::move(value));
  }
  for (const std::string& key : removals) next.erase(key);
  if (next != values_) commit(std::move(next));
  co_return;
}

void PreferenceStore::put(std::string key, PreferenceValue value) {
  PreferenceMap next = values_;
  next.insert_or_assign(std::move(key), std::move(value));
  commit(std::move(next));
}

void PreferenceStore::commit(PreferenceMap next) {
  try {
    writeFileAtomically(file_, preferenceMapToJson(next).dump());
  } catch (const std::exception& error) {
    throw PreferenceStoreError(std::string("Could not save the preferences. ") + error.what());
  }
  values_ = std::move(next);
}

}  // namespace qv
