#include "quillvane/synchronization/sync_preferences.h"

#include <utility>

#include "quillvane/services/profile/preference_store.h"

namespace qv {
namespace {

constexpr std::string_view kScopedHttpKeyPrefixes[] = {
    "quillvane_http_sync_cursor_v2",
    "quillvane_http_preferred_system_user_v1::",
    "quillvane_http_upload_cursor_v1",
    "quillvane_http_sync_interval_seconds_v2",
};

class LiveSyncPreferences final : public SyncPreferences {
 public:
  explicit LiveSyncPreferences(std::shared_ptr<PreferenceStore> store) : store_(std::move(store)) {}

  std::optional<std::string> getString(std::string_view key) const override { return store_->getString(key); }
  std::optional<bool> getBool(std::string_view key) const override { return store_->getBool(key); }
  std::optional<std::int64_t> getInt(std::string_view key) const override { return store_->getInt(key); }
  bool containsKey(std::string_view key) const override { return store_->containsKey(key); }
  std::vector<std::string> keys() const override {
    std::vector<std::string> all;
    for (const auto& [key, value] : store_->values()) all.push_back(key);
    return all;
  }

  Task<void> setString(std::string key, std::string value) override {
    return store_->setString(std::move(key), std::move(value));
  }
  Task<void> setBool(std::string key, bool value) override { return store_->setBool(std::move(key), value); }
  Task<void> setInt(std::string key, std::int64_t value) override { return store_->setInt(std::move(key), value); }
  Task<void> remove(std::string key) override { return store_->remove(std::move(key)); }

 private:
  std::shared_ptr<PreferenceStore> store_;
};

}  // namespace

std::shared_ptr<SyncPreferences> livePreferences(std::shared_ptr<PreferenceStore> store) {
  return std::make_shared<LiveSyncPreferences>(std::move(store));
}

bool isScopedHttpSyncKey(std::string_view key) {
  for (std::string_view prefix : kScopedHttpKeyPrefixes) {
    if (key.starts_with(prefix)) return true;
  }
  return false;
}

Task<void> removeScopedHttpSyncKeys(SyncPreferences& preferences) {
  std::vector<std::string> keys = preferences.keys();
  for (std::string& key : keys) {
    if (isScopedHttpSyncKey(key)) co_await preferences.remove(std::move(key));
  }
}

Task<void> removeLegacyHttpSyncState(SyncPreferences& preferences) {
  co_await preferences.remove(kLegacyHttpSyncCursorPreference);
  co_await preferences.remove(kLegacyHttpSyncIntervalPreference);
}

}  // namespace qv
