// The data access screens' side of EncryptionSettingsDialogs: what the sync
// screens open of them. The unlock dialog is built here from the session's
// services; everything not built yet answers as the cancelling stand-in.
#pragma once

#include <memory>

#include "quillvane/screens/encryption_settings/encryption_settings_dialogs.h"
#include "quillvane/screens/encryption_settings/recovery_unlock_flow.h"

namespace qv::encryption_settings {

// The unlock dialog's services from the session's container. The Personal
// access reconciliation and the Team Access synchronisation are left unset
// until the session provides them; the dialog then skips those follow-ups.
RecoveryUnlockServices recoveryUnlockServicesFromContainer();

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
