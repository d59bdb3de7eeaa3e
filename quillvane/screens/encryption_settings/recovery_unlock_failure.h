// What an unlock with an Access Code or Access Password tells the user when
// it fails: a finished sentence per failure, the category support reads in
// the stage log, and the sentence for a failed server call.
#pragma once

#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "quillvane/services/access/recovery_stage_telemetry.h"

namespace qv::encryption_settings {

// Carries a finished user-facing message that the dialog shows unchanged.
class RecoveryUnlockFailure : public std::runtime_error {
 public:
  explicit RecoveryUnlockFailure(const std::string& message) : std::runtime_error(message) {}
};

// The HTTP status of a failed server call: the status field of the errors
// that carry one, else three digits after "status " or ":" in the text.
std::optional<int> recoveryUnlockFailureStatus(std::exception_ptr error);

// One of three sentences for any failure of a server unlock.
std::string recoveryUnlockServiceFailureMessage(std::exception_ptr error);

// What both sources left behind when neither unlocked.
struct RecoveryUnlockAttempts {
  bool hasProvisioning = false;
  bool hasSyncFolder = false;
  std::optional<std::string> serverMessage;
  std::optional<std::string> folderMessage;
  bool credentialRejected = false;
};

access::RecoveryFailureCategory recoveryFailureCategory(const RecoveryUnlockAttempts& attempts);
// The sentence the dialog shows for them.
std::string recoveryUnlockFailureMessage(const RecoveryUnlockAttempts& attempts);

}  // namespace qv::encryption_settings
