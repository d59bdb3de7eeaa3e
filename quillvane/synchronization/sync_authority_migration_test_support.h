// Test-only: a profile's preference file with the sync settings of a folder
// user, the authority migration over it and the trace lines it writes.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/async/run.h"
#include "quillvane/services/api/testing/recording_log_sink.h"
#include "quillvane/services/profile/preference_store.h"
#include "quillvane/synchronization/sync_authority_migration.h"
#include "quillvane/synchronization/sync_preferences.h"
#include "quillvane/utils/app_logger.h"
#include "testing/fakes/temp_dir.h"

namespace qv::migration_test {

using ApplyStep = SyncAuthorityMigration::ApplyStep;

// One key of each scoped HTTP family, for one scope on one node.
inline constexpr const char* kScopedKeys[] = {
    "quillvane_http_sync_cursor_v2::ws-1::node-a",
    "quillvane_http_upload_cursor_v1::ws-1::node-a",
    "quillvane_http_sync_interval_seconds_v2::ws-1::node-a",
    "quillvane_http_preferred_system_user_v1::ws-1::node-a",
};

// What switching HTTP sync on changes.
inline Task<void> switchHttpOn(SyncPreferences& preferences) {
  co_await preferences.remove(kSyncPathPreference);
  co_await removeLegacyHttpSyncState(preferences);
  co_await removeScopedHttpSyncKeys(preferences);
  co_await preferences.setBool(kHttpSyncEnabledPreference, true);
  co_await preferences.setBool(kHttpSyncSuspendedPreference, false);
}

// A preference file in a directory of its own.
class MigrationWorld : public ::testing::Test {
 protected:
  MigrationWorld() { open(dir_->path()); }

  // Opens the store of `dataRoot` (a fresh migration and log over it).
  void open(const std::filesystem::path& dataRoot) {
    sink_ = std::make_shared<test::RecordingSink>();
    store_ = std::make_shared<PreferenceStore>(PreferenceStore::fileIn(dataRoot));
    preferences_ = livePreferences(store_);
    migration_ = std::make_unique<SyncAuthorityMigration>(preferences_,
                                                          std::make_shared<AppLogger>(LogLevel::trace, sink_));
  }
  // An empty file again.
  void reset() {
    dir_ = std::make_unique<test::TempDir>();
    open(dir_->path());
  }

  // A folder user: "/current", the switch off, legacy HTTP state left over
  // and one scope's keys, authority "filesystem".
  void seedFolderSettings() {
    PreferenceMap seed{{kSyncPathPreference, std::string("/current")},
                       {kHttpSyncEnabledPreference, false},
                       {kLegacyHttpSyncCursorPreference, std::string("c-legacy")},
                       {kLegacyHttpSyncIntervalPreference, std::int64_t{45}},
                       {kSyncAuthorityPreference, std::string("filesystem")}};
    for (const char* key : kScopedKeys) seed.emplace(key, std::string("v"));
    runTask(store_->apply(std::move(seed)));
  }
  void write(const std::string& key, PreferenceValue value) { runTask(store_->apply(PreferenceMap{{key, value}})); }

  const std::filesystem::path& dataRoot() const { return dir_->path(); }
  const std::shared_ptr<PreferenceStore>& store() const { return store_; }
  std::shared_ptr<AppLogger> traceLogger() const { return std::make_shared<AppLogger>(LogLevel::trace, sink_); }
  SyncAuthorityMigration& migration() { return *migration_; }
  SyncPreferences& preferences() { return *preferences_; }
  // Every key the file holds.
  PreferenceMap settings() const { return PreferenceStore(store_->file()).values(); }
  std::vector<std::string> traceLines() const {
    std::vector<std::string> lines;
    for (const std::string& line : sink_->lines) {
      if (line.starts_with("[SYNC][AUTH_MIGRATION]")) lines.push_back(line);
    }
    return lines;
  }

 private:
  std::unique_ptr<test::TempDir> dir_ = std::make_unique<test::TempDir>();
  std::shared_ptr<test::RecordingSink> sink_;
  std::shared_ptr<PreferenceStore> store_;
  std::shared_ptr<SyncPreferences> preferences_;
  std::unique_ptr<SyncAuthorityMigration> migration_;
};

}  // namespace qv::migration_test
