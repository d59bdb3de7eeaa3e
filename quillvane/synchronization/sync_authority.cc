#include "quillvane/synchronization/sync_authority.h"

#include "quillvane/synchronization/sync_preferences.h"

namespace qv {

std::string_view syncAuthorityName(SyncAuthority authority) {
  switch (authority) {
    case SyncAuthority::filesystem: return "filesystem";
    case SyncAuthority::http: return "http";
    case SyncAuthority::none: return "none";
  }
  return "none";
}

SyncAuthority syncAuthorityFromName(const std::optional<std::string>& name) {
  if (name == "filesystem") return SyncAuthority::filesystem;
  if (name == "http") return SyncAuthority::http;
  return SyncAuthority::none;
}

SyncAuthority readSyncAuthority(const SyncPreferences& preferences) {
  return syncAuthorityFromName(preferences.getString(kSyncAuthorityPreference));
}

}  // namespace qv
