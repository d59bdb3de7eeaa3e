// The shared-folder section of the sync screen: choose the folder this
// profile syncs through, or drop it. A folder is chosen only while HTTP sync
// is off. Choosing stores the folder without writing into it, offers to
// unlock the access methods the folder already holds when this device holds
// no user master key, and only once that is settled publishes this device's
// stored access methods into the folder; a declined unlock drops the folder
// again and leaves it as it was found. A device without keys may not store
// a folder (its access set-up is unfinished): for a folder holding access
// methods the unlock comes first and the folder is stored after it.
// Dropping removes only the setting.
// Loop thread only; results that arrive after the picker went away are
// dropped.
#pragma once

#include <gtkmm.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/async/completer.h"
#include "base/async/task.h"
#include "quillvane/platform/folder_chooser_client.h"
#include "quillvane/screens/encryption_settings/encryption_settings_dialogs.h"
#include "quillvane/widgets/feedback/accessible_help_button.h"
#include "quillvane/widgets/inputs/qv_text_field.h"
#include "quillvane_crypto/records/key_wrap_record.h"

namespace qv {
class AppLogger;
class FilesystemKeyStore;
class ServiceContainer;
class SynchronizationBloc;
class SynchronizationGovernor;
namespace keys {
class EpochKeyManager;
}
}  // namespace qv

namespace qv::synchronization {

inline constexpr char kFolderSelectionDisabledText[] =
    "Shared Folder Sync selection is disabled while HTTP sync is on. Turn off HTTP sync first, then choose a shared "
    "folder.";
inline constexpr char kChooseSharedFolder[] = "Choose Shared Folder";
inline constexpr char kDisableSharedFolderSync[] = "Disable shared folder sync";

using FolderChooser = std::function<Task<std::optional<std::string>>(platform::FolderChooserOptions options)>;

struct SyncFolderPickerCollaborators {
  std::function<bool()> isHttpSyncEnabled;
  // Store the folder (it becomes the sync authority) without writing into
  // it, copy the stored access wraps into the chosen folder, forget it.
  std::function<Task<std::string>(std::string path)> selectSyncPath;
  std::function<Task<void>()> copyStoredWrapsIntoFolder;
  std::function<Task<void>()> clearSyncPath;
  // The key manager.
  std::function<Task<void>()> warmupKeys;
  // The key id of a private Epoch's key, none when this device holds none.
  std::function<Task<std::optional<std::string>>()> privateEpochKeyId;
  std::function<Task<void>()> clearFilesystemSyncFlags;
  // The folder key store.
  std::function<std::vector<crypto::KeyWrapRecord>(const std::string& root)> loadUmkWraps;
  std::function<Task<void>(std::optional<std::string> currentKeyId, std::string root)> publishStoredWraps;
  std::shared_ptr<encryption_settings::EncryptionSettingsDialogs> dialogs;
  FolderChooser chooseFolder;
  std::shared_ptr<AppLogger> log;
};

// Over the session's services; `container` must outlive the picker.
SyncFolderPickerCollaborators syncFolderPickerCollaboratorsFrom(
    std::shared_ptr<SynchronizationBloc> settings, std::shared_ptr<SynchronizationGovernor> governor,
    std::shared_ptr<keys::EpochKeyManager> keys, ServiceContainer& container,
    std::shared_ptr<encryption_settings::EncryptionSettingsDialogs> dialogs, FolderChooser chooser);

class SyncFolderPicker : public Gtk::Box {
 public:
  SyncFolderPicker(std::string path, SyncFolderPickerCollaborators with);
  ~SyncFolderPicker() override;

  const std::string& path() const { return path_; }
  // Reads the HTTP setting again and lays the section out afresh.
  void rebuild();

  // The choose button of the layout shown (icon or outlined).
  Gtk::Button& chooseButton() { return *choose_; }
  // Nullptr while no folder is chosen.
  Gtk::Button* disableButton() { return disable_.get(); }
  QVTextField* pathField() { return field_.get(); }
  AccessibleHelpButton* helpButton() { return help_.get(); }
  // The HTTP notice while it shows, else nullptr.
  Gtk::Label* httpNotice() { return http_notice_.get(); }
  // The open "Disable shared folder sync?" dialog, or nullptr.
  Gtk::Dialog* openDialog() { return dialog_.get(); }

  Task<void> pickerHandler();
  // Choices that ran to their end while the picker was shown.
  int choicesSettled() const { return choices_settled_; }
  Task<void> disableSharedFolderSync();

 private:
  void buildChosen(bool httpOn);
  void buildEmpty(bool httpOn);
  void addHttpNotice();
  Gtk::Button& makeChooseButton(bool outlined, bool httpOn);
  // The folder the person chose; none when the choice ended early.
  Task<std::optional<std::string>> chooseFolder(SyncFolderPickerCollaborators with);
  // Stores the folder and shows the stored path while the picker is shown
  // (`alive`: it is touched only then).
  Task<std::string> storeFolder(SyncFolderPickerCollaborators with, std::shared_ptr<bool> alive, std::string path);
  Task<bool> askToUnlock(const std::string& stored);
  static Task<void> publishIntoFolder(SyncFolderPickerCollaborators with, std::string stored,
                                      std::optional<std::string> keyId);
  Task<bool> askToDisable();
  void setPath(std::string path);
  void clear();

  std::string path_;
  SyncFolderPickerCollaborators with_;
  std::shared_ptr<TextController> controller_ = std::make_shared<TextController>();
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  std::vector<std::unique_ptr<Gtk::Widget>> parts_;
  Gtk::Button* choose_ = nullptr;
  std::unique_ptr<Gtk::Button> choose_owned_;
  std::unique_ptr<Gtk::Button> disable_;
  std::unique_ptr<QVTextField> field_;
  std::unique_ptr<AccessibleHelpButton> help_;
  std::unique_ptr<Gtk::Label> http_notice_;
  std::unique_ptr<Gtk::Dialog> dialog_;
  std::optional<Completer<int>> answer_;
  int choices_settled_ = 0;
};

}  // namespace qv::synchronization
