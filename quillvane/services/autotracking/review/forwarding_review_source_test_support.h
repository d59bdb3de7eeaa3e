// For tests: a review source that passes every call on to another, so a
// test can change one call of a real source and keep the rest.
#pragma once

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "quillvane/services/autotracking/review/review_source.h"

namespace qv::autotracking::review_test {

class ForwardingReviewSource : public AutotrackingReviewSource {
 public:
  explicit ForwardingReviewSource(std::shared_ptr<AutotrackingReviewSource> inner) : inner_(std::move(inner)) {}

  std::string reviewInterpretation() const override { return inner_->reviewInterpretation(); }
  std::optional<Instant> automatedControlSince() const override { return inner_->automatedControlSince(); }
  Task<std::shared_ptr<AutotrackingEpochOperationCoordinator>> correctionOperationCoordinator() override {
    return inner_->correctionOperationCoordinator();
  }
  Task<AutotrackingSanitizedReviewSnapshot> materialize(Instant asOf, std::vector<AutotrackingCommittedSpan> committed,
                                                        AutotrackingDayWindow window,
                                                        std::set<std::string> retained) override {
    return inner_->materialize(asOf, std::move(committed), window, std::move(retained));
  }
  Task<AutotrackingSummarySnapshot> summarize(Instant asOf, std::vector<AutotrackingCommittedSpan> committed,
                                              AutotrackingSummaryWindow window) override {
    return inner_->summarize(asOf, std::move(committed), window);
  }
  Task<AutotrackingReviewUndoAction> splitSuggestion(Instant splitAt, std::string correctionId, Instant createdAt,
                                                     std::string sessionId) override {
    return inner_->splitSuggestion(splitAt, std::move(correctionId), createdAt, std::move(sessionId));
  }
  Task<AutotrackingReviewUndoAction> mergeSuggestions(Instant asOf, std::vector<AutotrackingCommittedSpan> committed,
                                                      std::string correctionId,
                                                      std::vector<QuillvaneAutotrackingMergeSuggestion> suggestions,
                                                      AutotrackingDayWindow window) override {
    return inner_->mergeSuggestions(asOf, std::move(committed), std::move(correctionId), std::move(suggestions), window);
  }
  Task<QuillvaneAutotrackingActivityCurationReceipt> curateActivity(
      std::string constituentId, std::string correctionId, Instant createdAt,
      std::optional<std::string> destinationConstituentId, QuillvaneAutotrackingActivityCurationOperation operation,
      std::string sessionId) override {
    return inner_->curateActivity(std::move(constituentId), std::move(correctionId), createdAt,
                                  std::move(destinationConstituentId), operation, std::move(sessionId));
  }
  Task<void> reapplyActivityCuration(std::string correctionId) override {
    return inner_->reapplyActivityCuration(std::move(correctionId));
  }
  Task<void> restoreActivityCuration(std::string correctionId) override {
    return inner_->restoreActivityCuration(std::move(correctionId));
  }
  Task<void> detachEvidence(std::string evidenceId, std::string sessionId) override {
    return inner_->detachEvidence(std::move(evidenceId), std::move(sessionId));
  }
  Task<void> restoreEvidence(std::string evidenceId, std::string sessionId) override {
    return inner_->restoreEvidence(std::move(evidenceId), std::move(sessionId));
  }
  const std::optional<AutotrackingReviewSourceMaterializationDiagnostics>& lastMaterializationDiagnostics()
      const override {
    return inner_->lastMaterializationDiagnostics();
  }

 protected:
  std::shared_ptr<AutotrackingReviewSource> inner_;
};

}  // namespace qv::autotracking::review_test
