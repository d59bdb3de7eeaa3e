// The undo handles of a subsumption and of an Epoch structure change, the
// requested move of one Epoch, and the check of a planned structure change
// (also run by the timeline before it sends one). Receipts are immutable
// values owned by the caller; a restore refuses once the stored state they
// describe changed.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "quillvane/services/autotracking/review/epoch_gateway.h"
#include "quillvane/services/autotracking/review/review_state.h"
#include "quillvane/services/autotracking/review/sqlite_review_store.h"

namespace qv::autotracking {

// A requested move of one Epoch: the shifts are added to its start and end.
struct AutotrackingEpochNudge {
  std::string epochId;
  Duration startShift{0};
  Duration endShift{0};
  bool operator==(const AutotrackingEpochNudge&) const = default;
};

class AutotrackingSuggestionSubsumptionReceipt {
 public:
  AutotrackingSuggestionSubsumptionReceipt(AutotrackingStoredSuggestionMap decisionsBefore,
                                           AutotrackingStoredSuggestionMap decisionsAfter,
                                           std::vector<AutotrackingReviewRelationship> relationshipsBefore,
                                           std::vector<AutotrackingReviewRelationship> relationshipsAfter)
      : fields_(std::make_shared<const Fields>(Fields{std::move(decisionsBefore), std::move(decisionsAfter),
                                                      std::move(relationshipsBefore),
                                                      std::move(relationshipsAfter)})) {}

  // The selected id first, then the absorbed ids.
  const AutotrackingStoredSuggestionMap& decisionsBefore() const { return fields_->decisionsBefore; }
  const AutotrackingStoredSuggestionMap& decisionsAfter() const { return fields_->decisionsAfter; }
  const std::vector<AutotrackingReviewRelationship>& relationshipsBefore() const {
    return fields_->relationshipsBefore;
  }
  const std::vector<AutotrackingReviewRelationship>& relationshipsAfter() const { return fields_->relationshipsAfter; }

 private:
  struct Fields {
    AutotrackingStoredSuggestionMap decisionsBefore;
    AutotrackingStoredSuggestionMap decisionsAfter;
    std::vector<AutotrackingReviewRelationship> relationshipsBefore;
    std::vector<AutotrackingReviewRelationship> relationshipsAfter;
  };
  std::shared_ptr<const Fields> fields_;
};

struct AutotrackingEpochStructureReceipt {
  std::vector<AutotrackingEpochDraft> sources;
  std::vector<AutotrackingEpochDraft> results;
  AutotrackingDayWindow window;
  Instant asOf{};
  // The sources as stored, so that Epochs the change deleted come back exactly.
  std::shared_ptr<const AutotrackingEpochStructureRestorePoint> restorePoint;
};

struct AutotrackingEpochSubsumptionReceipt {
  AutotrackingEpochStructureReceipt structure;
  AutotrackingSuggestionSubsumptionReceipt suggestions;
};

// tracking::ArgumentError when either list is empty, repeats an Epoch id,
// or holds a draft that runs, has no title (a result whose source had
// exactly the same title may keep it), has no positive range or leaves the
// day. The sources are checked wholly before the results.
void autotrackingValidateEpochStructure(const std::vector<AutotrackingEpochDraft>& sources,
                                        const std::vector<AutotrackingEpochDraft>& results,
                                        const AutotrackingDayWindow& window);

}  // namespace qv::autotracking
