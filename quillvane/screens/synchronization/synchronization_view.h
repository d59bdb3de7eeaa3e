// The "Privacy and Sync" screen: whether the profile's data is protected,
// the HTTP sync switch, the shared folder and this device's node id, under
// the notices that say why sync is not running. The screen holds little
// logic of its own: each section asks the sync settings, the governor or the
// key manager. Loop thread only; a section drops what arrives after it went.
#pragma once

#include <gtkmm.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/async/stream.h"
#include "base/async/subscription.h"
#include "base/async/task.h"
#include "quillvane/screens/synchronization/http_sync_option_content.h"
#include "quillvane/screens/synchronization/sync_folder_picker.h"
#include "quillvane/screens/synchronization/sync_status_notices.h"
#include "quillvane/widgets/base_scaffold.h"

namespace qv {
struct SyncSettingsChange;
}

namespace qv::synchronization {

inline constexpr char kCheckingEncryptionStatus[] = "Checking encryption status";
inline constexpr char kDataProtected[] = "Your data is protected with end-to-end encryption.";
inline constexpr char kSetUpEncryption[] = "Set up encryption to protect your data before syncing.";
inline constexpr char kSyncingRequiresEncryption[] = " Syncing requires encryption.";
inline constexpr char kNodeIdCopied[] = "Node ID copied";
inline constexpr char kNodeIdNotCopied[] = "Could not copy Node ID";
// The icons of the status row.
inline constexpr char kProtectedIcon[] = "changes-prevent-symbolic";
inline constexpr char kUnprotectedIcon[] = "system-lock-screen-symbolic";

struct PrivacyCheck {
  std::function<Task<bool>()> isAnySyncEnabled;
  // Warm-up, the access set-up check and the key resolution in one.
  std::function<Task<bool>()> isEncryptionConfigured;
  EventStream<SyncSettingsChange>* settingsChanged = nullptr;
};

// Everything the screen reads, as the route builds it from the session.
struct SynchronizationViewServices {
  PrivacyCheck privacy;
  // Opens the data access screen; completes once it was closed.
  std::function<Task<void>()> openDataAccess;
  std::vector<SyncStatusNotices::NoticeBuilder> notices;
  std::optional<SyncNoticeSource> updates;
  // No HTTP section when absent.
  std::optional<HttpSyncOptionCollaborators> http;
  SyncFolderPickerCollaborators folder;
  // The stored folder, read on each build ("" for none); may throw.
  std::function<std::string()> syncRoot;
  std::function<std::string()> nodeId;
  // Puts the text on the clipboard; false when no clipboard took it.
  std::function<bool(const std::string&)> copyToClipboard;
  // Leaves the screen (after a reset of the folder).
  std::function<void()> closePage;

  // From the service container; throws when the session lacks the sync settings.
  static SynchronizationViewServices fromContainer();
};

// GTK's clipboard of the default display; false when there is none or it
// refused the text.
bool copyToGtkClipboard(const std::string& text);

class PrivacySection : public Gtk::Box {
 public:
  PrivacySection(PrivacyCheck check, std::function<Task<void>()> openDataAccess);
  ~PrivacySection() override;

  Gtk::Label& statusLabel() { return status_; }
  Gtk::Image& statusIcon() { return icon_; }
  Gtk::Button& dataAccessButton() { return data_access_; }
  bool isLoading() const { return loading_; }
  // The icon name the status row shows.
  const std::string& statusIconName() const { return icon_name_; }
  // Completes loads started so far (tests and the view's first frame).
  int loadsFinished() const { return loads_finished_; }

  Task<void> load();

 protected:
  void on_realize() override;

 private:
  void render();

  PrivacyCheck check_;
  std::function<Task<void>()> open_data_access_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  bool started_ = false;
  bool loading_ = true;
  bool configured_ = false;
  bool any_sync_ = false;
  int loads_finished_ = 0;
  std::string icon_name_;
  Subscription changes_;
  Gtk::Label heading_{"Privacy"};
  Gtk::Box status_row_{Gtk::ORIENTATION_HORIZONTAL, 8};
  Gtk::Image icon_;
  Gtk::Label status_;
  Gtk::Button data_access_;
};

// The picker for the stored folder, or "Error: …" when the read failed.
class SyncFolder : public Gtk::Box {
 public:
  SyncFolder(std::function<std::string()> syncRoot, SyncFolderPickerCollaborators picker);

  // Reads the folder again; a new non-empty path gets a new picker.
  void refresh();
  SyncFolderPicker* picker() { return picker_.get(); }
  Gtk::Label* errorLabel() { return error_.get(); }

 private:
  std::function<std::string()> sync_root_;
  SyncFolderPickerCollaborators with_;
  std::unique_ptr<SyncFolderPicker> picker_;
  std::unique_ptr<Gtk::Label> error_;
};

class NodeId : public Gtk::Box {
 public:
  NodeId(std::string nodeId, std::function<bool(const std::string&)> copyToClipboard);
  ~NodeId() override;

  Gtk::Label& nodeIdLabel() { return value_; }
  Gtk::Button& copyButton() { return copy_; }

 private:
  std::string node_id_;
  std::function<bool(const std::string&)> copy_to_clipboard_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  Gtk::Label heading_{"Node ID"};
  Gtk::Label hint_;
  Gtk::Box row_{Gtk::ORIENTATION_HORIZONTAL, 6};
  Gtk::Label value_;
  Gtk::Button copy_;
  Gtk::Image copy_icon_;
};

class SynchronizationView : public BaseScaffold {
 public:
  explicit SynchronizationView(SynchronizationViewServices services);
  ~SynchronizationView() override;

  SyncStatusNotices& notices() { return *notices_; }
  PrivacySection& privacy() { return *privacy_; }
  HttpSyncOptionSection* httpSection() { return http_.get(); }
  SyncFolder& folder() { return *folder_; }
  NodeId& nodeId() { return *node_id_; }

 private:
  SynchronizationViewServices services_;
  Gtk::ScrolledWindow scroller_;
  Gtk::Box list_{Gtk::ORIENTATION_VERTICAL, 16};
  std::unique_ptr<SyncStatusNotices> notices_;
  std::unique_ptr<PrivacySection> privacy_;
  std::unique_ptr<HttpSyncOptionSection> http_;
  Gtk::Box folder_header_{Gtk::ORIENTATION_VERTICAL, 2};
  Gtk::Label folder_heading_{"Shared Folder Sync"};
  Gtk::Label folder_hint_{"Sync your data between devices through a shared folder"};
  std::unique_ptr<SyncFolder> folder_;
  std::unique_ptr<NodeId> node_id_;
  std::vector<std::unique_ptr<Gtk::Separator>> dividers_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  Subscription settings_changes_;
};

// The routed page: the view inside a route, an empty 0 x 0 box otherwise.
class SynchronizationPage : public Gtk::Box {
 public:
  SynchronizationPage(bool insideRoute, std::function<SynchronizationViewServices()> services);

  // Nullptr outside a route.
  SynchronizationView* view() { return view_.get(); }

 private:
  std::unique_ptr<SynchronizationView> view_;
};

}  // namespace qv::synchronization
