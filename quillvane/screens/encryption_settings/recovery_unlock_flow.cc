#include "quillvane/screens/encryption_settings/recovery_unlock_flow.h"

#include <glib.h>

#include <utility>

#include "quillvane/screens/encryption_settings/recovery_secret.h"
#include "quillvane/services/access/personal_access_setup_staging_coordinator.h"
#include "quillvane/services/keys/epoch_key_manager.h"
#include "quillvane/services/keys/provisioning/epoch_key_provisioning_service.h"
#include "quillvane/synchronization/filesystem/filesystem_key_store.h"
#include "quillvane_crypto/base32.h"
#include "quillvane_crypto/records/enums.h"

namespace qv::encryption_settings {

namespace {

using access::RecoveryStageMarker;
using access::RecoveryWrapFetchPhase;
using access::RecoveryWrapSource;

constexpr char kTag[] = "[Recovery Unlock] ";
constexpr char kInvalidOnServer[] =
    "Failed to unlock access. Invalid access code or password, or no access methods found on server.";
constexpr char kInvalidInFolder[] = "Failed to unlock access. Invalid access code or password.";
constexpr char kFolderCheckFailed[] = "Filesystem access check failed.";
constexpr char kNoFolderMethods[] =
    "No access methods found in filesystem sync. Please ensure access was set up on another device.";
constexpr char kGenericFailure[] =
    "Access could not be unlocked. Your access code or password was not changed. Check the available access source "
    "and try again.";

// The text without the whitespace (any Unicode blank) around it.
std::string trimmed(const std::string& text) {
  const char* begin = text.data();
  const char* end = text.data() + text.size();
  while (begin < end) {
    const gunichar c = g_utf8_get_char_validated(begin, end - begin);
    if (c == static_cast<gunichar>(-1) || c == static_cast<gunichar>(-2) || !g_unichar_isspace(c)) break;
    begin = g_utf8_next_char(begin);
  }
  while (end > begin) {
    const char* last = g_utf8_find_prev_char(begin, end);
    if (last == nullptr) break;
    const gunichar c = g_utf8_get_char_validated(last, end - last);
    if (c == static_cast<gunichar>(-1) || c == static_cast<gunichar>(-2) || !g_unichar_isspace(c)) break;
    end = last;
  }
  return std::string(begin, end);
}

bool isUsableMethod(const crypto::KeyWrapRecord& wrap) {
  return wrap.wrapType == "recovery" || wrap.wrapType == "recovery_password";
}

// Each password candidate in turn, or one pass without a password.
std::vector<std::optional<crypto::SecretText>> passwordTries(const std::vector<crypto::SecretText>& passwords) {
  std::vector<std::optional<crypto::SecretText>> tries;
  for (const crypto::SecretText& password : passwords) tries.emplace_back(password);
  if (tries.empty()) tries.emplace_back(std::nullopt);
  return tries;
}

}  // namespace

std::function<std::vector<crypto::KeyWrapRecord>(const std::string&)> folderWrapsOf(
    std::shared_ptr<FilesystemKeyStore> store) {
  return [store](const std::string& root) { return store->loadUmkWraps(root); };
}

void bindProvisioning(RecoveryUnlockServices& services,
                      std::shared_ptr<keys::EpochKeyProvisioningService> provisioning) {
  if (!provisioning) return;
  services.refreshUmk = [provisioning](RecoveryUnlockServices::Password password,
                                       RecoveryUnlockServices::Secret secret) {
    return provisioning->refreshUmk(std::move(password), std::move(secret));
  };
  services.unlockCurrentAccount = [provisioning](RecoveryUnlockServices::Password password,
                                                 RecoveryUnlockServices::Secret secret) {
    return provisioning->unlockCurrentAccountUmk(std::move(password), std::move(secret));
  };
}

void bindSetupStaging(RecoveryUnlockServices& services, std::shared_ptr<PersonalAccessSetupStagingCoordinator> staging) {
  if (!staging) return;
  std::shared_ptr<keys::EpochKeyManager> keys = services.keyManager;
  services.unlockStagedSetup = [staging, keys](access::PersonalAccessSetupStagingReceipt receipt,
                                               RecoveryUnlockServices::Password password,
                                               RecoveryUnlockServices::Secret secret) {
    return staging->unlock(std::move(receipt), *keys, std::move(password), std::move(secret));
  };
}

std::optional<crypto::SecretKey> decodeTypedAccessCode(std::string_view trimmedInput, AppLogger& log) {
  try {
    const std::optional<crypto::Base32Decoded> decoded =
        crypto::decodeBase32Unpadded(normalizeAccessCode(trimmedInput));
    if (!decoded) return std::nullopt;
    if (decoded->bytes.size() != kAccessCodeSecretBytes) {
      log.trace("Recovery code decoded to " + std::to_string(decoded->bytes.size()) + " bytes, expected 32");
      return std::nullopt;
    }
    return crypto::SecretKey(decoded->bytes);
  } catch (...) {
    log.trace("Failed to decode recovery code");
    return std::nullopt;
  }
}

RecoveryUnlockFlow::RecoveryUnlockFlow(RecoveryUnlockServices services, RecoveryUnlockInputs inputs)
    : services_(std::move(services)), inputs_(std::move(inputs)), telemetry_(services_.log) {}

void RecoveryUnlockFlow::toggleObscured() {
  obscured_ = !obscured_;
  changed();
}

void RecoveryUnlockFlow::recordCancelled() const { telemetry_.marker(RecoveryStageMarker::dialogCancelled); }

void RecoveryUnlockFlow::changed() {
  if (on_change_) on_change_();
}

void RecoveryUnlockFlow::trace(const std::string& message) const { services_.log->trace(kTag + message); }

bool RecoveryUnlockFlow::hasSyncFolder() const {
  return inputs_.syncFolderPath.has_value() && !inputs_.syncFolderPath->empty();
}

Task<bool> RecoveryUnlockFlow::unlock(std::string typed, std::function<bool()> stillShown) {
  if (unlocking_) co_return false;
  unlocking_ = true;
  error_message_.reset();
  changed();
  std::string failure;
  try {
    Task<bool> running = runUnlock(std::move(typed), stillShown);
    const bool done = co_await std::move(running);
    if (done) co_return true;
  } catch (const RecoveryUnlockFailure& error) {
    failure = error.what();
  } catch (...) {
    failure = kGenericFailure;
  }
  if (!failure.empty()) {
    access::RecoveryStageTelemetry(services_.log).marker(RecoveryStageMarker::dialogFailed);
    trace("Unlock failed");
  }
  if (!stillShown()) co_return false;
  if (!failure.empty()) error_message_ = failure;
  unlocking_ = false;
  changed();
  co_return false;
}

Task<bool> RecoveryUnlockFlow::runUnlock(std::string typed, std::function<bool()> stillShown) {
  const std::string input = trimmed(typed);
  telemetry_.marker(input.empty() ? RecoveryStageMarker::submissionEmpty : RecoveryStageMarker::submissionNonempty);
  if (input.empty()) {
    if (stillShown()) {
      error_message_ = "Please enter your access code or password.";
      unlocking_ = false;
      changed();
    }
    co_return false;
  }
  trace("Starting unlock process");
  const bool looksLikeCode = looksLikeAccessCode(input);
  services_.log->trace(std::string("[RECOVERY_STAGE] event=inputKind kind=") + (looksLikeCode ? "code" : "password"));
  const Credentials credentials = credentialsFor(typed, input);

  ServerAttempt server;
  co_await tryServer(credentials, server);
  Task<FolderAttempt> folding = tryFolder(credentials, server.unlocked);
  const FolderAttempt folder = co_await std::move(folding);

  RecoveryUnlockAttempts attempts;
  attempts.hasProvisioning = services_.hasProvisioning();
  attempts.hasSyncFolder = hasSyncFolder();
  attempts.serverMessage = server.message;
  attempts.folderMessage = folder.message;
  attempts.credentialRejected = server.credentialRejected || folder.credentialRejected;
  if (!folder.unlocked) {
    telemetry_.keyUnlockFailed(recoveryFailureCategory(attempts));
    throw RecoveryUnlockFailure(recoveryUnlockFailureMessage(attempts));
  }
  telemetry_.marker(RecoveryStageMarker::keyUnlockSucceeded);
  trace("UMK unlock complete");

  std::optional<crypto::SecretText> password = server.unlocked ? server.openedWith : folder.openedWith;
  co_await runFollowUps(credentials, std::move(password));
  if (!stillShown()) co_return false;
  co_await finishWhileShown(stillShown);
  if (!stillShown()) co_return false;
  telemetry_.marker(RecoveryStageMarker::dialogSucceeded);
  co_return true;
}

RecoveryUnlockFlow::Credentials RecoveryUnlockFlow::credentialsFor(const std::string& typed,
                                                                   const std::string& input) const {
  Credentials credentials;
  bool passwordNeeded = true;
  if (looksLikeAccessCode(input)) {
    credentials.secret = decodeTypedAccessCode(input, *services_.log);
    if (credentials.secret) {
      trace("Successfully decoded recovery code (32 bytes)");
      passwordNeeded = inputs_.currentAccountVerification;
    } else {
      trace("Failed to decode as recovery code, treating as password");
    }
  }
  if (passwordNeeded) {
    // Set-up wraps a password as typed, adding a method wraps it trimmed:
    // either must open.
    credentials.passwords.emplace_back(typed);
    if (input != typed) credentials.passwords.emplace_back(input);
  }
  return credentials;
}

Task<void> RecoveryUnlockFlow::tryServer(const Credentials& credentials, ServerAttempt& attempt) const {
  if (!services_.hasProvisioning()) {
    telemetry_.wrapFetch(RecoveryWrapSource::server, RecoveryWrapFetchPhase::unavailable, 0, 0);
    co_return;
  }
  trace("Fetching wraps from server");
  std::exception_ptr failure;
  try {
    if (inputs_.currentAccountVerification) {
      co_await tryCurrentAccount(credentials, attempt);
    } else {
      co_await tryServerWraps(credentials, attempt);
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    attempt.message = recoveryUnlockServiceFailureMessage(failure);
    trace("Server unlock error");
  }
}

Task<void> RecoveryUnlockFlow::tryCurrentAccount(const Credentials& credentials, ServerAttempt& attempt) const {
  const std::vector<std::optional<crypto::SecretText>> tries = passwordTries(credentials.passwords);
  crypto::CurrentAccountUnlock outcome = crypto::CurrentAccountUnlock::credentialsRejected;
  for (const std::optional<crypto::SecretText>& password : tries) {
    if (!services_.unlockCurrentAccount) throw std::runtime_error("Current-account unlock is unavailable");
    Task<crypto::CurrentAccountUnlock> unlocking = services_.unlockCurrentAccount(password, credentials.secret);
    outcome = co_await std::move(unlocking);
    if (outcome == crypto::CurrentAccountUnlock::unlocked) attempt.openedWith = password;
    if (outcome != crypto::CurrentAccountUnlock::credentialsRejected) break;
  }
  switch (outcome) {
    case crypto::CurrentAccountUnlock::unlocked:
      attempt.unlocked = true;
      break;
    case crypto::CurrentAccountUnlock::noSupportedMethod:
      attempt.message =
          "No supported access code or password is available for the current account key. Check Data access for "
          "your saved access methods.";
      break;
    case crypto::CurrentAccountUnlock::credentialsRejected:
      attempt.message = "That code or password could not verify the current account key. Use your existing access "
                        "method.";
      attempt.credentialRejected = true;
      break;
    case crypto::CurrentAccountUnlock::accountKeyUnverified:
      attempt.message =
          "The access method could not be matched to the current account keys. Check Data access and try again.";
      attempt.credentialRejected = true;
      break;
  }
}

Task<void> RecoveryUnlockFlow::tryServerWraps(const Credentials& credentials, ServerAttempt& attempt) const {
  const std::vector<std::optional<crypto::SecretText>> tries = passwordTries(credentials.passwords);
  if (inputs_.setupStagingReceipt) {
    telemetry_.wrapFetch(RecoveryWrapSource::stagedSetup, RecoveryWrapFetchPhase::available, 1, 1);
  }
  bool unlocked = false;
  for (std::size_t i = 0; i < tries.size() && !unlocked; ++i) {
    if (!inputs_.setupStagingReceipt) {
      Task<void> refreshing = services_.refreshUmk(tries[i], credentials.secret);
      co_await std::move(refreshing);
    } else {
      if (!services_.unlockStagedSetup) throw std::runtime_error("Personal setup staging is unavailable");
      // A staged set-up refuses a credential it was not made with.
      std::exception_ptr refused;
      try {
        Task<void> opening = services_.unlockStagedSetup(*inputs_.setupStagingReceipt, tries[i], credentials.secret);
        co_await std::move(opening);
      } catch (...) {
        refused = std::current_exception();
      }
      if (refused && i + 1 == tries.size()) std::rethrow_exception(refused);
    }
    unlocked = co_await services_.keyManager->hasUnlockedUmk();
    if (unlocked) attempt.openedWith = tries[i];
  }
  if (unlocked) {
    attempt.unlocked = true;
    trace("Successfully unlocked via server");
  } else {
    attempt.message = kInvalidOnServer;
    attempt.credentialRejected = true;
    trace("Server unlock failed");
  }
}

Task<RecoveryUnlockFlow::FolderAttempt> RecoveryUnlockFlow::tryFolder(const Credentials& credentials,
                                                                      bool serverUnlocked) const {
  FolderAttempt attempt;
  if (serverUnlocked || !hasSyncFolder()) {
    attempt.unlocked = serverUnlocked;
    co_return attempt;
  }
  telemetry_.wrapFetch(RecoveryWrapSource::filesystem, RecoveryWrapFetchPhase::started);
  trace("Fetching wraps from filesystem sync");
  std::vector<crypto::KeyWrapRecord> wraps;
  try {
    wraps = services_.loadFolderWraps(*inputs_.syncFolderPath);
  } catch (...) {
    telemetry_.wrapFetch(RecoveryWrapSource::filesystem, RecoveryWrapFetchPhase::failed);
    trace("Filesystem source fetch failed");
    attempt.message = kFolderCheckFailed;
    co_return attempt;
  }
  std::int64_t usable = 0;
  for (const crypto::KeyWrapRecord& wrap : wraps) usable += isUsableMethod(wrap) ? 1 : 0;
  telemetry_.wrapFetch(RecoveryWrapSource::filesystem,
                       usable > 0 ? RecoveryWrapFetchPhase::available : RecoveryWrapFetchPhase::unavailable,
                       static_cast<std::int64_t>(wraps.size()), usable);
  if (wraps.empty()) {
    trace("Filesystem source unavailable");
    attempt.message = kNoFolderMethods;
    co_return attempt;
  }
  bool unlocked = false;
  bool failed = false;
  try {
    for (const std::optional<crypto::SecretText>& password : passwordTries(credentials.passwords)) {
      co_await services_.keyManager->importUmkWraps(wraps, password, credentials.secret);
      unlocked = co_await services_.keyManager->hasUnlockedUmk();
      if (unlocked) {
        attempt.openedWith = password;
        break;
      }
    }
  } catch (...) {
    failed = true;
  }
  if (failed) {
    trace("Filesystem unlock error");
    attempt.message = kFolderCheckFailed;
  } else if (unlocked) {
    trace("Successfully unlocked via filesystem");
    attempt.unlocked = true;
  } else {
    trace("Filesystem unlock failed");
    attempt.message = kInvalidInFolder;
    attempt.credentialRejected = true;
  }
  co_return attempt;
}

Task<void> RecoveryUnlockFlow::runFollowUps(const Credentials& credentials,
                                            std::optional<crypto::SecretText> password) const {
  if (inputs_.setupStagingReceipt) {
    telemetry_.marker(RecoveryStageMarker::reconciliationSkippedBySetupReceipt);
    telemetry_.marker(RecoveryStageMarker::teamAccessSkippedBySetupReceipt);
    co_return;
  }
  if (services_.resumeReconciliation) {
    telemetry_.marker(RecoveryStageMarker::reconciliationStarted);
    std::exception_ptr failure;
    try {
      Task<void> resuming = services_.resumeReconciliation();
      co_await std::move(resuming);
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) {
      telemetry_.marker(RecoveryStageMarker::reconciliationFailed);
      std::rethrow_exception(failure);
    }
    telemetry_.marker(RecoveryStageMarker::reconciliationReturned);
  } else {
    telemetry_.marker(RecoveryStageMarker::reconciliationSkipped);
  }

  telemetry_.marker(RecoveryStageMarker::teamAccessStarted);
  bool threw = false;
  try {
    if (!services_.synchronizeTeamAccess) throw std::runtime_error("Team access synchronisation is unavailable");
    Task<TeamAccessCounts> syncing = services_.synchronizeTeamAccess(credentials.secret, password);
    const TeamAccessCounts counts = co_await std::move(syncing);
    telemetry_.teamAccessReturned(counts.failed, counts.pending, counts.ready, counts.workspaces);
  } catch (...) {
    threw = true;
  }
  if (threw) {
    telemetry_.marker(RecoveryStageMarker::teamAccessThrew);
    trace("Team access sync skipped");
  }
}

Task<void> RecoveryUnlockFlow::finishWhileShown(const std::function<bool()>& stillShown) const {
  if (services_.startProjectKeyBackfill) {
    telemetry_.marker(RecoveryStageMarker::projectBackfillStarted);
    services_.startProjectKeyBackfill();
  } else {
    telemetry_.marker(RecoveryStageMarker::projectBackfillUnavailable);
    trace("Project key backfill skipped");
  }
  if (!inputs_.currentAccountVerification && stillShown()) {
    co_await services_.keyManager->markPersonalAccessSetupCompleted();
  }
}

}  // namespace qv::encryption_settings
