#include "quillvane/screens/synchronization/sync_folder_picker.h"

#include <utility>

#include "base/async/detach.h"
#include "quillvane/bloc/synchronization_bloc.h"
#include "quillvane/di/service_container.h"
#include "quillvane/services/keys/epoch_key_manager.h"
#include "quillvane/synchronization/filesystem/filesystem_key_store.h"
#include "quillvane/synchronization/synchronization_governor.h"
#include "quillvane/theme/app_frame.h"
#include "quillvane/utils/app_logger.h"
#include "quillvane_crypto/records/key_manager_errors.h"

namespace qv::synchronization {

namespace {

constexpr char kHelpText[] =
    "Choose a folder your devices can access through a cloud service or network drive. Quillvane reads and writes "
    "sync data there. Shared Folder Sync is for one Quillvane account across its devices, not different people "
    "sharing one folder. If the folder already contains protected data, you may need to unlock it with an existing "
    "Access Code or Access Password.";

enum DisableResponse { kDisable = 1 };

std::unique_ptr<Gtk::Label> smallText(const std::string& text) {
  auto label = std::make_unique<Gtk::Label>(text);
  label->set_xalign(0);
  label->set_line_wrap(true);
  label->get_style_context()->add_class("qv-muted");
  return label;
}

Gtk::Box* iconAndLabel(const char* icon, const std::string& text) {
  auto* box = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 6);
  auto* image = Gtk::make_managed<Gtk::Image>();
  image->set_from_icon_name(icon, Gtk::ICON_SIZE_BUTTON);
  box->pack_start(*image, Gtk::PACK_SHRINK);
  box->pack_start(*Gtk::make_managed<Gtk::Label>(text), Gtk::PACK_SHRINK);
  return box;
}

// The key id of a probe private Epoch of now with empty texts.
Task<std::optional<std::string>> privateEpochKeyIdOf(std::shared_ptr<keys::EpochKeyManager> keys) {
  schema::EpochEntity probe;
  probe.visibility = "private";
  Task<std::optional<keys::ResolvedKey>> resolving = keys->resolveForEpoch(probe);
  std::optional<keys::ResolvedKey> resolved = co_await std::move(resolving);
  if (!resolved) co_return std::nullopt;
  co_return resolved->keyId;
}

Task<void> copyStoredWrapsOf(ServiceContainer* services) {
  if (!services->isRegistered<FilesystemKeyStore>()) co_return;
  std::shared_ptr<FilesystemKeyStore> store = services->resolve<FilesystemKeyStore>();
  std::exception_ptr failure;
  try {
    co_await store->copyStoredRecoveryWrapsToFilesystem();
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) resolveLoggerOrFallback()->trace("Failed to copy recovery wraps to filesystem");
}

}  // namespace

SyncFolderPickerCollaborators syncFolderPickerCollaboratorsFrom(
    std::shared_ptr<SynchronizationBloc> settings, std::shared_ptr<SynchronizationGovernor> governor,
    std::shared_ptr<keys::EpochKeyManager> keys, ServiceContainer& container,
    std::shared_ptr<encryption_settings::EncryptionSettingsDialogs> dialogs, FolderChooser chooser) {
  SyncFolderPickerCollaborators with;
  with.isHttpSyncEnabled = [settings] { return settings->isHttpSyncEnabled(); };
  // Stored through the settings alone: the governor follows their change and
  // refreshes its folder, and nothing is written into the folder yet.
  with.selectSyncPath = [settings](std::string path) { return settings->setSyncPath(std::move(path)); };
  with.clearSyncPath = [governor] { return governor->clearSyncPath(); };
  with.warmupKeys = [keys] { return keys->warmup(); };
  with.privateEpochKeyId = [keys] { return privateEpochKeyIdOf(keys); };
  with.clearFilesystemSyncFlags = [keys] { return keys->clearFilesystemSyncFlags(); };
  ServiceContainer* services = &container;
  // What the governor's own choice of a folder copies, once the choice is settled.
  with.copyStoredWrapsIntoFolder = [services] { return copyStoredWrapsOf(services); };
  with.loadUmkWraps = [services](const std::string& root) {
    if (!services->isRegistered<FilesystemKeyStore>()) return std::vector<crypto::KeyWrapRecord>{};
    return services->resolve<FilesystemKeyStore>()->loadUmkWraps(root);
  };
  with.publishStoredWraps = [services, keys](std::optional<std::string> keyId, std::string root) {
    return FilesystemKeyStore::publishStoredRecoveryWrapsToFilesystem(*services, *keys, std::move(keyId), root);
  };
  with.dialogs = encryption_settings::dialogsOrCancelled(std::move(dialogs));
  with.chooseFolder = std::move(chooser);
  with.log = resolveLoggerOrFallback();
  return with;
}

SyncFolderPicker::SyncFolderPicker(std::string path, SyncFolderPickerCollaborators with)
    : Gtk::Box(Gtk::ORIENTATION_VERTICAL, 8), path_(std::move(path)), with_(std::move(with)) {
  set_name("sync-folder-picker");
  with_.dialogs = encryption_settings::dialogsOrCancelled(with_.dialogs);
  rebuild();
}

SyncFolderPicker::~SyncFolderPicker() {
  *alive_ = false;
  if (answer_ && !answer_->isCompleted()) answer_->complete(Gtk::RESPONSE_DELETE_EVENT);
}

// Children go before the rows that hold them.
void SyncFolderPicker::clear() {
  choose_ = nullptr;
  choose_owned_.reset();
  field_.reset();
  disable_.reset();
  help_.reset();
  http_notice_.reset();
  while (!parts_.empty()) parts_.pop_back();
}

void SyncFolderPicker::rebuild() {
  controller_->setText(path_);
  bool httpOn = false;
  try {
    httpOn = with_.isHttpSyncEnabled && with_.isHttpSyncEnabled();
  } catch (...) {
    httpOn = false;
  }
  clear();
  if (path_.empty()) {
    buildEmpty(httpOn);
  } else {
    buildChosen(httpOn);
  }
  show_all_children();
}

void SyncFolderPicker::addHttpNotice() {
  http_notice_ = smallText(kFolderSelectionDisabledText);
  http_notice_->set_name("shared-folder-http-notice");
  pack_start(*http_notice_, Gtk::PACK_SHRINK);
}

Gtk::Button& SyncFolderPicker::makeChooseButton(bool outlined, bool httpOn) {
  auto button = std::make_unique<Gtk::Button>();
  if (outlined) {
    button->add(*iconAndLabel("folder-new-symbolic", kChooseSharedFolder));
    button->get_style_context()->add_class("qv-outlined");
  } else {
    auto* image = Gtk::make_managed<Gtk::Image>();
    image->set_from_icon_name("folder-new-symbolic", Gtk::ICON_SIZE_BUTTON);
    button->add(*image);
    button->get_style_context()->add_class("qv-text");
  }
  button->get_accessible()->set_name(kChooseSharedFolder);
  button->set_tooltip_text(kFolderSelectionDisabledText);
  button->set_sensitive(!httpOn);
  auto alive = alive_;
  button->signal_clicked().connect([this, alive] {
    Glib::signal_idle().connect_once([this, alive] {
      if (*alive) detach(pickerHandler());
    });
  });
  choose_ = button.get();
  choose_owned_ = std::move(button);
  return *choose_;
}

void SyncFolderPicker::buildChosen(bool httpOn) {
  auto heading = std::make_unique<Gtk::Label>("Shared Folder Sync is enabled");
  heading->set_xalign(0);
  heading->get_style_context()->add_class("qv-body");
  pack_start(*heading, Gtk::PACK_SHRINK);
  parts_.push_back(std::move(heading));
  auto hint = smallText("Use Disable shared folder sync to stop synchronizing through this directory.\n");
  pack_start(*hint, Gtk::PACK_SHRINK);
  parts_.push_back(std::move(hint));
  if (httpOn) addHttpNotice();

  auto row = std::make_unique<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 6);
  QVTextField::Options options;
  options.readOnly = true;
  field_ = std::make_unique<QVTextField>(controller_, 1, options);
  field_->inputWidget().get_accessible()->set_name("Shared folder path");
  row->pack_start(*field_, Gtk::PACK_EXPAND_WIDGET);
  row->pack_start(makeChooseButton(false, httpOn), Gtk::PACK_SHRINK);
  pack_start(*row, Gtk::PACK_SHRINK);
  parts_.push_back(std::move(row));

  disable_ = std::make_unique<Gtk::Button>();
  disable_->add(*iconAndLabel("action-unavailable-symbolic", kDisableSharedFolderSync));
  disable_->get_style_context()->add_class("qv-outlined");
  disable_->get_accessible()->set_name(kDisableSharedFolderSync);
  disable_->set_halign(Gtk::ALIGN_START);
  auto alive = alive_;
  disable_->signal_clicked().connect([this, alive] {
    Glib::signal_idle().connect_once([this, alive] {
      if (*alive) detach(disableSharedFolderSync());
    });
  });
  pack_start(*disable_, Gtk::PACK_SHRINK);
}

void SyncFolderPicker::buildEmpty(bool httpOn) {
  auto intro = smallText("Use a shared folder to exchange Quillvane data between your devices.");
  pack_start(*intro, Gtk::PACK_SHRINK);
  parts_.push_back(std::move(intro));
  help_ = std::make_unique<AccessibleHelpButton>("About Shared Folder Sync", kHelpText);
  help_->set_name("shared-folder-sync-help");
  help_->set_halign(Gtk::ALIGN_START);
  pack_start(*help_, Gtk::PACK_SHRINK);
  if (httpOn) addHttpNotice();
  Gtk::Button& choose = makeChooseButton(true, httpOn);
  choose.set_halign(Gtk::ALIGN_CENTER);
  pack_start(choose, Gtk::PACK_SHRINK);
}

void SyncFolderPicker::setPath(std::string path) {
  path_ = std::move(path);
  rebuild();
}

// --- Choosing

// Once the folder is stored the choice runs to its end with its own copy
// of the collaborators, also when the picker goes away meanwhile: a folder
// whose unlock can no longer be offered counts as declined.
Task<void> SyncFolderPicker::pickerHandler() {
  auto alive = alive_;
  SyncFolderPickerCollaborators with = with_;
  Task<std::optional<std::string>> choosing = chooseFolder(with);
  const std::optional<std::string> chosen = co_await std::move(choosing);
  if (!chosen) co_return;
  std::optional<std::string> stored;
  std::exception_ptr refused;
  try {
    Task<std::string> storing = storeFolder(with, alive, *chosen);
    stored = co_await std::move(storing);
  } catch (const crypto::PersonalAccessSetupIncomplete&) {
    refused = std::current_exception();
  }
  co_await with.warmupKeys();
  const std::optional<std::string> keyId = co_await with.privateEpochKeyId();
  if (refused) {
    // A device without keys has no finished set-up, so it may not change
    // its sync folder; yet the folder's access methods are how it gets its
    // keys. The unlock comes first and the folder is stored after it; a
    // declined unlock leaves nothing stored.
    if (keyId || with.loadUmkWraps(*chosen).empty()) std::rethrow_exception(refused);
    if (!*alive) co_return;
    const bool unlocked = co_await askToUnlock(*chosen);
    if (unlocked) {
      Task<std::string> storing = storeFolder(with, alive, *chosen);
      stored = co_await std::move(storing);
      Task<void> publishing = publishIntoFolder(with, *stored, keyId);
      co_await std::move(publishing);
    }
    if (*alive) ++choices_settled_;
    co_return;
  }
  bool kept = true;
  if (!keyId && !stored->empty()) {
    const std::vector<crypto::KeyWrapRecord> wraps = with.loadUmkWraps(*stored);
    kept = false;
    if (!wraps.empty() && *alive) {
      const bool unlocked = co_await askToUnlock(*stored);
      kept = unlocked;
    } else if (wraps.empty()) {
      kept = true;
    }
  }
  if (!kept) {
    co_await with.clearSyncPath();
    if (*alive) setPath("");
  } else {
    Task<void> publishing = publishIntoFolder(with, *stored, keyId);
    co_await std::move(publishing);
  }
  if (*alive) ++choices_settled_;
}

Task<std::optional<std::string>> SyncFolderPicker::chooseFolder(SyncFolderPickerCollaborators with) {
  if (with.isHttpSyncEnabled && with.isHttpSyncEnabled()) co_return std::nullopt;
  platform::FolderChooserOptions options;
  options.confirmButtonText = kChooseSharedFolder;
  if (!with.chooseFolder) co_return std::nullopt;
  Task<std::optional<std::string>> choosing = with.chooseFolder(options);
  std::optional<std::string> chosen = co_await std::move(choosing);
  if (!chosen || chosen->empty()) co_return std::nullopt;
  co_return chosen;
}

Task<std::string> SyncFolderPicker::storeFolder(SyncFolderPickerCollaborators with, std::shared_ptr<bool> alive,
                                                std::string path) {
  Task<std::string> storing = with.selectSyncPath(std::move(path));
  std::string stored = co_await std::move(storing);
  if (*alive) setPath(stored);
  co_return stored;
}

// True when the user unlocked the folder's access methods.
Task<bool> SyncFolderPicker::askToUnlock(const std::string& stored) {
  encryption_settings::RecoveryUnlockRequest request;
  request.httpSync = false;
  request.sharedFolderPath = stored;
  request.currentAccountOnly = false;
  request.dismissible = false;
  std::shared_ptr<encryption_settings::EncryptionSettingsDialogs> dialogs = with_.dialogs;
  Task<bool> asking = dialogs->showRecoveryUnlockDialog(this, request);
  const bool unlocked = co_await std::move(asking);
  co_return unlocked;
}

// Runs to its end even when the picker goes away meanwhile: a folder that
// stays gets its wraps.
Task<void> SyncFolderPicker::publishIntoFolder(SyncFolderPickerCollaborators with, std::string stored,
                                               std::optional<std::string> keyId) {
  if (stored.empty()) co_return;
  co_await with.copyStoredWrapsIntoFolder();
  co_await with.clearFilesystemSyncFlags();
  Task<void> publishing = with.publishStoredWraps(std::move(keyId), stored);
  co_await std::move(publishing);
}

// --- Dropping

Task<void> SyncFolderPicker::disableSharedFolderSync() {
  auto alive = alive_;
  const bool confirmed = co_await askToDisable();
  if (!*alive || !confirmed) co_return;
  co_await with_.clearSyncPath();
  if (*alive) setPath("");
}

Task<bool> SyncFolderPicker::askToDisable() {
  dialog_ = std::make_unique<Gtk::Dialog>("Disable shared folder sync?", true);
  dialog_->set_name("disable-shared-folder-dialog");
  if (auto* window = dynamic_cast<Gtk::Window*>(get_toplevel())) dialog_->set_transient_for(*window);
  dialog_->get_style_context()->add_class("qv-dialog");
  // A dialog is a window of its own: it takes the theme of the frame it is over.
  for (Gtk::Widget* widget = this; widget != nullptr; widget = widget->get_parent()) {
    if (auto* frame = dynamic_cast<AppFrame*>(widget)) {
      dialog_->get_style_context()->add_class(frame->activeTheme().cssClass);
      break;
    }
  }
  auto* heading = Gtk::make_managed<Gtk::Label>("Disable shared folder sync?");
  heading->set_xalign(0);
  heading->get_style_context()->add_class("qv-dialog-title");
  auto* body = Gtk::make_managed<Gtk::Label>(
      "Your local data stays on this device; it just stops syncing through the shared folder.");
  body->set_xalign(0);
  body->set_line_wrap(true);
  body->set_max_width_chars(48);
  body->get_style_context()->add_class("qv-body");
  Gtk::Box* area = dialog_->get_content_area();
  area->set_spacing(10);
  area->set_margin_start(20);
  area->set_margin_end(20);
  area->set_margin_top(16);
  area->pack_start(*heading, Gtk::PACK_SHRINK);
  area->pack_start(*body, Gtk::PACK_SHRINK);
  dialog_->add_button("Cancel", Gtk::RESPONSE_CANCEL);
  dialog_->add_button("Disable", kDisable);
  Completer<int> answer;
  answer_ = answer;
  dialog_->signal_response().connect([this](int response) {
    if (answer_ && !answer_->isCompleted()) answer_->complete(response);
    answer_.reset();
    if (dialog_) dialog_->hide();
  });
  dialog_->show_all();
  Task<int> waiting = answer.future();
  auto alive = alive_;
  const int response = co_await std::move(waiting);
  // Not from inside the dialog's own response signal.
  if (*alive) {
    Glib::signal_idle().connect_once([this, alive] {
      if (*alive && dialog_ && !dialog_->get_visible()) dialog_.reset();
    });
  }
  co_return response == kDisable;
}

}  // namespace qv::synchronization
