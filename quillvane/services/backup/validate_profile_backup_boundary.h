// The check that a backup payload belongs to one local profile and holds
// nothing but that profile's state: its own id, profile-bound secure-storage
// keys only, and profile-bound preferences only, where a per-profile
// preference key must carry this very profile's id.
#pragma once

#include <string_view>

#include "quillvane/services/backup/desktop_state_backup_payload.h"

namespace qv::backup {

// Throws crypto::ArgumentError for a blank target, BackupFormatError otherwise.
void validateProfileBackupBoundary(const DesktopStateBackupPayload& payload, std::string_view targetProfileId);

}  // namespace qv::backup
