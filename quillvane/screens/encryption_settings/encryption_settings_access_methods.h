// The "Access methods" section as the Data access page builds it: the
// section over the page's inventory, each of its buttons running one
// access-method operation on the page's state with the page's dialogs.
#pragma once

#include <memory>

#include "quillvane/screens/encryption_settings/access_method_prompts.h"
#include "quillvane/screens/encryption_settings/encryption_settings_hooks.h"

namespace qv::encryption_settings {

class EncryptionSettingsAccessMethods final : public AccessMethodSectionFactory {
 public:
  // The page's own dialogs when `prompts` is none.
  explicit EncryptionSettingsAccessMethods(std::shared_ptr<AccessMethodPrompts> prompts = nullptr);

  std::unique_ptr<Gtk::Widget> buildSection(std::shared_ptr<EncryptionSettingsState> state,
                                            AccessMethodSectionInputs inputs) override;

 private:
  std::shared_ptr<AccessMethodPrompts> prompts_;
};

}  // namespace qv::encryption_settings
