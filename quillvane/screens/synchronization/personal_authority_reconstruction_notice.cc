#include "quillvane/screens/synchronization/personal_authority_reconstruction_notice.h"

#include <utility>

#include "base/async/detach.h"

namespace qv::synchronization {
namespace authority_notice_detail {

std::unique_ptr<Gtk::Label> noticeLabel(const std::string& text, const char* styleClass) {
  auto label = std::make_unique<Gtk::Label>(text);
  label->set_line_wrap(true);
  label->set_xalign(0);
  label->set_halign(Gtk::ALIGN_START);
  label->get_style_context()->add_class(styleClass);
  label->get_accessible()->set_name(text);
  return label;
}

bool isConflict(const PersonalAuthorityStatus& status) {
  return status.reasonCode && *status.reasonCode == "authority_server_conflict";
}

}  // namespace authority_notice_detail
using namespace authority_notice_detail;

PersonalAuthorityReconstructionNotice::PersonalAuthorityReconstructionNotice(PersonalAuthorityNoticeServices services)
    : Gtk::Box(Gtk::ORIENTATION_VERTICAL, 8), services_(std::move(services)) {
  set_name("personal-authority-reconstruction-notice");
  // Hidden while it has nothing to say, so its own map never comes: it
  // follows the gate from the time it stands in a window.
  placed_ = signal_hierarchy_changed().connect([this](Gtk::Widget*) { followWhileInAWindow(); });
  redraw();
}

PersonalAuthorityReconstructionNotice::~PersonalAuthorityReconstructionNotice() {
  *alive_ = false;
  // Leaving the window as it goes must not call back into a half-destroyed notice.
  placed_.disconnect();
  changes_.cancel();
}

void PersonalAuthorityReconstructionNotice::followWhileInAWindow() {
  const bool inWindow = get_toplevel() != nullptr && get_toplevel()->get_is_toplevel();
  if (inWindow == following_ || !services_.lifecycle) return;
  following_ = inWindow;
  if (!inWindow) {
    changes_.cancel();
    return;
  }
  changes_ = services_.lifecycle->addListener([this] { redraw(); });
  // What changed before it was placed.
  redraw();
}

std::optional<PersonalAuthorityStatus> PersonalAuthorityReconstructionNotice::shownStatus() const {
  if (services_.lifecycle) return services_.lifecycle->status();
  return own_status_;
}

void PersonalAuthorityReconstructionNotice::redraw() {
  for (Gtk::Widget* child : get_children()) remove(*child);
  title_.reset();
  text_.reset();
  failure_.reset();
  primary_.reset();
  open_.reset();
  buttons_.reset();
  message_.reset();
  details_.reset();
  const std::optional<PersonalAuthorityStatus> status = shownStatus();
  if (!status || !status->needsAttention()) {
    hide();
    return;
  }
  const bool setup = status->state == PersonalAuthorityState::setupInProgress;
  const bool recovery = status->state == PersonalAuthorityState::recoveryInProgress;
  const char* title = setup ? kAuthoritySetupTitle
                      : recovery ? kAuthorityRecoveryTitle
                      : isConflict(*status) ? kAuthorityConflictTitle
                                            : kAuthorityCheckTitle;
  const char* text = setup ? kAuthoritySetupText
                     : recovery ? kAuthorityRecoveryText
                     : isConflict(*status) ? kAuthorityConflictText
                                           : kAuthorityCheckText;
  title_ = noticeLabel(title, "qv-title");
  text_ = noticeLabel(text, "qv-body");
  pack_start(*title_, Gtk::PACK_SHRINK);
  pack_start(*text_, Gtk::PACK_SHRINK);
  if (failed_) {
    failure_ = noticeLabel(setup ? kAuthoritySetupFailed : kAuthorityCheckFailed, "qv-error-text");
    pack_start(*failure_, Gtk::PACK_SHRINK);
  }
  buttons_ = std::make_unique<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 8);
  if (services_.lifecycle && !recovery) {
    const char* label = busy_ ? (setup ? "Working\u2026" : "Checking\u2026") : (setup ? "Finish setup" : "Try again");
    primary_ = std::make_unique<Gtk::Button>(label);
    primary_->get_style_context()->add_class("qv-filled");
    primary_->get_accessible()->set_name(label);
    primary_->set_sensitive(!busy_);
    primary_->signal_clicked().connect([this] {
      auto alive = alive_;
      Glib::signal_idle().connect_once([this, alive] {
        if (*alive) runPrimary();
      });
    });
    buttons_->pack_start(*primary_, Gtk::PACK_SHRINK);
  }
  open_ = std::make_unique<Gtk::Button>("Open Data access");
  open_->get_style_context()->add_class("qv-text-button");
  open_->get_accessible()->set_name("Open Data access");
  open_->set_sensitive(!busy_);
  open_->signal_clicked().connect([this] {
    auto alive = alive_;
    Glib::signal_idle().connect_once([this, alive] {
      if (*alive) openDataAccess();
    });
  });
  buttons_->pack_start(*open_, Gtk::PACK_SHRINK);
  pack_start(*buttons_, Gtk::PACK_SHRINK);
  details_ = std::make_unique<Gtk::Expander>("Technical details");
  details_->get_accessible()->set_name("Technical details");
  message_ = std::make_unique<Gtk::Label>(status->message);
  message_->set_selectable(true);
  message_->set_line_wrap(true);
  message_->set_xalign(0);
  message_->get_accessible()->set_name(status->message);
  details_->add(*message_);
  pack_start(*details_, Gtk::PACK_SHRINK);
  set_no_show_all(false);
  show_all();
}

void PersonalAuthorityReconstructionNotice::runPrimary() {
  if (busy_ || !services_.lifecycle) return;
  busy_ = true;
  failed_ = false;
  const PersonalAuthorityStatus current = own_status_ ? *own_status_ : services_.lifecycle->status();
  const bool setup = current.state == PersonalAuthorityState::setupInProgress;
  redraw();
  auto alive = alive_;
  detach([](PersonalAuthorityReconstructionNotice* self, std::shared_ptr<bool> alive, bool finishSetup) -> Task<void> {
    std::optional<PersonalAuthorityStatus> result;
    bool failed = false;
    try {
      if (finishSetup) {
        if (!self->services_.finishSetup) throw std::runtime_error("The saved setup cannot be resumed here.");
        result = co_await self->services_.finishSetup(self);
      } else {
        result = co_await self->services_.retry();
      }
    } catch (...) {
      failed = true;
    }
    if (!*alive) co_return;
    if (result) self->own_status_ = result;
    self->failed_ = failed;
    self->busy_ = false;
    self->redraw();
  }(this, alive, setup));
}

void PersonalAuthorityReconstructionNotice::openDataAccess() {
  if (busy_ || !services_.openDataAccess) return;
  auto alive = alive_;
  detach([](PersonalAuthorityReconstructionNotice* self, std::shared_ptr<bool> alive) -> Task<void> {
    try {
      co_await self->services_.openDataAccess();
    } catch (...) {
    }
    if (*alive) self->redraw();
  }(this, alive));
}

}  // namespace qv::synchronization
