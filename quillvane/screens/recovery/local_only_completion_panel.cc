#include "quillvane/screens/recovery/local_only_completion_panel.h"

#include <utility>

#include "base/async/detach.h"

namespace qv::recovery_screens {

LocalOnlyCompletionPanel::LocalOnlyCompletionPanel(
    std::shared_ptr<recovery::PersonalRecoveryLocalOnlyCompletion> completion)
    : Gtk::Box(Gtk::ORIENTATION_VERTICAL, 8), completion_(std::move(completion)) {
  set_name("local-only-completion-panel");
  get_accessible()->set_name("Local-only completion");
  for (Gtk::Label* label : {&explanation_, &message_}) {
    label->set_xalign(0);
    label->set_line_wrap(true);
    label->get_style_context()->add_class("qv-body");
  }
  explanation_.set_text(kLocalOnlyExplanation);
  message_.get_accessible()->set_name("Local-only completion status");
  pack_start(explanation_, Gtk::PACK_SHRINK);
  pack_start(complete_, Gtk::PACK_SHRINK);
  pack_start(message_, Gtk::PACK_SHRINK);
  set_no_show_all(true);
  complete_.signal_clicked().connect([this] { completeRecovery(); });
  redraw();
  if (!completion_) return;
  detach([](LocalOnlyCompletionPanel* self, std::shared_ptr<bool> alive) -> Task<void> {
    bool ready = false;
    try {
      Task<bool> asking = self->completion_->isReadyToComplete();
      ready = co_await std::move(asking);
    } catch (...) {
      ready = false;
    }
    if (!*alive) co_return;
    self->asked_ = true;
    self->ready_ = ready;
    self->redraw();
  }(this, alive_));
}

LocalOnlyCompletionPanel::~LocalOnlyCompletionPanel() { *alive_ = false; }

void LocalOnlyCompletionPanel::redraw() {
  if (!ready_) {
    hide();
    return;
  }
  complete_.showBusy(busy_, "Complete recovery on this device");
  explanation_.show();
  complete_.show();
  if (message_text_) {
    message_.set_text(*message_text_);
    message_.show();
  } else {
    message_.hide();
  }
  show();
}

void LocalOnlyCompletionPanel::completeRecovery() {
  if (busy_ || !ready_ || !completion_) return;
  busy_ = true;
  message_text_.reset();
  redraw();
  detach([](LocalOnlyCompletionPanel* self, std::shared_ptr<bool> alive) -> Task<void> {
    std::string outcome = kLocalOnlyCompleted;
    try {
      Task<void> running = self->completion_->complete();
      co_await std::move(running);
    } catch (...) {
      outcome = kLocalOnlyFailed;
    }
    if (!*alive) co_return;
    self->message_text_ = outcome;
    self->busy_ = false;
    self->redraw();
  }(this, alive_));
}

}  // namespace qv::recovery_screens
