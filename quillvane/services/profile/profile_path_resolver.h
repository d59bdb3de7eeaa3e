// Where a local profile's files live under the data root. Paths are computed,
// never created; every path that carries a profile id takes only a valid one
// ("p_" and a lower-case version-4 UUID), so no id can point outside the
// data root.
#pragma once

#include <filesystem>
#include <string_view>

namespace qv {

class ProfilePathResolver {
 public:
  explicit ProfilePathResolver(std::filesystem::path root) : root_(std::move(root)) {}

  const std::filesystem::path& root() const { return root_; }

  std::filesystem::path profilesRoot() const;
  // The profile configuration's appLocalDir. Throws InvalidProfileIdError.
  std::filesystem::path profileDirectory(std::string_view profileId) const;
  std::filesystem::path preferencesDirectory(std::string_view profileId) const;
  // The snapshot written at the profile's last detachment ("state.json").
  std::filesystem::path preferenceSnapshotFile(std::string_view profileId) const;
  // Preferences imported from an installation from before local profiles.
  std::filesystem::path legacyPreferenceSnapshotFile(std::string_view profileId) const;

  std::filesystem::path migrationRoot() const;
  std::filesystem::path legacyRootImportMarker() const;
  std::filesystem::path legacyRootImportJournal() const;
  std::filesystem::path legacyJiraDirectory() const;

 private:
  std::filesystem::path root_;
};

}  // namespace qv
