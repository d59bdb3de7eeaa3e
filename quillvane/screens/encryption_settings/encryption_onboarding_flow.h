// The work behind the access set-up wizard: makes sure a user master key and
// a Personal DEK exist, makes the Access Code wrap (held until the code is
// typed back) or the Access Password wrap, stores it, re-checks the session
// and hands over to the wrap uploader. It holds the wizard's state and tells
// its view of every change; validation problems become the step's error
// text, every failure of a completion attempt a set-up error notice. Loop
// thread only; the busy flag is the only guard.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/async/task.h"
#include "quillvane/screens/encryption_settings/encryption_settings_dialogs.h"
#include "quillvane/screens/encryption_settings/onboarding_wrap_uploader.h"
#include "quillvane/services/access/access_setup_session_revalidation.h"
#include "quillvane/services/keys/epoch_key_manager.h"
#include "quillvane/utils/app_logger.h"
#include "quillvane_crypto/records/key_wrap_record.h"
#include "quillvane_crypto/secret_text.h"

namespace qv::encryption_settings {

// "Set up Access", "Save Access Code" or "Create Access Password".
std::string encryptionOnboardingTitle(bool confirmStep, const std::string& method);

// The typed code, blanks around it removed, must equal the shown code
// exactly (case and dashes); only then is the wrap stored.
Task<bool> storeConfirmedAccessCodeWrap(const std::string& codeText, const std::string& typed,
                                        keys::EpochKeyManager& keyManager, const crypto::KeyWrapRecord& pendingWrap);

// Remembers the last Access Password and its wrap, so that a retry after a
// failed upload reuses the wrap instead of making a second one.
class RecoveryPasswordWrapRetry {
 public:
  using Create = std::function<Task<std::optional<crypto::KeyWrapRecord>>()>;
  using Store = std::function<Task<void>(crypto::KeyWrapRecord)>;

  Task<crypto::KeyWrapRecord> prepare(Create create, const std::string& umkKeyId, const std::string& password,
                                      Store store);
  void clear();

 private:
  std::optional<crypto::SecretText> password_;
  std::optional<crypto::KeyWrapRecord> wrap_;
};

// Only the revalidation failures a sign-in can repair.
bool accessSetupCanReconnect(const std::exception_ptr& failure);
std::string accessSetupReconnectText(access::AccessSetupSessionFailure failure);
std::string setupErrorNoticeFor(const std::exception_ptr& failure);

// What the session looks like, for the check across one frame.
struct OnboardingSessionSnapshot {
  bool signedIn = false;
  std::optional<std::string> attachedProfileId;
  std::int64_t generation = 0;
};

struct EncryptionOnboardingServices {
  std::shared_ptr<keys::EpochKeyManager> keyManager;
  std::shared_ptr<AppLogger> log;
  // The upload after a confirmed method (the OnboardingWrapUploader).
  std::function<Task<void>(OnboardingWrapUpload)> upload;
  // The local personal content key ids, newest first.
  std::function<Task<std::vector<std::string>>()> localPersonalContentKeyIds;
  // Hands the UMK to the Epoch store as the current one.
  std::function<Task<void>(crypto::SecretKey, std::string)> setUmk;
  // False when nothing needed repair; true after it re-attached the session
  // signed in. Raises AccessSetupSessionRevalidationException.
  std::function<Task<bool>()> revalidateSession;
  std::function<OnboardingSessionSnapshot()> session;
  std::function<Task<void>()> nextFrame;
  // Opens a new wizard (not awaited); false when no screen is live.
  std::function<bool(EncryptionOnboardingRequest request)> reopen;
  // Absent when the session has no desktop access pass.
  std::function<Task<void>()> synchronizeTeamAccess;
  // The secure random 32 bytes of a new code.
  std::function<crypto::SecretKey()> newSecret;
};

struct EncryptionOnboardingInputs {
  bool syncRequired = false;
  std::optional<std::string> notice;
  std::string initialMethod = "code";
};

class EncryptionOnboardingFlow {
 public:
  EncryptionOnboardingFlow(EncryptionOnboardingServices services, EncryptionOnboardingInputs inputs);
  ~EncryptionOnboardingFlow();

  const EncryptionOnboardingInputs& inputs() const { return inputs_; }
  bool confirmStep() const { return confirm_step_; }
  bool busy() const { return busy_; }
  const std::string& method() const { return method_; }
  const std::optional<std::string>& error() const { return error_; }
  const std::optional<std::string>& setupErrorNotice() const { return setup_error_notice_; }
  const std::optional<std::string>& codeText() const { return code_text_; }
  bool codeAcknowledged() const { return code_acknowledged_; }
  bool passwordAcknowledged() const { return password_acknowledged_; }
  bool passwordHidden() const { return password_hidden_; }
  bool confirmationHidden() const { return confirmation_hidden_; }
  const std::optional<crypto::KeyWrapRecord>& pendingWrap() const { return pending_wrap_; }
  const std::optional<std::string>& pendingPersonalDekId() const { return pending_dek_id_; }
  const std::optional<std::string>& setupRequestId() const { return setup_request_id_; }
  std::string title() const { return encryptionOnboardingTitle(confirm_step_, method_); }

  void setOnChange(std::function<void()> onChange) { on_change_ = std::move(onChange); }

  // Reactions of the steps.
  void chooseMethod(const std::string& method);
  void acknowledgeCode(bool acknowledged);
  void acknowledgePassword(bool acknowledged);
  void passwordChanged();
  void togglePasswordHidden();
  void toggleConfirmationHidden();
  void recordCancelled() const;

  // "Continue". `stillShown` tells whether the wizard is still up.
  Task<void> generateKeys(std::function<bool()> stillShown);

  struct Completion {
    bool completed = false;
    // The wrong-code error: the view scrolls the code step to its end.
    bool codeMismatch = false;
    // Set when the reconnect dialog is to be offered.
    std::optional<access::AccessSetupSessionFailure> reconnect;
  };
  // "Complete Setup", with the texts as typed.
  Task<Completion> complete(std::string typedCode, std::string password, std::string confirmation,
                            std::function<bool()> stillShown);

 private:
  Task<void> runGeneration(const std::function<bool()>& stillShown);
  Task<Completion> runCompletion(const std::string& typedCode, const std::string& password,
                                 const std::string& confirmation, const std::function<bool()>& stillShown);
  Task<Completion> completeWithCode(const std::string& typedCode, const std::function<bool()>& stillShown);
  Task<Completion> completeWithPassword(const std::string& password, const std::string& confirmation,
                                        const std::function<bool()>& stillShown);
  Task<bool> sessionRecoveryTookOver();
  Task<void> uploadAndFinish(const char* completeLine);
  void trace(const std::string& message) const;
  void changed();

  EncryptionOnboardingServices services_;
  EncryptionOnboardingInputs inputs_;
  bool confirm_step_ = false;
  bool busy_ = false;
  std::string method_;
  std::optional<std::string> error_;
  std::optional<std::string> setup_error_notice_;
  std::optional<std::string> code_text_;
  bool code_acknowledged_ = false;
  std::optional<crypto::KeyWrapRecord> pending_wrap_;
  std::optional<std::string> pending_dek_id_;
  std::optional<std::string> setup_request_id_;
  bool password_acknowledged_ = false;
  bool password_hidden_ = true;
  bool confirmation_hidden_ = true;
  RecoveryPasswordWrapRetry password_retry_;
  std::function<void()> on_change_;
};

}  // namespace qv::encryption_settings
