// A data root with its device configuration, a device secure store that
// survives the process (a JSON file, as the keyring survives a crash), the
// live preference store and the migration service over them.
#pragma once

#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "base/async/run.h"
#include "base/async/virtual_scheduler.h"
#include "base/fs/atomic_file.h"
#include "quillvane/config/app_config.h"
#include "quillvane/services/profile/legacy_import/legacy_profile_migration_service.h"
#include "quillvane/services/profile/preference_store.h"
#include "sql/sqlite/connection.h"
#include "testing/fakes/temp_dir.h"

namespace qv::test {

class FileSecureStorage final : public SecureStorage {
 public:
  explicit FileSecureStorage(std::filesystem::path file) : file_(std::move(file)) {}

  Task<std::optional<std::string>> read(std::string key) override {
    auto all = load();
    auto found = all.find(key);
    if (found == all.end()) co_return std::nullopt;
    co_return found->second;
  }
  Task<void> write(std::string key, std::string value) override {
    auto all = load();
    all[key] = value;
    writeFileAtomically(file_, nlohmann::json(all).dump());
    co_return;
  }
  Task<void> remove(std::string key) override {
    auto all = load();
    all.erase(key);
    writeFileAtomically(file_, nlohmann::json(all).dump());
    co_return;
  }
  Task<std::map<std::string, std::string>> readAll() override { co_return load(); }

 private:
  std::map<std::string, std::string> load() const {
    if (!std::filesystem::exists(file_)) return {};
    return nlohmann::json::parse(readFile(file_)).get<std::map<std::string, std::string>>();
  }
  std::filesystem::path file_;
};

inline const std::string kDefaultProfile = "p_0f8fad5b-d9cb-469f-a165-70867728950e";
inline const std::string kOtherProfile = "p_7c9e6679-7425-40de-944b-e07fc1f90ae7";

inline void createEntryDatabase(const std::filesystem::path& file, int epochs = 0, int categories = 0) {
  sqlite::Connection db = sqlite::Connection::open(file);
  db.executeScript(
      "CREATE TABLE IF NOT EXISTS epochs(id TEXT); CREATE TABLE IF NOT EXISTS users(id TEXT);"
      "CREATE TABLE IF NOT EXISTS categories(id TEXT); CREATE TABLE IF NOT EXISTS epoch_worklog_syncs(id TEXT);");
  for (int i = 0; i < epochs; ++i) db.execute("INSERT INTO epochs VALUES ('e')");
  for (int i = 0; i < categories; ++i) db.execute("INSERT INTO categories VALUES ('c')");
}

inline std::int64_t epochCount(const std::filesystem::path& file) {
  sqlite::Connection db = sqlite::Connection::open(file, {.mode = sqlite::OpenOptions::Mode::readOnly});
  return db.query("SELECT COUNT(*) AS n FROM epochs").at(0).getInt("n");
}

inline void writeText(const std::filesystem::path& file, const std::string& text) {
  std::filesystem::create_directories(file.parent_path());
  writeFileAtomically(file, text);
}

inline AppConfigValues configValues(const std::filesystem::path& root) {
  AppConfigValues values;
  values.appLocalDir = root;
  values.logFilePath = root / "quillvane.log";
  values.dbFilePath = root / "local.sqlite";
  values.metaDbFilePath = root / "meta.sqlite";
  return values;
}

class LegacyWorld {
 public:
  template <class T>
  T run(Task<T> task) {
    return runTaskVirtual(scheduler, std::move(task));
  }

  LegacyProfileMigrationService makeService() {
    return LegacyProfileMigrationService(paths, store, SharedPreferencesProfilePreferenceStore(preferences), config);
  }

  std::filesystem::path root() const { return dir.path() / "data"; }
  std::filesystem::path profileDir(const std::string& id = kDefaultProfile) const { return paths.profileDirectory(id); }
  std::optional<std::string> secure(const std::string& key) { return run(store->read(key)); }
  nlohmann::json readJson(const std::filesystem::path& file) const { return nlohmann::json::parse(readFile(file)); }

  VirtualScheduler scheduler;
  TempDir dir;
  bool made_root = std::filesystem::create_directories(dir.path() / "data");
  ProfilePathResolver paths{dir.path() / "data"};
  AppConfig config{configValues(root())};
  std::shared_ptr<FileSecureStorage> store = std::make_shared<FileSecureStorage>(dir.path() / "keyring.json");
  std::shared_ptr<PreferenceStore> preferences = std::make_shared<PreferenceStore>(PreferenceStore::fileIn(root()));
};

}  // namespace qv::test
