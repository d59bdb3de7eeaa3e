#include "quillvane/screens/encryption_settings/encryption_onboarding_flow.h"

#include <utility>

#include "base/ids/uuid.h"
#include "quillvane/screens/encryption_settings/recovery_secret.h"
#include "quillvane/screens/encryption_settings/umk_resolution.h"
#include "quillvane/services/access/personal_access_setup_staging_contract.h"
#include "quillvane/services/api/api_exceptions.h"
#include "quillvane/services/authority/personal_source_authority_enrollment_coordinator.h"
#include "quillvane_crypto/errors.h"

namespace qv::encryption_settings {

namespace {

using access::AccessSetupSessionFailure;
using access::AccessSetupSessionRevalidationException;

constexpr char kRecoveryPasswordType[] = "recovery_password";
constexpr char kPasswordAcknowledgementError[] = "Please confirm that you have saved the password.";
constexpr char kCouldNotConfirmConnection[] =
    "We couldn\u2019t confirm your account connection. Check your connection and try again. If this continues, sign "
    "in again.";

std::string trimmed(const std::string& text) {
  const char* blanks = " \t\n\r\f\v";
  const std::size_t first = text.find_first_not_of(blanks);
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

std::optional<AccessSetupSessionFailure> sessionFailureOf(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const AccessSetupSessionRevalidationException& error) {
    return error.failure();
  } catch (...) {
    return std::nullopt;
  }
}

bool isConnectionUnavailable(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const authority::PersonalAccessSetupConnectionUnavailable&) {
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace

std::string encryptionOnboardingTitle(bool confirmStep, const std::string& method) {
  if (!confirmStep) return "Set up Access";
  return method == "code" ? "Save Access Code" : "Create Access Password";
}

Task<bool> storeConfirmedAccessCodeWrap(const std::string& codeText, const std::string& typed,
                                        keys::EpochKeyManager& keyManager, const crypto::KeyWrapRecord& pendingWrap) {
  if (trimmed(typed) != codeText) co_return false;
  co_await keyManager.storeRecoveryWrap(pendingWrap);
  co_return true;
}

Task<crypto::KeyWrapRecord> RecoveryPasswordWrapRetry::prepare(Create create, const std::string& umkKeyId,
                                                               const std::string& password, Store store) {
  if (password_ && wrap_ && *password_ == crypto::SecretText(password) && wrap_->keyId == umkKeyId &&
      wrap_->wrapType == kRecoveryPasswordType) {
    co_return *wrap_;
  }
  const std::optional<crypto::KeyWrapRecord> made = co_await create();
  if (!made) throw crypto::StateError("Failed to add local access password.");
  co_await store(*made);
  password_ = crypto::SecretText(password);
  wrap_ = made;
  co_return *made;
}

void RecoveryPasswordWrapRetry::clear() {
  password_.reset();
  wrap_.reset();
}

bool accessSetupCanReconnect(const std::exception_ptr& failure) {
  const std::optional<AccessSetupSessionFailure> session = sessionFailureOf(failure);
  if (!session) return false;
  switch (*session) {
    case AccessSetupSessionFailure::missingToken:
    case AccessSetupSessionFailure::invalidToken:
    case AccessSetupSessionFailure::unboundLocalProfile:
    case AccessSetupSessionFailure::principalUnmapped:
    case AccessSetupSessionFailure::currentProfileOwnedByAnotherAccount:
    case AccessSetupSessionFailure::mappedToOtherProfile:
      return true;
    default:
      return false;
  }
}

std::string accessSetupReconnectText(AccessSetupSessionFailure failure) {
  switch (failure) {
    case AccessSetupSessionFailure::currentProfileOwnedByAnotherAccount:
      return "This local profile is assigned to another account. Its records and Access keys will stay on this "
             "device. Go to Sign in to connect the account you intend to use.";
    case AccessSetupSessionFailure::mappedToOtherProfile:
      return "The saved sign-in is connected to a different local profile. The records and Access keys here will "
             "stay on this device. Go to Sign in to connect the account you intend to use.";
    case AccessSetupSessionFailure::unboundLocalProfile:
    case AccessSetupSessionFailure::principalUnmapped:
      return "We could not verify which account owns this local profile. Its records and Access keys will stay on "
             "this device. Go to Sign in to connect your account and resolve any local-data choice.";
    default:
      return "The saved sign-in could not be verified. Your local records and Access keys will stay on this device. "
             "Go to Sign in to connect your account again.";
  }
}

std::string setupErrorNoticeFor(const std::exception_ptr& failure) {
  if (const std::optional<AccessSetupSessionFailure> session = sessionFailureOf(failure)) {
    switch (*session) {
      case AccessSetupSessionFailure::missingToken:
      case AccessSetupSessionFailure::invalidToken:
        return "Your saved sign-in could not be verified. Sign in again before finishing Access setup.";
      case AccessSetupSessionFailure::unboundLocalProfile:
      case AccessSetupSessionFailure::principalUnmapped:
      case AccessSetupSessionFailure::mappedToOtherProfile:
        return "This local profile isn\u2019t connected to the signed-in account. Sign in again to connect it before "
               "finishing Access setup.";
      case AccessSetupSessionFailure::currentProfileOwnedByAnotherAccount:
        return "This local profile belongs to another account. Its data is still saved here. Sign in to the intended "
               "account before finishing Access setup.";
      case AccessSetupSessionFailure::refreshUnavailable:
        return kCouldNotConfirmConnection;
      case AccessSetupSessionFailure::refreshedBindingMismatch:
        return "The account connection changed. Sign in again before finishing Access setup.";
      case AccessSetupSessionFailure::sessionChanged:
        return "Your account session changed. Reopen Access setup to continue.";
    }
  }
  if (isConnectionUnavailable(failure)) return kCouldNotConfirmConnection;
  return "Access setup could not be completed. Try Complete setup again.";
}

// --- The flow

EncryptionOnboardingFlow::EncryptionOnboardingFlow(EncryptionOnboardingServices services,
                                                   EncryptionOnboardingInputs inputs)
    : services_(std::move(services)), inputs_(std::move(inputs)), method_(inputs_.initialMethod) {}

EncryptionOnboardingFlow::~EncryptionOnboardingFlow() { password_retry_.clear(); }

void EncryptionOnboardingFlow::trace(const std::string& message) const {
  if (services_.log) services_.log->trace(message);
}

void EncryptionOnboardingFlow::changed() {
  if (on_change_) on_change_();
}

void EncryptionOnboardingFlow::chooseMethod(const std::string& method) {
  method_ = method;
  changed();
}

void EncryptionOnboardingFlow::acknowledgeCode(bool acknowledged) {
  code_acknowledged_ = acknowledged;
  if (!acknowledged) error_.reset();
  changed();
}

void EncryptionOnboardingFlow::acknowledgePassword(bool acknowledged) {
  password_acknowledged_ = acknowledged;
  if (error_ == kPasswordAcknowledgementError) error_.reset();
  changed();
}

void EncryptionOnboardingFlow::passwordChanged() {
  password_acknowledged_ = false;
  error_.reset();
  setup_error_notice_.reset();
  changed();
}

void EncryptionOnboardingFlow::togglePasswordHidden() {
  password_hidden_ = !password_hidden_;
  changed();
}

void EncryptionOnboardingFlow::toggleConfirmationHidden() {
  confirmation_hidden_ = !confirmation_hidden_;
  changed();
}

void EncryptionOnboardingFlow::recordCancelled() const {
  if (confirm_step_) trace("[Encryption Onboarding] Setup cancelled before completion");
}

// --- Key generation

Task<void> EncryptionOnboardingFlow::generateKeys(std::function<bool()> stillShown) {
  if (busy_) co_return;
  busy_ = true;
  error_.reset();
  changed();
  std::exception_ptr failure;
  try {
    co_await runGeneration(stillShown);
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) co_return;
  trace("[Encryption Onboarding] Key generation failed: " + describeFailure(failure));
  if (!stillShown()) co_return;
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& error) {
    error_ = error.what();
  } catch (...) {
    error_ = "Key generation failed.";
  }
  busy_ = false;
  changed();
}

Task<void> EncryptionOnboardingFlow::runGeneration(const std::function<bool()>& stillShown) {
  keys::EpochKeyManager& keys = *services_.keyManager;
  const bool completedBefore = co_await keys.hasCompletedPersonalAccessSetup();
  if (!completedBefore) co_await keys.markPersonalAccessSetupStarted();
  trace("[Encryption Onboarding] Starting key generation with method: " + method_);
  const std::vector<std::string> before = co_await services_.localPersonalContentKeyIds();
  if (!before.empty()) {
    setup_request_id_.reset();
    const std::vector<crypto::DekWrapRecord> wraps = co_await keys.getStoredPersonalDekWraps(before.front());
    if (!wraps.empty()) {
      const auto& metadata = wraps.front().metadata;
      auto entry = metadata.find("setup_request_id");
      if (entry != metadata.end() && entry->is_string()) setup_request_id_ = entry->get<std::string>();
    }
  }
  const std::optional<std::string> userId = co_await keys.getCurrentUserId();
  if (!setup_request_id_) setup_request_id_ = generateUuidV4();
  keys::EnsureUmkOptions options;
  options.deferDekUpload = true;
  if (userId && !userId->empty()) {
    options.personalDekWrapId = access::personalAccessSetupDekWrapId(*userId, *setup_request_id_);
    options.personalSetupRequestId = setup_request_id_;
  }
  const keys::ResolvedKey umk = co_await keys.ensureUmk(options);
  const std::vector<std::string> after = co_await services_.localPersonalContentKeyIds();
  if (!after.empty()) {
    pending_dek_id_ = after.front();
    trace("[Encryption Onboarding] Personal DEK will be uploaded after confirmation: " + after.front());
  }
  if (method_ != "code") {
    trace("[Encryption Onboarding] Proceeding to recovery password creation");
    co_await services_.setUmk(umk.key, umk.keyId);
    if (!stillShown()) co_return;
    busy_ = false;
    confirm_step_ = true;
    changed();
    co_return;
  }
  trace("[Encryption Onboarding] Generating recovery code (32 random bytes)");
  std::optional<std::string> display;
  {
    const crypto::SecretKey secret = services_.newSecret ? services_.newSecret() : generateRecoverySecret();
    crypto::KeyWrapRecord wrap = co_await keys.createRecoveryWrapForUmk(umk.key, umk.keyId, secret);
    if (wrap.wrapId.empty()) throw crypto::StateError("Failed to add local access method.");
    pending_wrap_ = std::move(wrap);
    trace("[Encryption Onboarding] Recovery wrap held until code confirmation");
    display = formatAccessCode(secret);
    trace("[Encryption Onboarding] Recovery code formatted for display");
  }
  co_await services_.setUmk(umk.key, umk.keyId);
  trace("[Encryption Onboarding] Key generation complete, proceeding to recovery code confirmation");
  if (!stillShown()) co_return;
  code_text_ = std::move(display);
  busy_ = false;
  confirm_step_ = true;
  changed();
}

// --- Completion

Task<EncryptionOnboardingFlow::Completion> EncryptionOnboardingFlow::complete(std::string typedCode,
                                                                              std::string password,
                                                                              std::string confirmation,
                                                                              std::function<bool()> stillShown) {
  Completion outcome;
  if (busy_) co_return outcome;
  busy_ = true;
  error_.reset();
  setup_error_notice_.reset();
  changed();
  std::exception_ptr failure;
  try {
    outcome = co_await runCompletion(typedCode, password, confirmation, stillShown);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    if (services_.log) services_.log->warning("[ACCESS SETUP SESSION] setup failed stage=completion");
    if (!stillShown()) co_return outcome;
    setup_error_notice_ = setupErrorNoticeFor(failure);
    if (accessSetupCanReconnect(failure)) outcome.reconnect = sessionFailureOf(failure);
  }
  if (stillShown()) {
    busy_ = false;
    changed();
  }
  co_return outcome;
}

Task<EncryptionOnboardingFlow::Completion> EncryptionOnboardingFlow::runCompletion(
    const std::string& typedCode, const std::string& password, const std::string& confirmation,
    const std::function<bool()>& stillShown) {
  if (method_ == "code") co_return co_await completeWithCode(typedCode, stillShown);
  co_return co_await completeWithPassword(password, confirmation, stillShown);
}

Task<EncryptionOnboardingFlow::Completion> EncryptionOnboardingFlow::completeWithCode(
    const std::string& typedCode, const std::function<bool()>& stillShown) {
  Completion outcome;
  if (!code_acknowledged_) {
    error_ = "Please confirm that you have saved your access code.";
    co_return outcome;
  }
  if (!pending_wrap_ || !code_text_) throw crypto::StateError("Access code setup is unavailable. Restart setup.");
  const bool stored = co_await storeConfirmedAccessCodeWrap(*code_text_, typedCode, *services_.keyManager, *pending_wrap_);
  if (!stored) {
    error_ = "Access code does not match. Please type it exactly as shown.";
    outcome.codeMismatch = true;
    co_return outcome;
  }
  const bool tookOver = co_await sessionRecoveryTookOver();
  if (tookOver) co_return outcome;
  trace("[Encryption Onboarding] Recovery code confirmed, uploading wraps");
  co_await uploadAndFinish("[Encryption Onboarding] Setup complete");
  outcome.completed = stillShown();
  co_return outcome;
}

Task<EncryptionOnboardingFlow::Completion> EncryptionOnboardingFlow::completeWithPassword(
    const std::string& password, const std::string& confirmation, const std::function<bool()>& stillShown) {
  Completion outcome;
  if (password.empty()) {
    error_ = "Please enter an access password.";
    co_return outcome;
  }
  const PasswordStrength strength = evaluatePasswordStrength(password);
  if (!strength.meetsMinimum) {
    error_ = "Password does not meet minimum requirements. " + strength.message;
    co_return outcome;
  }
  if (password != confirmation) {
    error_ = "Passwords do not match.";
    co_return outcome;
  }
  if (!password_acknowledged_) {
    error_ = kPasswordAcknowledgementError;
    co_return outcome;
  }
  const bool tookOver = co_await sessionRecoveryTookOver();
  if (tookOver) co_return outcome;
  trace("[Encryption Onboarding] Creating recovery password wrap");
  std::shared_ptr<keys::EpochKeyManager> keys = services_.keyManager;
  const std::optional<keys::ResolvedKey> umk = co_await resolveCurrentUmk(*keys);
  if (!umk) throw crypto::StateError("Access setup not found. Please restart setup.");
  RecoveryPasswordWrapRetry::Create create = [keys, umk, password]() -> Task<std::optional<crypto::KeyWrapRecord>> {
    crypto::KeyWrapRecord made = co_await keys->createRecoveryPasswordWrapForUmk(umk->key, umk->keyId, password);
    if (made.wrapId.empty()) co_return std::nullopt;
    co_return made;
  };
  RecoveryPasswordWrapRetry::Store store = [keys](crypto::KeyWrapRecord wrap) -> Task<void> {
    co_await keys->storeRecoveryWrap(std::move(wrap));
  };
  pending_wrap_ = co_await password_retry_.prepare(create, umk->keyId, password, store);
  trace("[Encryption Onboarding] Recovery password confirmed via re-entry, uploading wraps");
  co_await uploadAndFinish("[Encryption Onboarding] Recovery password setup complete");
  outcome.completed = stillShown();
  co_return outcome;
}

Task<void> EncryptionOnboardingFlow::uploadAndFinish(const char* completeLine) {
  OnboardingWrapUpload what;
  what.personalDekId = pending_dek_id_;
  what.accessMethodWrap = pending_wrap_;
  co_await services_.upload(std::move(what));
  co_await services_.keyManager->markPersonalAccessSetupCompleted();
  if (services_.synchronizeTeamAccess) co_await services_.synchronizeTeamAccess();
  trace(completeLine);
}

Task<bool> EncryptionOnboardingFlow::sessionRecoveryTookOver() {
  const OnboardingSessionSnapshot before = services_.session();
  const bool reattached = co_await services_.revalidateSession();
  if (!reattached) co_return false;
  const std::int64_t generation = services_.session().generation;
  co_await services_.nextFrame();
  const OnboardingSessionSnapshot now = services_.session();
  if (!now.signedIn || now.attachedProfileId != before.attachedProfileId || now.generation != generation) {
    if (services_.log) services_.log->warning("[ACCESS SETUP SESSION] retry paused stage=session_changed");
    co_return true;
  }
  EncryptionOnboardingRequest request;
  request.requiredForSync = inputs_.syncRequired;
  request.initialMethod = method_ == "code" ? AccessMethodKind::code : AccessMethodKind::password;
  const std::string notice = method_ == "code"
                                 ? "Account connection restored. Continue Access Code setup to finish."
                                 : "Account connection restored. Re-enter your Access Password to finish setup.";
  request.notice = notice;
  if (!services_.reopen || !services_.reopen(request)) {
    if (services_.log) services_.log->warning("[ACCESS SETUP SESSION] retry paused stage=navigator_unavailable");
    co_return true;
  }
  if (services_.log) services_.log->info("[ACCESS SETUP SESSION] setup reopened after reattach");
  co_return true;
}

}  // namespace qv::encryption_settings
