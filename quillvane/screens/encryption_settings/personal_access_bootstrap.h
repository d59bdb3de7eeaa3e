// Before Personal Access is set up from scratch: are there access methods
// saved earlier (on the account, in the sync folder, on this device) that
// would unlock the key the data already uses? If so the person chooses
// between unlocking with one of them and setting up without restoring.
// Counting never fails: a source that cannot be read counts none, so an
// unreachable server never blocks a set-up.
#pragma once

#include <gtkmm.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/async/task.h"
#include "quillvane/screens/encryption_settings/encryption_settings_dialogs.h"
#include "quillvane/utils/app_logger.h"
#include "quillvane_crypto/records/key_wrap_record.h"

namespace qv {
class ServiceContainer;
namespace keys {
class EpochKeyManager;
}
}  // namespace qv

namespace qv::encryption_settings {

// A UMK wrap with a UUID id that a person's code, password or passkey opens.
bool isUmkRecoveryCandidate(const crypto::KeyWrapRecord& wrap);

// Where the saved wraps are read from; each raises when its source fails.
struct PersonalAccessBootstrapSources {
  std::function<Task<std::vector<crypto::KeyWrapRecord>>()> serverWraps;
  std::function<std::vector<crypto::KeyWrapRecord>(const std::string& folder)> folderWraps;
  std::function<Task<std::vector<crypto::KeyWrapRecord>>()> localWraps;
  std::shared_ptr<AppLogger> log;
};

// Each source's collaborator is resolved inside its own attempt, so one
// that is not registered only makes its count 0.
PersonalAccessBootstrapSources bootstrapSourcesOf(ServiceContainer& container, std::shared_ptr<AppLogger> log);

Task<PersonalAccessBootstrapAvailability> detectPersonalAccessBootstrapAvailability(
    PersonalAccessBootstrapSources sources, std::optional<std::string> syncFolderPath);
Task<PersonalAccessBootstrapAvailability> detectPersonalAccessBootstrapAvailability(
    ServiceContainer& container, std::optional<std::string> syncFolderPath, std::shared_ptr<AppLogger> log);

// Failures of the key manager reach the caller.
Task<bool> shouldOfferExistingAccessChoice(PersonalAccessBootstrapAvailability availability,
                                           keys::EpochKeyManager& keyManager);

std::string personalAccessBootstrapChoiceTitle(bool triggeredBySync);
std::string personalAccessBootstrapChoiceText(const PersonalAccessBootstrapAvailability& availability);

// A click outside (the window's close request) dismisses it without a choice.
class PersonalAccessBootstrapChoiceDialog : public Gtk::Dialog {
 public:
  PersonalAccessBootstrapChoiceDialog(const PersonalAccessBootstrapAvailability& availability, bool triggeredBySync);

  // Once: the choice, or none for "Cancel" and a dismissal.
  void setOnResult(std::function<void(std::optional<PersonalAccessBootstrapAction>)> onResult) {
    on_result_ = std::move(onResult);
  }
  Gtk::Label& heading() { return title_; }
  Gtk::Label& text() { return text_; }
  Gtk::Button& cancelButton() { return cancel_; }
  Gtk::Button& createNewButton() { return create_new_; }
  Gtk::Button& recoverButton() { return recover_; }

 protected:
  bool on_delete_event(GdkEventAny* event) override;

 private:
  void finish(std::optional<PersonalAccessBootstrapAction> result);

  Gtk::Box column_;
  Gtk::Label title_;
  Gtk::Label text_;
  Gtk::Box actions_;
  Gtk::Button cancel_;
  Gtk::Button create_new_;
  Gtk::Button recover_;
  std::function<void(std::optional<PersonalAccessBootstrapAction>)> on_result_;
};

Task<std::optional<PersonalAccessBootstrapAction>> showPersonalAccessBootstrapChoiceDialog(
    Gtk::Widget* context, PersonalAccessBootstrapAvailability availability, bool triggeredBySync = false);

}  // namespace qv::encryption_settings
