// The live preference store as the sync settings see it: reads, writes and
// removals of single keys, each write on its own (there is no transaction
// across keys), and the list of all keys. Also the sync preference keys and
// the scoped HTTP key families.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/async/task.h"

namespace qv {

class PreferenceStore;

inline constexpr char kSyncPathPreference[] = "quillvane_syncPath";
inline constexpr char kHttpSyncEnabledPreference[] = "quillvane_http_sync_enabled";
inline constexpr char kHttpSyncSuspendedPreference[] = "quillvane_http_sync_suspended_v1";
inline constexpr char kSyncAuthorityPreference[] = "quillvane_sync_authority_v1";
inline constexpr char kSyncAuthorityMigrationPreference[] = "quillvane_sync_authority_migration_v1";
inline constexpr char kSyncAuthorityMigrationSnapshotPreference[] = "quillvane_sync_authority_migration_snapshot_v1";
inline constexpr char kLegacyHttpSyncCursorPreference[] = "quillvane_http_sync_cursor";
inline constexpr char kLegacyHttpSyncIntervalPreference[] = "quillvane_http_sync_interval_seconds";

class SyncPreferences {
 public:
  virtual ~SyncPreferences() = default;

  // Each gives none when the key is missing or holds another type.
  virtual std::optional<std::string> getString(std::string_view key) const = 0;
  virtual std::optional<bool> getBool(std::string_view key) const = 0;
  virtual std::optional<std::int64_t> getInt(std::string_view key) const = 0;
  virtual bool containsKey(std::string_view key) const = 0;
  virtual std::vector<std::string> keys() const = 0;

  virtual Task<void> setString(std::string key, std::string value) = 0;
  virtual Task<void> setBool(std::string key, bool value) = 0;
  virtual Task<void> setInt(std::string key, std::int64_t value) = 0;
  virtual Task<void> remove(std::string key) = 0;
};

// The profile's live store.
std::shared_ptr<SyncPreferences> livePreferences(std::shared_ptr<PreferenceStore> store);

// Whether `key` belongs to one of the four scoped HTTP key families. Three
// prefixes have no separator, so an unscoped key that merely begins with
// one of them counts too.
bool isScopedHttpSyncKey(std::string_view key);
// Removes every key of the scoped HTTP key families, one by one.
Task<void> removeScopedHttpSyncKeys(SyncPreferences& preferences);
// Removes the unscoped download cursor and interval.
Task<void> removeLegacyHttpSyncState(SyncPreferences& preferences);

}  // namespace qv
