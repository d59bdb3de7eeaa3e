#include "quillvane/services/pattern_contribution/pattern_contribution_assembly.h"

#include "quillvane/services/autotracking/review/sqlite_review_store.h"

namespace qv::autotracking {

PatternContributionDraft buildPatternContributionDraft(const PatternContributionProjection& projection,
                                                       const std::filesystem::path& reviewStoreFile, Instant from,
                                                       Instant to) {
  SqliteAutotrackingReviewStore store(reviewStoreFile);
  try {
    const std::vector<AutotrackingContributionOperation> operations = store.readContributionOperationsInWindow(from, to);
    const AutotrackingStoredSuggestionMap decisions = store.readDecisionsInWindow(from, to);
    const std::vector<AutotrackingStoredActivityCuration> curations = store.readActivityCurationsInWindow(from, to);
    PatternContributionDraft draft = PatternContributionBuilder().build(
        projection, retainedContributionOperations(curations, decisions, operations));
    store.close();
    return draft;
  } catch (...) {
    store.close();
    throw;
  }
}

}  // namespace qv::autotracking
