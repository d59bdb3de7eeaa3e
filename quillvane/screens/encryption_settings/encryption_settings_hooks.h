// What the "Data access" page hands its buttons and its "Access methods"
// section to. The page only lays out; the device actions and the access
// method lifecycle implement these and are registered in the service
// container (EncryptionSettingsServices::fromContainer finds them there).
// Every operation runs on the page's state and must test isMounted() after
// each wait.
#pragma once

#include <gtkmm.h>

#include <memory>

#include "base/async/task.h"
#include "quillvane/screens/encryption_settings/encryption_settings_state.h"

namespace qv::encryption_settings {

class EncryptionSettingsActions {
 public:
  virtual ~EncryptionSettingsActions() = default;

  // "Turn off protection on this device".
  virtual Task<void> toggleEncryption(std::shared_ptr<EncryptionSettingsState> state) = 0;
  // "Re-key local personal data…".
  virtual Task<void> startLocalPersonalRekey(std::shared_ptr<EncryptionSettingsState> state) = 0;
  // "Unlock Personal Access".
  virtual Task<void> showRecoveryUnlock(std::shared_ptr<EncryptionSettingsState> state) = 0;
  // "Set up Personal Access".
  virtual Task<void> showEncryptionOnboarding(std::shared_ptr<EncryptionSettingsState> state) = 0;
};

// The stand-in while no actions are registered: every button does nothing.
class NoEncryptionSettingsActions final : public EncryptionSettingsActions {
 public:
  Task<void> toggleEncryption(std::shared_ptr<EncryptionSettingsState>) override { co_return; }
  Task<void> startLocalPersonalRekey(std::shared_ptr<EncryptionSettingsState>) override { co_return; }
  Task<void> showRecoveryUnlock(std::shared_ptr<EncryptionSettingsState>) override { co_return; }
  Task<void> showEncryptionOnboarding(std::shared_ptr<EncryptionSettingsState>) override { co_return; }
};

// What the page gives the "Access methods" section beside its state.
struct AccessMethodSectionInputs {
  // The recovery-pending flag: every change is refused while set.
  bool managementLocked = false;
  // Unless the Personal status is notSetUp.
  bool canAdd = true;
};

class AccessMethodSectionFactory {
 public:
  virtual ~AccessMethodSectionFactory() = default;

  // Built where a current UMK is known, nothing is loading and the
  // inventory is not empty, again after each status load and whenever the
  // inputs change; it reads the inventory from `state` and runs its
  // operations on it. The page owns the widget.
  virtual std::unique_ptr<Gtk::Widget> buildSection(std::shared_ptr<EncryptionSettingsState> state,
                                                    AccessMethodSectionInputs inputs) = 0;
};

}  // namespace qv::encryption_settings
