#include "quillvane/screens/synchronization/synchronization_view.h"

#include <utility>

#include "base/async/detach.h"
#include "quillvane/bloc/synchronization_bloc.h"
#include "quillvane/di/di.h"
#include "quillvane/services/keys/epoch_key_manager.h"
#include "quillvane/services/keys/provisioning/epoch_key_provisioning_service.h"
#include "quillvane/synchronization/synchronization_governor.h"
#include "quillvane/utils/app_logger.h"
#include "quillvane/widgets/snack_bar/app_snack_bar.h"

namespace qv::synchronization {

namespace {

void styleText(Gtk::Label& label, const char* styleClass) {
  label.set_xalign(0);
  label.set_line_wrap(true);
  label.get_style_context()->add_class(styleClass);
}

std::string describe(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

}  // namespace

// --- Clipboard

bool copyToGtkClipboard(const std::string& text) {
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr) return false;
  GtkClipboard* clipboard = gtk_clipboard_get_for_display(display, GDK_SELECTION_CLIPBOARD);
  if (clipboard == nullptr) return false;
  gtk_clipboard_set_text(clipboard, text.c_str(), static_cast<gint>(text.size()));
  // The text counts as copied only when this process now owns the clipboard.
  gchar* held = gtk_clipboard_wait_for_text(clipboard);
  const bool copied = held != nullptr && text == held;
  g_free(held);
  if (copied) gtk_clipboard_store(clipboard);
  return copied;
}

// --- Privacy

PrivacySection::PrivacySection(PrivacyCheck check, std::function<Task<void>()> openDataAccess)
    : Gtk::Box(Gtk::ORIENTATION_VERTICAL, 8), check_(std::move(check)), open_data_access_(std::move(openDataAccess)) {
  set_name("privacy-section");
  styleText(heading_, "qv-title");
  pack_start(heading_, Gtk::PACK_SHRINK);
  icon_.set_valign(Gtk::ALIGN_START);
  styleText(status_, "qv-body");
  status_row_.pack_start(icon_, Gtk::PACK_SHRINK);
  status_row_.pack_start(status_, Gtk::PACK_EXPAND_WIDGET);
  pack_start(status_row_, Gtk::PACK_SHRINK);

  auto* entry = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 12);
  auto* security = Gtk::make_managed<Gtk::Image>();
  security->set_from_icon_name("security-high-symbolic", Gtk::ICON_SIZE_LARGE_TOOLBAR);
  auto* texts = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 2);
  auto* title = Gtk::make_managed<Gtk::Label>("Data access");
  styleText(*title, "qv-body");
  auto* subtitle = Gtk::make_managed<Gtk::Label>("Manage access and records protected on this device");
  styleText(*subtitle, "qv-muted");
  texts->pack_start(*title, Gtk::PACK_SHRINK);
  texts->pack_start(*subtitle, Gtk::PACK_SHRINK);
  auto* chevron = Gtk::make_managed<Gtk::Image>();
  chevron->set_from_icon_name("go-next-symbolic", Gtk::ICON_SIZE_BUTTON);
  entry->pack_start(*security, Gtk::PACK_SHRINK);
  entry->pack_start(*texts, Gtk::PACK_EXPAND_WIDGET);
  entry->pack_start(*chevron, Gtk::PACK_SHRINK);
  data_access_.add(*entry);
  data_access_.set_relief(Gtk::RELIEF_NONE);
  data_access_.get_style_context()->add_class("qv-list-tile");
  data_access_.get_accessible()->set_name("Data access");
  data_access_.get_accessible()->set_description("Manage access and records protected on this device");
  auto alive = alive_;
  data_access_.signal_clicked().connect([this, alive] {
    Glib::signal_idle().connect_once([this, alive] {
      if (!*alive || !open_data_access_) return;
      detach([](PrivacySection* self, std::shared_ptr<bool> alive) -> Task<void> {
        co_await self->open_data_access_();
        if (*alive) co_await self->load();
      }(this, alive));
    });
  });
  pack_start(data_access_, Gtk::PACK_SHRINK);
  render();
  show_all_children();
}

PrivacySection::~PrivacySection() {
  *alive_ = false;
  changes_.cancel();
}

void PrivacySection::on_realize() {
  Gtk::Box::on_realize();
  if (started_) return;
  started_ = true;
  if (check_.settingsChanged) {
    auto alive = alive_;
    changes_ = check_.settingsChanged->listen([this, alive](const SyncSettingsChange&) {
      if (*alive) detach(load());
    });
  }
  detach(load());
}

Task<void> PrivacySection::load() {
  auto alive = alive_;
  bool anySync = false;
  bool configured = false;
  bool failed = false;
  try {
    if (check_.isAnySyncEnabled) anySync = co_await check_.isAnySyncEnabled();
    if (check_.isEncryptionConfigured) configured = co_await check_.isEncryptionConfigured();
  } catch (...) {
    failed = true;
  }
  if (!*alive) co_return;
  ++loads_finished_;
  if (failed) co_return;
  configured_ = configured;
  any_sync_ = anySync;
  loading_ = false;
  render();
}

void PrivacySection::render() {
  icon_name_ = configured_ ? kProtectedIcon : kUnprotectedIcon;
  icon_.set_from_icon_name(icon_name_, Gtk::ICON_SIZE_LARGE_TOOLBAR);
  icon_.get_accessible()->set_name(configured_ ? "Protected" : "Not yet protected");
  std::string text = loading_ ? kCheckingEncryptionStatus : configured_ ? kDataProtected : kSetUpEncryption;
  if (any_sync_) text += kSyncingRequiresEncryption;
  status_.set_text(text);
}

// --- Folder

SyncFolder::SyncFolder(std::function<std::string()> syncRoot, SyncFolderPickerCollaborators picker)
    : Gtk::Box(Gtk::ORIENTATION_VERTICAL, 0), sync_root_(std::move(syncRoot)), with_(std::move(picker)) {
  set_name("sync-folder");
  refresh();
}

void SyncFolder::refresh() {
  std::string root;
  try {
    root = sync_root_ ? sync_root_() : "";
  } catch (...) {
    picker_.reset();
    if (!error_) {
      error_ = std::make_unique<Gtk::Label>();
      styleText(*error_, "qv-body");
      pack_start(*error_, Gtk::PACK_SHRINK);
    }
    error_->set_text("Error: " + describe(std::current_exception()));
    error_->show();
    return;
  }
  error_.reset();
  // A picker keeps its state while the folder is the one it shows.
  if (picker_ && (root.empty() || root == picker_->path())) {
    picker_->rebuild();
    return;
  }
  picker_ = std::make_unique<SyncFolderPicker>(root, with_);
  pack_start(*picker_, Gtk::PACK_SHRINK);
  picker_->show();
}

// --- Node id

NodeId::NodeId(std::string nodeId, std::function<bool(const std::string&)> copyToClipboard)
    : Gtk::Box(Gtk::ORIENTATION_VERTICAL, 4), node_id_(std::move(nodeId)), copy_to_clipboard_(std::move(copyToClipboard)) {
  set_name("node-id");
  styleText(heading_, "qv-body");
  hint_.set_text("Identifies this device in the shared sync folder. Useful when troubleshooting sync.");
  styleText(hint_, "qv-muted");
  value_.set_text(node_id_);
  value_.set_selectable(true);
  value_.set_xalign(0);
  value_.set_ellipsize(Pango::ELLIPSIZE_MIDDLE);
  value_.get_style_context()->add_class("qv-muted");
  value_.get_accessible()->set_name(node_id_);
  copy_icon_.set_from_icon_name("edit-copy-symbolic", Gtk::ICON_SIZE_BUTTON);
  copy_.add(copy_icon_);
  copy_.set_relief(Gtk::RELIEF_NONE);
  copy_.get_style_context()->add_class("qv-text");
  copy_.set_tooltip_text("Copy Node ID");
  copy_.get_accessible()->set_name("Copy Node ID");
  auto alive = alive_;
  copy_.signal_clicked().connect([this, alive] {
    const bool copied = copy_to_clipboard_ && copy_to_clipboard_(node_id_);
    if (!*alive) return;
    if (copied) {
      showAppSnackBar(*this, kNodeIdCopied, AppSnackBarSeverity::info);
    } else {
      showAppSnackBar(*this, kNodeIdNotCopied, AppSnackBarSeverity::error);
    }
  });
  pack_start(heading_, Gtk::PACK_SHRINK);
  pack_start(hint_, Gtk::PACK_SHRINK);
  row_.pack_start(value_, Gtk::PACK_EXPAND_WIDGET);
  row_.pack_start(copy_, Gtk::PACK_SHRINK);
  pack_start(row_, Gtk::PACK_SHRINK);
  show_all_children();
}

NodeId::~NodeId() { *alive_ = false; }

// --- View

SynchronizationView::SynchronizationView(SynchronizationViewServices services)
    : BaseScaffold("Privacy and Sync", {}, Options{}), services_(std::move(services)) {
  set_name("synchronization-view");
  auto divider = [this] {
    dividers_.push_back(std::make_unique<Gtk::Separator>());
    list_.pack_start(*dividers_.back(), Gtk::PACK_SHRINK);
  };
  SyncStatusNotices::Options notices;
  notices.notices = services_.notices;
  notices.updates = services_.updates;
  notices.closePage = services_.closePage;
  notices_ = std::make_unique<SyncStatusNotices>(std::move(notices));
  list_.pack_start(*notices_, Gtk::PACK_SHRINK);
  privacy_ = std::make_unique<PrivacySection>(services_.privacy, services_.openDataAccess);
  list_.pack_start(*privacy_, Gtk::PACK_SHRINK);
  divider();
  if (services_.http) {
    http_ = std::make_unique<HttpSyncOptionSection>(*services_.http);
    list_.pack_start(*http_, Gtk::PACK_SHRINK);
  }
  divider();
  styleText(folder_heading_, "qv-title");
  styleText(folder_hint_, "qv-muted");
  folder_header_.set_name("shared-folder-sync-header");
  folder_header_.pack_start(folder_heading_, Gtk::PACK_SHRINK);
  folder_header_.pack_start(folder_hint_, Gtk::PACK_SHRINK);
  list_.pack_start(folder_header_, Gtk::PACK_SHRINK);
  folder_ = std::make_unique<SyncFolder>(services_.syncRoot, services_.folder);
  list_.pack_start(*folder_, Gtk::PACK_SHRINK);
  divider();
  node_id_ = std::make_unique<NodeId>(services_.nodeId ? services_.nodeId() : "", services_.copyToClipboard);
  list_.pack_start(*node_id_, Gtk::PACK_SHRINK);

  list_.set_margin_start(6);
  list_.set_margin_end(6);
  list_.set_margin_bottom(16);
  scroller_.set_policy(Gtk::POLICY_NEVER, Gtk::POLICY_AUTOMATIC);
  scroller_.add(list_);
  body().pack_start(scroller_, Gtk::PACK_EXPAND_WIDGET);
  trackScrolling(scroller_);
  show_all_children();

  if (services_.privacy.settingsChanged) {
    // A settings change rebuilds the screen: the folder is read again, after
    // the change's own caller has taken its result.
    auto alive = alive_;
    settings_changes_ = services_.privacy.settingsChanged->listen([this, alive](const SyncSettingsChange&) {
      Glib::signal_idle().connect_once([this, alive] {
        if (*alive) folder_->refresh();
      });
    });
  }
}

SynchronizationView::~SynchronizationView() {
  *alive_ = false;
  settings_changes_.cancel();
}

// --- Page

SynchronizationPage::SynchronizationPage(bool insideRoute, std::function<SynchronizationViewServices()> services)
    : Gtk::Box(Gtk::ORIENTATION_VERTICAL, 0) {
  set_name("synchronization-page");
  if (!insideRoute || !services) {
    set_size_request(0, 0);
    return;
  }
  view_ = std::make_unique<SynchronizationView>(services());
  pack_start(*view_, Gtk::PACK_EXPAND_WIDGET);
  view_->show();
}

}  // namespace qv::synchronization
