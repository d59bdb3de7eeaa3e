// The backend's pointer to the data key currently in use: for the user's
// personal data (no workspace) or for one workspace. Parsed, and its
// invariants checked, by the remote key service.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace qv::crypto {

struct ActiveDekPointer {
  std::string dekId;                       // not empty
  std::int64_t generation = 1;             // at least 1
  std::optional<std::string> workspaceId;  // absent for the personal pointer

  bool operator==(const ActiveDekPointer&) const = default;
};

}  // namespace qv::crypto
