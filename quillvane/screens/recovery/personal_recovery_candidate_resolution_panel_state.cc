#include "quillvane/screens/recovery/personal_recovery_candidate_resolution_panel_state.h"

#include <utility>

namespace qv::recovery_screens {

PersonalRecoveryCandidateResolutionPanelState::PersonalRecoveryCandidateResolutionPanelState(
    std::shared_ptr<Coordinator> coordinator)
    : coordinator_(std::move(coordinator)) {}

PersonalRecoveryCandidateResolutionPanelState::~PersonalRecoveryCandidateResolutionPanelState() { releaseTexts(); }

void PersonalRecoveryCandidateResolutionPanelState::rebuiltWith(std::shared_ptr<Coordinator> coordinator) {
  if (coordinator == coordinator_) return;
  coordinator_ = std::move(coordinator);
  clearResolutionState();
}

Glib::RefPtr<Gtk::EntryBuffer> PersonalRecoveryCandidateResolutionPanelState::unlockText(
    const std::string& candidateId) {
  UnlockText& text = texts_[candidateId];
  if (!text.buffer) text.buffer = Gtk::EntryBuffer::create();
  return text.buffer;
}

void PersonalRecoveryCandidateResolutionPanelState::listenToUnlockText(const std::string& candidateId,
                                                                       std::function<void()> listener) {
  Glib::RefPtr<Gtk::EntryBuffer> buffer = unlockText(candidateId);
  UnlockText& text = texts_[candidateId];
  text.listeners.push_back(buffer->property_text().signal_changed().connect(listener));
}

std::map<std::string, std::string> PersonalRecoveryCandidateResolutionPanelState::unlockTexts() const {
  std::map<std::string, std::string> secrets;
  for (const auto& [candidateId, text] : texts_) secrets[candidateId] = text.buffer->get_text();
  return secrets;
}

void PersonalRecoveryCandidateResolutionPanelState::emptyUnlockTexts() {
  for (auto& [candidateId, text] : texts_) text.buffer->set_text("");
}

void PersonalRecoveryCandidateResolutionPanelState::releaseTexts() {
  for (auto& [candidateId, text] : texts_) {
    for (sigc::connection& listener : text.listeners) listener.disconnect();
    // An unlock text is a secret: a view still holding the buffer sees it empty.
    if (text.buffer) text.buffer->set_text("");
  }
  texts_.clear();
}

void PersonalRecoveryCandidateResolutionPanelState::clearResolutionState() {
  releaseTexts();
  overview.reset();
  preparedResolution.reset();
  conflictChoices.clear();
  selectedAuthority.reset();
  confirmed = false;
}

}  // namespace qv::recovery_screens
