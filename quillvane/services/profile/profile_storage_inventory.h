// The closed list of every secure-store key and preference key that belongs to
// a local profile. What it binds to a profile is stored, snapshotted, imported
// and backed up per profile; everything else stays device-wide. Comparisons
// are exact and case-sensitive.
#pragma once

#include <optional>
#include <string_view>

namespace qv {

enum class LocalStateScope { deviceGlobal, profileBound };

// The one secure-store key that is never scoped to a profile.
inline constexpr char kLocalProfileRegistryKey[] = "quillvane_local_profile_registry_v1";

class ProfileStorageInventory {
 public:
  // deviceGlobal for the registry key, profileBound for a declared key or a key
  // of a declared family, none for every other key.
  static std::optional<LocalStateScope> classifySecureStorageKey(std::string_view key);
  static bool isProfileBoundSecureStorageKey(std::string_view key);

  // Whether the preference holds a value of `profileId`. A per-profile key
  // ("...:" + the URI-encoded id) is bound only to its own profile.
  static bool isPreferenceBoundToProfile(std::string_view key, std::string_view profileId);
};

}  // namespace qv
