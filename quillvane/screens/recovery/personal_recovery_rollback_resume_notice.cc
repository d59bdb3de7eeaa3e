#include "quillvane/screens/recovery/personal_recovery_rollback_resume_notice.h"

#include <glibmm/markup.h>

#include <utility>

#include "base/async/detach.h"

namespace qv::recovery_screens {

PersonalRecoveryRollbackResumeNotice::PersonalRecoveryRollbackResumeNotice(
    PersonalRecoveryRollbackResumeServices services)
    : Gtk::Box(Gtk::ORIENTATION_VERTICAL, 0), services_(std::move(services)) {
  set_name("personal-recovery-rollback-resume-notice");
  card_.get_style_context()->add_class("qv-card");
  card_.set_no_show_all(true);
  pack_start(card_, Gtk::PACK_SHRINK);
  ask();
}

PersonalRecoveryRollbackResumeNotice::~PersonalRecoveryRollbackResumeNotice() { *alive_ = false; }

Task<PersonalRecoveryRollbackResumeNotice::Answer> PersonalRecoveryRollbackResumeNotice::resumeNeeded() {
  if (!services_.inspectHold || !services_.orchestrator) co_return Answer::no;
  auto orchestrator = services_.orchestrator;
  try {
    Task<recovery_hold::LocalRecoveryPendingInspection> inspecting = services_.inspectHold();
    const recovery_hold::LocalRecoveryPendingInspection inspection = co_await std::move(inspecting);
    if (inspection.reason != recovery_hold::LocalRecoveryBlockerReason::none) co_return Answer::no;
    Task<std::optional<journals::PersonalRecoveryRollbackJournal>> reading = orchestrator->readJournal();
    const std::optional<journals::PersonalRecoveryRollbackJournal> journal = co_await std::move(reading);
    const bool waiting = journal && journal->phase == journals::PersonalRecoveryRollbackPhase::localMaterialCleaned;
    co_return waiting ? Answer::yes : Answer::no;
  } catch (...) {
    co_return Answer::failed;
  }
}

void PersonalRecoveryRollbackResumeNotice::ask() {
  const int question = ++question_;
  answered_ = false;
  detach([](PersonalRecoveryRollbackResumeNotice* self, std::shared_ptr<bool> alive, int question) -> Task<void> {
    Task<Answer> asking = self->resumeNeeded();
    const Answer answer = co_await std::move(asking);
    if (!*alive || question != self->question_) co_return;
    self->present(answer);
  }(this, alive_, question));
}

void PersonalRecoveryRollbackResumeNotice::present(Answer answer) {
  answered_ = true;
  for (Gtk::Widget* child : card_.get_children()) card_.remove(*child);
  // The panel may be the one whose completion asked: it goes once that is over.
  if (panel_) {
    auto* leaving = panel_.release();
    Glib::signal_idle().connect_once([leaving] { delete leaving; });
  }
  heading_.reset();
  text_.reset();
  card_.get_style_context()->remove_class("qv-error-text");
  if (answer == Answer::no) {
    card_.hide();
    get_accessible()->set_name("");
    return;
  }
  if (answer == Answer::failed) {
    text_ = wrappedText(kRollbackResumeReadFailed, "qv-error-text");
    card_.pack_start(*text_, Gtk::PACK_SHRINK);
    get_accessible()->set_name(kRollbackResumeReadFailed);
  } else {
    heading_ = std::make_unique<Gtk::Label>();
    heading_->set_markup("<b>" + Glib::Markup::escape_text(kRollbackResumeHeading) + "</b>");
    heading_->set_xalign(0);
    text_ = wrappedText(kRollbackResumeText);
    auto alive = alive_;
    panel_ = std::make_unique<PersonalRecoveryRollbackPanel>(services_.orchestrator, [this, alive] {
      if (*alive) ask();
    });
    card_.pack_start(*heading_, Gtk::PACK_SHRINK);
    card_.pack_start(*text_, Gtk::PACK_SHRINK);
    card_.pack_start(*panel_, Gtk::PACK_SHRINK);
    get_accessible()->set_name(kRollbackResumeHeading);
  }
  showContents(card_);
  card_.show();
}

}  // namespace qv::recovery_screens
