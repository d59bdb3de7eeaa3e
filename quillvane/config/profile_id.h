// The form of a local profile id: "p_" followed by a version-4 UUID in
// canonical lower-case form. Only ids of this form ever become part of a path,
// so none can reach outside the data root.
#pragma once

#include <string_view>

namespace qv {

bool isValidProfileId(std::string_view id);

// Throws InvalidProfileIdError unless isValidProfileId(id).
void requireValidProfileId(std::string_view id);

}  // namespace qv
