// A base for review sources in tests that never reach the engine's
// structure edits: each edit fails as a logic error naming itself.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "quillvane/services/autotracking/review/review_source.h"

namespace qv::autotracking::review_test {

class AutotrackingReviewSourceWithoutEdits : public AutotrackingReviewSource {
 public:
  Task<AutotrackingReviewUndoAction> splitSuggestion(Instant, std::string, Instant, std::string) override {
    throw std::logic_error("splitSuggestion");
  }
  Task<AutotrackingReviewUndoAction> mergeSuggestions(Instant, std::vector<AutotrackingCommittedSpan>, std::string,
                                                      std::vector<QuillvaneAutotrackingMergeSuggestion>,
                                                      AutotrackingDayWindow) override {
    throw std::logic_error("mergeSuggestions");
  }
  Task<QuillvaneAutotrackingActivityCurationReceipt> curateActivity(std::string, std::string, Instant,
                                                                    std::optional<std::string>,
                                                                    QuillvaneAutotrackingActivityCurationOperation,
                                                                    std::string) override {
    throw std::logic_error("curateActivity");
  }
  Task<void> reapplyActivityCuration(std::string) override { throw std::logic_error("reapplyActivityCuration"); }
  Task<void> restoreActivityCuration(std::string) override { throw std::logic_error("restoreActivityCuration"); }
  Task<void> detachEvidence(std::string, std::string) override { throw std::logic_error("detachEvidence"); }
  Task<void> restoreEvidence(std::string, std::string) override { throw std::logic_error("restoreEvidence"); }
};

}  // namespace qv::autotracking::review_test
