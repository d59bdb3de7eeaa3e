#include "quillvane/screens/encryption_settings/recovery_unlock_failure.h"

#include <cctype>

#include "quillvane/services/access/personal_access_setup_staging_coordinator.h"
#include "quillvane/services/api/api_exceptions.h"
#include "quillvane_crypto/records/key_manager_errors.h"

namespace qv::encryption_settings {

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isBlank(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

// Three digits at `at` that no further digit follows.
std::optional<int> threeDigitsAt(std::string_view text, std::size_t at) {
  if (at + 3 > text.size() || !isDigit(text[at]) || !isDigit(text[at + 1]) || !isDigit(text[at + 2])) {
    return std::nullopt;
  }
  if (at + 3 < text.size() && isDigit(text[at + 3])) return std::nullopt;
  return (text[at] - '0') * 100 + (text[at + 1] - '0') * 10 + (text[at + 2] - '0');
}

bool startsWithStatusWord(std::string_view text, std::size_t at) {
  static constexpr std::string_view kWord = "status";
  if (at + kWord.size() > text.size()) return false;
  for (std::size_t i = 0; i < kWord.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(text[at + i])) != kWord[i]) return false;
  }
  return true;
}

// The first "status" with blanks, or ":" with optional blanks, followed by
// exactly three digits, case ignored.
std::optional<int> statusInText(std::string_view text) {
  for (std::size_t at = 0; at < text.size(); ++at) {
    std::size_t digits = std::string_view::npos;
    if (startsWithStatusWord(text, at)) {
      std::size_t after = at + 6;
      if (after < text.size() && isBlank(text[after])) {
        while (after < text.size() && isBlank(text[after])) ++after;
        digits = after;
      }
    } else if (text[at] == ':') {
      std::size_t after = at + 1;
      while (after < text.size() && isBlank(text[after])) ++after;
      digits = after;
    }
    if (digits == std::string_view::npos) continue;
    if (std::optional<int> status = threeDigitsAt(text, digits)) return status;
  }
  return std::nullopt;
}

}  // namespace

std::optional<int> recoveryUnlockFailureStatus(std::exception_ptr error) {
  if (!error) return std::nullopt;
  try {
    std::rethrow_exception(error);
  } catch (const ApiException& failure) {
    return failure.statusCode();
  } catch (const crypto::PersonalAuthorityLookupFailure& failure) {
    return failure.statusCode();
  } catch (const PersonalAccessSetupStagingFailure& failure) {
    return failure.statusCode();
  } catch (const std::exception& failure) {
    return statusInText(failure.what());
  } catch (...) {
    return std::nullopt;
  }
}

std::string recoveryUnlockServiceFailureMessage(std::exception_ptr error) {
  const std::optional<int> status = recoveryUnlockFailureStatus(error);
  if (status == 401 || status == 403) return "Your session was not accepted. Sign in again, then retry unlocking.";
  if (status == 404 || status == 405 || status == 501) {
    return "This server does not support the required access-recovery service. Use a compatible server before "
           "retrying.";
  }
  return "The access-recovery service is unavailable right now. Check your connection and try again.";
}

access::RecoveryFailureCategory recoveryFailureCategory(const RecoveryUnlockAttempts& attempts) {
  using Category = access::RecoveryFailureCategory;
  if (!attempts.hasSyncFolder && !attempts.hasProvisioning) return Category::noSourceConfigured;
  if (attempts.serverMessage && attempts.folderMessage) return Category::multipleSourcesFailed;
  if (attempts.credentialRejected) return Category::unlockNotConfirmed;
  if (!attempts.hasProvisioning) return Category::filesystemSourceFailed;
  return Category::serverSourceFailed;
}

std::string recoveryUnlockFailureMessage(const RecoveryUnlockAttempts& attempts) {
  if (!attempts.hasProvisioning && !attempts.hasSyncFolder) {
    return "No access source available. Please check your internet connection or configure filesystem sync.";
  }
  if (attempts.serverMessage && attempts.folderMessage) {
    return "Access unlock failed from both server and filesystem. Server: " + *attempts.serverMessage +
           ". Filesystem: " + *attempts.folderMessage;
  }
  if (attempts.serverMessage) return *attempts.serverMessage;
  if (!attempts.folderMessage) return "Access could not be unlocked. Check the available access source and try again.";
  return *attempts.folderMessage;
}

}  // namespace qv::encryption_settings
