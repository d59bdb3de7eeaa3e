// A profile's preference snapshot file: one JSON object from preference key to
// value, holding only keys the inventory binds to that profile.
#pragma once

#include <filesystem>
#include <string_view>

#include "quillvane/services/profile/preference_value.h"

namespace qv {

// The entries of `values` that the inventory binds to the profile.
PreferenceMap profileBoundValues(const PreferenceMap& values, std::string_view profileId);

// Empty when there is no file. Members not bound to the profile, and values of
// other shapes, are skipped. Throws FileError, the JSON reader's error, or
// ProfilePreferenceFormatError when the JSON is not an object.
PreferenceMap readPreferenceSnapshot(const std::filesystem::path& file, std::string_view profileId);

// Replaces the file atomically with the values as JSON without white space.
void writePreferenceSnapshot(const std::filesystem::path& file, const PreferenceMap& values);

}  // namespace qv
