#include "quillvane/screens/encryption_settings/encryption_settings_access_methods.h"

#include <utility>

#include "base/async/detach.h"
#include "quillvane/screens/encryption_settings/encryption_settings_access_method_add_actions.h"
#include "quillvane/screens/encryption_settings/encryption_settings_access_method_lifecycle_actions.h"
#include "quillvane/screens/encryption_settings/widgets/access_method_dialogs.h"
#include "quillvane/screens/encryption_settings/widgets/recovery_method_section.h"

namespace qv::encryption_settings {

namespace {

using Lifecycle = Task<void> (*)(std::shared_ptr<EncryptionSettingsState>, std::shared_ptr<AccessMethodPrompts>,
                                 access::PersonalAccessMethod);

// The section is rebuilt while an operation runs: the operation holds the
// state and the prompts, never the widget that started it.
AccessMethodOperation runningOn(const std::shared_ptr<EncryptionSettingsState>& state,
                                const std::shared_ptr<AccessMethodPrompts>& prompts, Lifecycle operation) {
  std::weak_ptr<EncryptionSettingsState> weak = state;
  return [weak, prompts, operation](const access::PersonalAccessMethod& method) {
    if (std::shared_ptr<EncryptionSettingsState> held = weak.lock()) detach(operation(held, prompts, method));
  };
}

}  // namespace

EncryptionSettingsAccessMethods::EncryptionSettingsAccessMethods(std::shared_ptr<AccessMethodPrompts> prompts)
    : prompts_(prompts ? std::move(prompts) : std::make_shared<GtkAccessMethodPrompts>()) {}

std::unique_ptr<Gtk::Widget> EncryptionSettingsAccessMethods::buildSection(
    std::shared_ptr<EncryptionSettingsState> state, AccessMethodSectionInputs inputs) {
  RecoveryMethodSection::Inputs section;
  section.inventory = state->inventory();
  std::weak_ptr<EncryptionSettingsState> weak = state;
  std::shared_ptr<AccessMethodPrompts> prompts = prompts_;
  section.onAdd = [weak, prompts] {
    if (std::shared_ptr<EncryptionSettingsState> held = weak.lock()) detach(addAccessMethod(held, prompts));
  };
  section.onVerify = runningOn(state, prompts, &verifyAccessMethod);
  section.onReplace = runningOn(state, prompts, &replaceAccessMethod);
  section.onRevoke = runningOn(state, prompts, &revokeAccessMethod);
  section.managementLocked = inputs.managementLocked;
  section.canAdd = inputs.canAdd;
  return std::make_unique<RecoveryMethodSection>(std::move(section));
}

}  // namespace qv::encryption_settings
