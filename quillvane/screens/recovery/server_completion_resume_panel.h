// Resumes a server completion that a restart interrupted: while the
// completion journal is a server one that has not reached `completed`, it
// shows the completion panel, which reloads the journal's sync selection
// and offers to continue. Nothing otherwise, also while the read is
// outstanding and when it fails. Loop thread only.
#pragma once

#include <gtkmm.h>

#include <functional>
#include <memory>

#include "quillvane/screens/recovery/personal_recovery_completion_outcome_notice.h"

namespace qv::recovery_screens {

struct ServerCompletionResumeServices {
  // The server completion's journal reader; empty: nothing is shown.
  CompletionJournalReader readCompletionJournal;
  std::function<std::unique_ptr<Gtk::Widget>()> completionPanel;
};

// Through the registered server completion; empty without one.
ServerCompletionResumeServices sessionServerCompletionResumeServices();

class ServerCompletionResumePanel : public Gtk::Box {
 public:
  // With the current session's services.
  ServerCompletionResumePanel();
  explicit ServerCompletionResumePanel(ServerCompletionResumeServices services);
  ~ServerCompletionResumePanel() override;

  bool settled() const { return settled_; }
  // Nullptr while not shown.
  Gtk::Widget* completionPanel() { return panel_.get(); }

 private:
  ServerCompletionResumeServices services_;
  bool settled_ = false;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  std::unique_ptr<Gtk::Widget> panel_;
};

}  // namespace qv::recovery_screens
