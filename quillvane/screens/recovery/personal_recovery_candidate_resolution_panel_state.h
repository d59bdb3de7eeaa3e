// The candidate resolution panel's inputs, kept per coordinator object: the
// candidate overview, the prepared resolution, one unlock text per
// candidate, the conflict choices, the selected authority and the
// confirmation. A rebuild for another coordinator (another recovery, or a
// rebuilt session) drops them all, so no unlock text or choice of one
// recovery reaches another; a running action's `busy` and the last
// `message` stay. Removal releases every text. Loop thread only.
#pragma once

#include <gtkmm.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quillvane/services/recovery/personal_recovery_candidate_resolution_coordinator.h"

namespace qv::recovery_screens {

class PersonalRecoveryCandidateResolutionPanelState {
 public:
  using Coordinator = recovery::PersonalRecoveryCandidateResolutionCoordinator;

  explicit PersonalRecoveryCandidateResolutionPanelState(std::shared_ptr<Coordinator> coordinator);
  ~PersonalRecoveryCandidateResolutionPanelState();

  PersonalRecoveryCandidateResolutionPanelState(const PersonalRecoveryCandidateResolutionPanelState&) = delete;
  PersonalRecoveryCandidateResolutionPanelState& operator=(const PersonalRecoveryCandidateResolutionPanelState&) =
      delete;

  // The panel was rebuilt with `coordinator`: a different object clears
  // the resolution state; the same one keeps everything.
  void rebuiltWith(std::shared_ptr<Coordinator> coordinator);

  const std::shared_ptr<Coordinator>& coordinator() const { return coordinator_; }

  // The unlock text of a candidate, made on first use; its listeners are
  // dropped and its text wiped when it is released.
  Glib::RefPtr<Gtk::EntryBuffer> unlockText(const std::string& candidateId);
  // Runs `listener` whenever the candidate's text changes, until released.
  void listenToUnlockText(const std::string& candidateId, std::function<void()> listener);
  std::size_t unlockTextCount() const { return texts_.size(); }
  bool hasUnlockText(const std::string& candidateId) const { return texts_.count(candidateId) > 0; }
  // Every unlock text by candidate id, empty ones included.
  std::map<std::string, std::string> unlockTexts() const;
  // Empties every unlock text; the texts stay.
  void emptyUnlockTexts();
  // Releases every unlock text and drops every input but busy and the
  // message.
  void clearResolutionState();

  std::optional<recovery::PersonalRecoveryCandidateOverview> overview;
  // Shared with a running finalize, which reads it until it ends; it holds
  // the candidates' raw keys and goes with the last holder.
  std::shared_ptr<const recovery::PersonalRecoveryCandidatePreparedResolution> preparedResolution;
  // Record id to the chosen source.
  std::map<std::string, std::string> conflictChoices;
  std::optional<std::string> selectedAuthority;
  bool confirmed = false;
  bool busy = false;
  std::optional<std::string> message;

 private:
  struct UnlockText {
    Glib::RefPtr<Gtk::EntryBuffer> buffer;
    std::vector<sigc::connection> listeners;
  };
  void releaseTexts();

  std::shared_ptr<Coordinator> coordinator_;
  std::map<std::string, UnlockText> texts_;
};

}  // namespace qv::recovery_screens
