#include "quillvane/services/backup/validate_profile_backup_boundary.h"

#include <string>

#include "quillvane/services/backup/backup_errors.h"
#include "quillvane/services/profile/profile_storage_inventory.h"
#include "quillvane_crypto/errors.h"

namespace qv::backup {

void validateProfileBackupBoundary(const DesktopStateBackupPayload& payload, std::string_view targetProfileId) {
  if (targetProfileId.find_first_not_of(" \t\r\n\f\v") == std::string_view::npos) {
    throw crypto::ArgumentError("targetProfileId", "must not be empty", "\"" + std::string(targetProfileId) + "\"");
  }
  if (payload.profileId != targetProfileId) throw BackupFormatError("Backup belongs to a different local profile");
  for (const auto& [key, value] : payload.secureStorage) {
    if (!ProfileStorageInventory::isProfileBoundSecureStorageKey(key)) {
      throw BackupFormatError("Backup contains non-profile secure storage");
    }
  }
  if (!payload.preferences.is_object()) throw BackupFormatError("Backup contains non-profile preferences");
  for (const auto& [key, value] : payload.preferences.items()) {
    if (!ProfileStorageInventory::isPreferenceBoundToProfile(key, targetProfileId)) {
      throw BackupFormatError("Backup contains non-profile preferences");
    }
  }
}

}  // namespace qv::backup
