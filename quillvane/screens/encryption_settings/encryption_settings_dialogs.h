// What other screens open of the data access screens: the unlock and access
// set-up dialogs, the choice between an existing and a new access method, the
// resumption of an interrupted set-up and the data access screen itself. The
// data access screens implement it and register it with the session; while
// none is registered every dialog counts as cancelled, without a message.
#pragma once

#include <gtkmm.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/async/task.h"

namespace qv::encryption_settings {

// How many saved access wraps each source holds; a source that cannot be
// read counts none.
struct PersonalAccessBootstrapAvailability {
  std::int64_t serverWrapCount = 0;
  std::int64_t filesystemWrapCount = 0;
  std::int64_t localWrapCount = 0;

  // "your account", "filesystem sync" and "local backup" for the sources
  // that hold any, joined as a sentence; "another device" for none.
  std::string describeSources() const;
};

enum class PersonalAccessBootstrapAction { recoverExisting, createNew };

struct RecoveryUnlockRequest {
  // Set when HTTP sync is on or being switched on.
  bool httpSync = false;
  std::optional<std::string> sharedFolderPath = std::nullopt;
  // Unlock only the current account's user master key.
  bool currentAccountOnly = false;
  // Tapping outside the dialog does not close it.
  bool dismissible = false;
};

enum class AccessMethodKind { code, password };

struct EncryptionOnboardingRequest {
  // Shows that data protection is mandatory to sync.
  bool requiredForSync = false;
  AccessMethodKind initialMethod = AccessMethodKind::code;
  // Shown at the top of the intro step; only a reopened wizard has one.
  std::optional<std::string> notice = std::nullopt;
};

class EncryptionSettingsDialogs {
 public:
  virtual ~EncryptionSettingsDialogs() = default;

  // True when the unlock succeeded, false when cancelled.
  virtual Task<bool> showRecoveryUnlockDialog(Gtk::Widget* context, RecoveryUnlockRequest request) = 0;
  // True when the set-up completed, false when cancelled.
  virtual Task<bool> showEncryptionOnboardingDialog(Gtk::Widget* context, EncryptionOnboardingRequest request) = 0;
  virtual Task<PersonalAccessBootstrapAvailability> detectPersonalAccessBootstrapAvailability(
      std::optional<std::string> sharedFolderPath) = 0;
  virtual Task<bool> shouldOfferExistingAccessChoice(PersonalAccessBootstrapAvailability availability) = 0;
  // None when the user closed the dialog without a choice.
  virtual Task<std::optional<PersonalAccessBootstrapAction>> showPersonalAccessBootstrapChoiceDialog(
      Gtk::Widget* context, PersonalAccessBootstrapAvailability availability, bool triggeredBySync) = 0;
  virtual Task<void> resumePersonalAccessSetup(Gtk::Widget* context) = 0;
  // Opens the data access screen and completes once it is closed.
  virtual Task<void> openDataAccessScreen(Gtk::Widget* context) = 0;
};

// The stand-in while no data access screen is registered: nothing is
// found, nothing is offered and every dialog is cancelled.
class NoEncryptionSettingsDialogs final : public EncryptionSettingsDialogs {
 public:
  Task<bool> showRecoveryUnlockDialog(Gtk::Widget*, RecoveryUnlockRequest) override { co_return false; }
  Task<bool> showEncryptionOnboardingDialog(Gtk::Widget*, EncryptionOnboardingRequest) override { co_return false; }
  Task<PersonalAccessBootstrapAvailability> detectPersonalAccessBootstrapAvailability(
      std::optional<std::string>) override {
    co_return PersonalAccessBootstrapAvailability{};
  }
  Task<bool> shouldOfferExistingAccessChoice(PersonalAccessBootstrapAvailability) override { co_return false; }
  Task<std::optional<PersonalAccessBootstrapAction>> showPersonalAccessBootstrapChoiceDialog(
      Gtk::Widget*, PersonalAccessBootstrapAvailability, bool) override {
    co_return std::nullopt;
  }
  Task<void> resumePersonalAccessSetup(Gtk::Widget*) override { co_return; }
  Task<void> openDataAccessScreen(Gtk::Widget*) override { co_return; }
};

// The registered dialogs, or the cancelling stand-in when `registered` is none.
inline std::shared_ptr<EncryptionSettingsDialogs> dialogsOrCancelled(
    std::shared_ptr<EncryptionSettingsDialogs> registered) {
  if (registered) return registered;
  return std::make_shared<NoEncryptionSettingsDialogs>();
}

}  // namespace qv::encryption_settings
