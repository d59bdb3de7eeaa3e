// The data access screens' side of EncryptionSettingsDialogs: what the sync
// screens open of them, each built here from the session's services. The
// data access screen itself is not built yet and answers as the stand-in.
#pragma once

#include <memory>

#include "quillvane/screens/encryption_settings/encryption_onboarding_flow.h"
#include "quillvane/screens/encryption_settings/encryption_settings_dialogs.h"
#include "quillvane/screens/encryption_settings/recovery_unlock_flow.h"

namespace qv::encryption_settings {

// The unlock dialog's services from the session's container. The Personal
// access reconciliation and the Team Access synchronisation are left unset
// until the session provides them; the dialog then skips those follow-ups.
RecoveryUnlockServices recoveryUnlockServicesFromContainer();

// The wizard's services from the session's container; the uploader is made
// here over the registered collaborators.
EncryptionOnboardingServices encryptionOnboardingServicesFromContainer();

// The session check before a set-up's upload: false when the session is
// signed in or holds no sign-in to repair; true once it re-attached the
// profile signed in.
Task<bool> revalidateSessionForAccessSetup();

class DataAccessDialogs final : public EncryptionSettingsDialogs {
 public:
  using ServicesSource = std::function<RecoveryUnlockServices()>;
  explicit DataAccessDialogs(ServicesSource services = recoveryUnlockServicesFromContainer);

  Task<bool> showRecoveryUnlockDialog(Gtk::Widget* context, RecoveryUnlockRequest request) override;
  Task<bool> showEncryptionOnboardingDialog(Gtk::Widget* context, EncryptionOnboardingRequest request) override;
  Task<PersonalAccessBootstrapAvailability> detectPersonalAccessBootstrapAvailability(
      std::optional<std::string> sharedFolderPath) override;
  Task<bool> shouldOfferExistingAccessChoice(PersonalAccessBootstrapAvailability availability) override;
  Task<std::optional<PersonalAccessBootstrapAction>> showPersonalAccessBootstrapChoiceDialog(
      Gtk::Widget* context, PersonalAccessBootstrapAvailability availability, bool triggeredBySync) override;
  Task<void> resumePersonalAccessSetup(Gtk::Widget* context) override;
  Task<void> openDataAccessScreen(Gtk::Widget* context) override;

 private:
  ServicesSource services_;
  NoEncryptionSettingsDialogs not_yet_;
};

}  // namespace qv::encryption_settings
