#include "quillvane/screens/recovery/server_completion_resume_panel.h"

#include <utility>

#include "base/async/detach.h"
#include "quillvane/screens/recovery/recovery_panel_parts.h"

namespace qv::recovery_screens {

using journals::PersonalRecoveryCompletionJournal;

ServerCompletionResumePanel::ServerCompletionResumePanel()
    : ServerCompletionResumePanel(sessionServerCompletionResumeServices()) {}

ServerCompletionResumePanel::ServerCompletionResumePanel(ServerCompletionResumeServices services)
    : Gtk::Box(Gtk::ORIENTATION_VERTICAL, 0), services_(std::move(services)) {
  set_name("server-completion-resume-panel");
  set_no_show_all(true);
  if (!services_.readCompletionJournal || !services_.completionPanel) {
    settled_ = true;
    return;
  }
  detach([](ServerCompletionResumePanel* self, std::shared_ptr<bool> alive) -> Task<void> {
    std::optional<PersonalRecoveryCompletionJournal> journal;
    try {
      Task<std::optional<PersonalRecoveryCompletionJournal>> reading = self->services_.readCompletionJournal();
      journal = co_await std::move(reading);
    } catch (...) {
      journal.reset();
    }
    if (!*alive) co_return;
    self->settled_ = true;
    const bool unfinished = journal && !journal->isLocalOnly() &&
                            journal->phase != journals::PersonalRecoveryCompletionPhase::completed;
    if (!unfinished) co_return;
    self->panel_ = self->services_.completionPanel();
    if (!self->panel_) co_return;
    self->pack_start(*self->panel_, Gtk::PACK_SHRINK);
    showContents(*self);
    self->show();
  }(this, alive_));
}

ServerCompletionResumePanel::~ServerCompletionResumePanel() { *alive_ = false; }

}  // namespace qv::recovery_screens
