#include "quillvane/screens/synchronization/sync_status_notices.h"

#include <glibmm/markup.h>

#include <utility>

#include "base/async/detach.h"
#include "quillvane/bloc/synchronization_bloc.h"
#include "quillvane/synchronization/synchronization_governor.h"
#include "quillvane/widgets/snack_bar/app_snack_bar.h"

namespace qv::synchronization {

namespace {

void styleText(Gtk::Label& label, const char* styleClass) {
  label.set_xalign(0);
  label.set_line_wrap(true);
  label.get_style_context()->add_class(styleClass);
}

// A small title in the theme's error colour.
std::unique_ptr<Gtk::Label> errorTitle(const std::string& text) {
  auto label = std::make_unique<Gtk::Label>();
  label->set_markup("<b>" + Glib::Markup::escape_text(text) + "</b>");
  styleText(*label, "qv-error-text");
  return label;
}

}  // namespace

std::string syncUpdateRequiredExplanation(SyncEventSource source) {
  const std::string cause = static_cast<int>(source) > 0
                                ? "The sync server uses a newer version of Quillvane than this app."
                                : "Another device has written data from a newer version of Quillvane to the shared "
                                  "sync folder.";
  return cause + " Sync is paused on this device until you update Quillvane. Changes you make here stay saved on "
                 "this device.";
}

SyncNoticeSource syncNoticeSourceFrom(std::shared_ptr<SynchronizationGovernor> governor,
                                      std::shared_ptr<SynchronizationBloc> settings) {
  SyncNoticeSource source;
  source.updateRequired = [governor] { return governor->updateRequired(); };
  source.isSyncingError = [governor] { return governor->isSyncingError(); };
  source.events = governor->eventPipe();
  source.resetFileSync = [governor] { return governor->resetFileSync(); };
  source.syncRoot = [settings] { return settings->getSyncRoot(); };
  return source;
}

// --- Version error

SyncVersionError::SyncVersionError(SyncNoticeSource source, std::function<void()> closePage)
    : Gtk::Box(Gtk::ORIENTATION_VERTICAL, 8), source_(std::move(source)), close_page_(std::move(closePage)) {
  set_name("sync-version-error");
  const bool needsReset = source_.isSyncingError && source_.isSyncingError();
  const std::string root = needsReset && source_.syncRoot ? source_.syncRoot() : "";
  if (root.empty()) {
    hide();
    set_no_show_all(true);
    return;
  }
  title_ = errorTitle(kIncompatibleVersionTitle);
  text_ = std::make_unique<Gtk::Label>(kIncompatibleVersionText);
  styleText(*text_, "qv-body");
  reset_ = std::make_unique<Gtk::Button>("Reset Sync");
  reset_->get_style_context()->add_class("qv-outlined");
  reset_->set_halign(Gtk::ALIGN_START);
  reset_->get_accessible()->set_name("Reset Sync");
  reset_->signal_clicked().connect([this] {
    // Out of the button's handler: a reset that succeeds closes the page.
    auto alive = alive_;
    Glib::signal_idle().connect_once([this, alive] {
      if (*alive) runReset();
    });
  });
  pack_start(*title_, Gtk::PACK_SHRINK);
  pack_start(*text_, Gtk::PACK_SHRINK);
  pack_start(*reset_, Gtk::PACK_SHRINK);
  show_all_children();
}

SyncVersionError::~SyncVersionError() { *alive_ = false; }

void SyncVersionError::runReset() {
  auto alive = alive_;
  detach([](SyncVersionError* self, std::shared_ptr<bool> alive) -> Task<void> {
    std::optional<FilesystemResetResult> result;
    bool failed = false;
    try {
      result = co_await self->source_.resetFileSync();
    } catch (...) {
      failed = true;
    }
    if (!*alive) co_return;
    if (failed) {
      showAppSnackBar(*self, kResetFailedBackupMessage, AppSnackBarSeverity::error);
      co_return;
    }
    switch (*result) {
      case FilesystemResetResult::reset:
        if (self->close_page_) self->close_page_();
        break;
      case FilesystemResetResult::unreadableContents:
        showAppSnackBar(*self, kResetUnreadableMessage, AppSnackBarSeverity::warning);
        break;
      case FilesystemResetResult::notReset:
        showAppSnackBar(*self, kResetNotResetMessage, AppSnackBarSeverity::warning);
        break;
    }
  }(this, alive));
}

// --- Banner

SyncUpdateRequiredBanner::SyncUpdateRequiredBanner(SyncNoticeSource source, FallbackBuilder fallback)
    : Gtk::Box(Gtk::ORIENTATION_VERTICAL, 0), source_(std::move(source)), build_fallback_(std::move(fallback)) {
  set_name("sync-update-required-banner");
  pack_start(row_, Gtk::PACK_SHRINK);
  last_ = read();
  redraw();
  if (source_.events) {
    // The pipe replays its latest event at once; that reading is the one above.
    events_ = source_.events->listen([this](const SyncEvent&) {
      const Reading now = read();
      if (now == last_) return;
      last_ = now;
      redraw();
    });
  }
}

SyncUpdateRequiredBanner::~SyncUpdateRequiredBanner() { events_.cancel(); }

SyncUpdateRequiredBanner::Reading SyncUpdateRequiredBanner::read() const {
  Reading reading;
  if (source_.updateRequired) {
    if (std::optional<SyncUpdateRequiredException> required = source_.updateRequired()) {
      reading.source = required->source();
      reading.remoteVersion = required->remoteSchemaVersion();
    }
  }
  reading.syncingError = source_.isSyncingError && source_.isSyncingError();
  return reading;
}

void SyncUpdateRequiredBanner::clear() {
  if (icon_) row_.remove(*icon_);
  if (texts_) row_.remove(*texts_);
  if (fallback_) remove(*fallback_);
  icon_.reset();
  title_.reset();
  explanation_.reset();
  texts_.reset();
  fallback_.reset();
  get_accessible()->set_role(Atk::ROLE_FILLER);
  get_accessible()->set_name("");
}

void SyncUpdateRequiredBanner::redraw() {
  clear();
  const std::optional<SyncUpdateRequiredException> required =
      source_.updateRequired ? source_.updateRequired() : std::nullopt;
  if (!required) {
    row_.hide();
    if (last_.syncingError && build_fallback_) {
      fallback_ = build_fallback_();
      pack_start(*fallback_, Gtk::PACK_SHRINK);
      fallback_->show();
    }
    return;
  }
  icon_ = std::make_unique<Gtk::Image>();
  icon_->set_from_icon_name("software-update-urgent-symbolic", Gtk::ICON_SIZE_LARGE_TOOLBAR);
  icon_->get_style_context()->add_class("qv-error-text");
  icon_->set_valign(Gtk::ALIGN_START);
  texts_ = std::make_unique<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 4);
  title_ = errorTitle(kUpdateRequiredTitle);
  explanation_ = std::make_unique<Gtk::Label>(syncUpdateRequiredExplanation(required->source()));
  styleText(*explanation_, "qv-body");
  texts_->pack_start(*title_, Gtk::PACK_SHRINK);
  texts_->pack_start(*explanation_, Gtk::PACK_SHRINK);
  row_.pack_start(*icon_, Gtk::PACK_SHRINK);
  row_.pack_start(*texts_, Gtk::PACK_EXPAND_WIDGET);
  // A live region: assistive technology announces the banner when it appears.
  get_accessible()->set_role(Atk::ROLE_NOTIFICATION);
  get_accessible()->set_name(std::string(kUpdateRequiredTitle));
  get_accessible()->set_description(explanation_->get_text());
  row_.show_all();
}

// --- Column

SyncStatusNotices::SyncStatusNotices(Options options) : Gtk::Box(Gtk::ORIENTATION_VERTICAL, 12) {
  set_name("sync-status-notices");
  for (const NoticeBuilder& build : options.notices) {
    if (!build) continue;
    std::unique_ptr<Gtk::Widget> notice = build();
    if (!notice) continue;
    pack_start(*notice, Gtk::PACK_SHRINK);
    notices_.push_back(std::move(notice));
  }
  if (options.updates) {
    SyncNoticeSource source = *options.updates;
    std::function<void()> closePage = options.closePage;
    banner_ = std::make_unique<SyncUpdateRequiredBanner>(source, [source, closePage] {
      return std::make_unique<SyncVersionError>(source, closePage);
    });
    pack_start(*banner_, Gtk::PACK_SHRINK);
  }
}

}  // namespace qv::synchronization
