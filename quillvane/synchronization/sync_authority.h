// SyncAuthority: which transport owns sync (the shared folder, HTTP, or
// none), stored by name under "quillvane_sync_authority_v1". No code depends
// on the order of the values.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qv {

class SyncPreferences;

enum class SyncAuthority { filesystem, http, none };

std::string_view syncAuthorityName(SyncAuthority authority);
// "filesystem" and "http" name theirs; any other text, or none, is `none`.
SyncAuthority syncAuthorityFromName(const std::optional<std::string>& name);
// The stored authority.
SyncAuthority readSyncAuthority(const SyncPreferences& preferences);

}  // namespace qv
