#include "quillvane/screens/recovery/personal_recovery_completion_outcome_notice.h"

#include <glibmm/markup.h>

#include <utility>

#include "base/async/detach.h"
#include "quillvane/screens/recovery/personal_recovery_completion_panel.h"
#include "quillvane/screens/recovery/recovery_panel_parts.h"

namespace qv::recovery_screens {

using journals::PersonalRecoveryCompletionJournal;
using journals::PersonalRecoveryCompletionPhase;

namespace {

std::string textMember(const nlohmann::ordered_json& outcome, const char* name) {
  if (!outcome.is_object() || !outcome.contains(name)) return "";
  const auto& value = outcome[name];
  return value.is_string() ? value.get<std::string>() : value.dump();
}

}  // namespace

std::vector<std::string> teamFollowUpLines(const PersonalRecoveryCompletionJournal& journal) {
  std::vector<std::string> lines;
  if (!journal.teamGrantOutcomes.is_array()) return lines;
  for (const auto& outcome : journal.teamGrantOutcomes) {
    const std::string status = textMember(outcome, "status");
    if (status != "requires_admin" && status != "unavailable") continue;
    lines.push_back(textMember(outcome, "workspace_id") + ": " + status + kTeamFollowUpAdvice);
  }
  return lines;
}

PersonalRecoveryCompletionOutcomeNotice::PersonalRecoveryCompletionOutcomeNotice()
    : PersonalRecoveryCompletionOutcomeNotice(sessionCompletionOutcomeServices()) {}

PersonalRecoveryCompletionOutcomeNotice::PersonalRecoveryCompletionOutcomeNotice(
    PersonalRecoveryCompletionOutcomeServices services)
    : Gtk::Box(Gtk::ORIENTATION_VERTICAL, 0), services_(std::move(services)) {
  set_name("personal-recovery-completion-outcome-notice");
  card_.get_style_context()->add_class("qv-card");
  card_.set_no_show_all(true);
  pack_start(card_, Gtk::PACK_SHRINK);
  if (!services_.readCompletionJournal) {
    settled_ = true;
    return;
  }
  detach([](PersonalRecoveryCompletionOutcomeNotice* self, std::shared_ptr<bool> alive) -> Task<void> {
    std::optional<PersonalRecoveryCompletionJournal> journal;
    try {
      Task<std::optional<PersonalRecoveryCompletionJournal>> reading = self->services_.readCompletionJournal();
      journal = co_await std::move(reading);
    } catch (...) {
      // An unreadable journal is told by the panels that act on it.
      journal.reset();
    }
    if (!*alive) co_return;
    self->settled_ = true;
    self->present(journal);
  }(this, alive_));
}

PersonalRecoveryCompletionOutcomeNotice::~PersonalRecoveryCompletionOutcomeNotice() { *alive_ = false; }

void PersonalRecoveryCompletionOutcomeNotice::present(const std::optional<PersonalRecoveryCompletionJournal>& journal) {
  if (!journal) return;
  const bool completed = journal->phase == PersonalRecoveryCompletionPhase::completed;
  std::string heading;
  std::vector<std::string> lines;
  // A server completion stopped after it cleared the hold has no pending
  // notice left to resume it from, and its journal keeps refusing Personal
  // changes until it finishes: offer the resume here.
  const bool holdCleared = journal->phase >= PersonalRecoveryCompletionPhase::pendingCleared;
  if (journal->isLocalOnly() && !completed) {
    heading = kLocalCleanupReady;
  } else if (!completed && holdCleared && services_.serverCompletionPanel) {
    heading = kServerCompletionReady;
    server_ = true;
  } else if (completed) {
    lines = teamFollowUpLines(*journal);
    if (!lines.empty()) heading = kTeamFollowUpHeading;
  }
  if (heading.empty()) return;
  heading_ = std::make_unique<Gtk::Label>();
  heading_->set_markup("<b>" + Glib::Markup::escape_text(heading) + "</b>");
  heading_->set_xalign(0);
  heading_->set_line_wrap(true);
  card_.pack_start(*heading_, Gtk::PACK_SHRINK);
  for (const std::string& line : lines) {
    // Workspace ids and statuses come from the journal: plain text.
    lines_.push_back(wrappedText(line));
    card_.pack_start(*lines_.back(), Gtk::PACK_SHRINK);
  }
  if (server_) {
    panel_ = services_.serverCompletionPanel();
  } else if (lines.empty() && services_.localOnlyCompletionPanel) {
    panel_ = services_.localOnlyCompletionPanel();
  }
  if (panel_) card_.pack_start(*panel_, Gtk::PACK_SHRINK);
  // Once the resumed completion has finished, "ready to resume" is no longer
  // true: the panel's result stands alone.
  if (auto* completion = server_ ? dynamic_cast<PersonalRecoveryCompletionPanel*>(panel_.get()) : nullptr) {
    completion->signal_finished().connect([this, completion] {
      heading_->hide();
      const std::vector<std::string> result = completion->controller().resultLines();
      get_accessible()->set_name(result.empty() ? std::string() : result.front());
    });
  }
  get_accessible()->set_name(heading);
  showContents(card_);
  card_.show();
}

}  // namespace qv::recovery_screens
