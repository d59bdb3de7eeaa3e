#include "quillvane/services/profile/profile_path_resolver.h"

#include <string>

#include "quillvane/config/profile_id.h"

namespace qv {

std::filesystem::path ProfilePathResolver::profilesRoot() const { return root_ / "profiles"; }

std::filesystem::path ProfilePathResolver::profileDirectory(std::string_view profileId) const {
  requireValidProfileId(profileId);
  return profilesRoot() / std::string(profileId);
}

std::filesystem::path ProfilePathResolver::preferencesDirectory(std::string_view profileId) const {
  return profileDirectory(profileId) / "prefs";
}

std::filesystem::path ProfilePathResolver::preferenceSnapshotFile(std::string_view profileId) const {
  return preferencesDirectory(profileId) / "state.json";
}

std::filesystem::path ProfilePathResolver::legacyPreferenceSnapshotFile(std::string_view profileId) const {
  return preferencesDirectory(profileId) / "legacy.json";
}

std::filesystem::path ProfilePathResolver::migrationRoot() const { return root_ / ".profile-migration"; }

std::filesystem::path ProfilePathResolver::legacyRootImportMarker() const {
  return migrationRoot() / "legacy-root-import.complete";
}

std::filesystem::path ProfilePathResolver::legacyRootImportJournal() const {
  return migrationRoot() / "legacy-root-import.json";
}

std::filesystem::path ProfilePathResolver::legacyJiraDirectory() const { return root_ / "jira"; }

}  // namespace qv
