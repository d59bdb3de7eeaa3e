// What a finished or interrupted completion still asks of the person: an
// unfinished local-only completion offers its cleanup again with the
// local-only completion panel; a server completion stopped after it cleared
// the hold offers the completion panel again, its heading gone once that
// run finishes; a completed one lists every workspace whose
// Team grant still needs a reconnect or an admin. It reads the completion
// journal once when built and takes no space otherwise (also while the read
// is outstanding and when it fails). It writes nothing. Loop thread only.
#pragma once

#include <gtkmm.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/async/task.h"
#include "quillvane/services/profile/journals/personal_recovery_completion_journal_store.h"

namespace qv::recovery_screens {

inline constexpr char kLocalCleanupReady[] = "Local recovery cleanup is ready to resume.";
inline constexpr char kServerCompletionReady[] = "Recovery completion is ready to resume.";
inline constexpr char kTeamFollowUpHeading[] = "Team access follow-up is still required.";
inline constexpr char kTeamFollowUpAdvice[] = " \u2014 reconnect or ask a workspace admin to restore the grant.";

using CompletionJournalReader =
    std::function<Task<std::optional<journals::PersonalRecoveryCompletionJournal>>()>;

struct PersonalRecoveryCompletionOutcomeServices {
  // The profile's one completion journal; empty where the session has
  // neither completion service, and then the notice shows nothing.
  CompletionJournalReader readCompletionJournal;
  // Empty where the local-only completion is not registered.
  std::function<std::unique_ptr<Gtk::Widget>()> localOnlyCompletionPanel;
  // The server completion's panel; empty where it is not registered.
  std::function<std::unique_ptr<Gtk::Widget>()> serverCompletionPanel;
};

// Through the server completion when registered, else the local-only one.
PersonalRecoveryCompletionOutcomeServices sessionCompletionOutcomeServices();

// One line per Team grant outcome of `journal` that still needs the person
// ("requires_admin" or "unavailable"), in journal order.
std::vector<std::string> teamFollowUpLines(const journals::PersonalRecoveryCompletionJournal& journal);

class PersonalRecoveryCompletionOutcomeNotice : public Gtk::Box {
 public:
  // With the current session's services.
  PersonalRecoveryCompletionOutcomeNotice();
  explicit PersonalRecoveryCompletionOutcomeNotice(PersonalRecoveryCompletionOutcomeServices services);
  ~PersonalRecoveryCompletionOutcomeNotice() override;

  // Whether the journal read ended (either way); always true without a reader.
  bool settled() const { return settled_; }
  // Nullptr while not shown.
  Gtk::Label* headingLabel() { return heading_.get(); }
  // The follow-up lines, empty unless the Team card is shown.
  const std::vector<std::unique_ptr<Gtk::Label>>& followUpLabels() const { return lines_; }
  // The local-only completion panel under the cleanup card, or nullptr.
  Gtk::Widget* localOnlyPanel() { return server_ ? nullptr : panel_.get(); }
  // The server completion panel under its resume card, or nullptr.
  Gtk::Widget* serverCompletionPanel() { return server_ ? panel_.get() : nullptr; }

 private:
  void present(const std::optional<journals::PersonalRecoveryCompletionJournal>& journal);

  PersonalRecoveryCompletionOutcomeServices services_;
  bool settled_ = false;
  bool server_ = false;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  Gtk::Box card_{Gtk::ORIENTATION_VERTICAL, 6};
  std::unique_ptr<Gtk::Label> heading_;
  std::vector<std::unique_ptr<Gtk::Label>> lines_;
  std::unique_ptr<Gtk::Widget> panel_;
};

}  // namespace qv::recovery_screens
