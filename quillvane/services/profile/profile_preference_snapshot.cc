#include "quillvane/services/profile/profile_preference_snapshot.h"

#include <cerrno>
#include <string>
#include <system_error>

#include "base/fs/atomic_file.h"
#include "base/fs/file_error.h"
#include "quillvane/services/profile/profile_preference_errors.h"
#include "quillvane/services/profile/profile_storage_inventory.h"

namespace qv {

PreferenceMap profileBoundValues(const PreferenceMap& values, std::string_view profileId) {
  PreferenceMap bound;
  for (const auto& [key, value] : values) {
    if (ProfileStorageInventory::isPreferenceBoundToProfile(key, profileId)) bound.emplace(key, value);
  }
  return bound;
}

PreferenceMap readPreferenceSnapshot(const std::filesystem::path& file, std::string_view profileId) {
  // A profile without a snapshot is the ordinary case at every start: asked
  // first, so it throws nothing. One removed meanwhile still reads as none.
  std::error_code absent;
  if (!std::filesystem::exists(file, absent) && !absent) return {};
  std::string text;
  try {
    text = readFile(file);
  } catch (const FileError& error) {
    if (error.errorNumber() == ENOENT) return {};
    throw;
  }
  nlohmann::json document = nlohmann::json::parse(text);
  if (!document.is_object()) throw ProfilePreferenceFormatError();
  PreferenceMap values;
  for (const auto& [key, member] : document.items()) {
    if (!ProfileStorageInventory::isPreferenceBoundToProfile(key, profileId)) continue;
    if (std::optional<PreferenceValue> value = preferenceValueFromJson(member)) values.emplace(key, std::move(*value));
  }
  return values;
}

void writePreferenceSnapshot(const std::filesystem::path& file, const PreferenceMap& values) {
  writeFileAtomically(file, preferenceMapToJson(values).dump());
}

}  // namespace qv
