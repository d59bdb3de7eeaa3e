#include "quillvane/services/autotracking/review/structure_branches.h"

#include <algorithm>
#include <optional>
#include <set>

namespace qv::autotracking {
namespace {

using Kind = AutotrackingContributionOperationKind;

bool isStructural(const AutotrackingContributionOperation& operation, const std::string& reviewInterpretation) {
  return (operation.kind == Kind::split || operation.kind == Kind::merge) &&
         operation.reviewInterpretation == reviewInterpretation;
}

bool splitsRunningSource(const AutotrackingContributionOperation& operation) {
  return operation.kind == Kind::split && operation.splitSource && operation.splitSource->isRunning();
}

// The last result window of a split of a running source: its end is no
// bound, the source grew on after the split.
bool isOpenWindow(const AutotrackingContributionOperation& operation, std::size_t index) {
  return splitsRunningSource(operation) && index + 1 == operation.resultWindows.size();
}

const CapturedCoverage* operationCoverage(const AutotrackingContributionOperation& operation) {
  if (!operation.sourceCoverage.empty()) return &operation.sourceCoverage;
  if (operation.splitSource && !operation.splitSource->sourceCoverage().empty()) {
    return &operation.splitSource->sourceCoverage();
  }
  return nullptr;
}

}  // namespace

bool autotrackingStructureSourceMatches(const AutotrackingContributionOperation& operation,
                                        const CapturedCoverage& captured, bool requireEvidence) {
  const CapturedCoverage* own = operationCoverage(operation);
  if (!own || captured.empty()) return !requireEvidence;
  for (const ReviewSourceCoverage& a : *own) {
    for (const ReviewSourceCoverage& b : captured) {
      if (a.sourceEventStartId() == b.sourceEventStartId() &&
          std::max(a.startAt(), b.startAt()) < std::min(a.endAt(), b.endAt())) {
        return true;
      }
    }
  }
  return false;
}

bool autotrackingStructureOperationReplaced(const AutotrackingContributionOperation& operation, Instant start,
                                            Instant end, bool strict,
                                            const AutotrackingContributionOperations& operations) {
  for (const AutotrackingContributionOperation& later : operations) {
    if (later.reviewInterpretation != operation.reviewInterpretation) continue;
    const auto& consumed = later.sourceOperationIds;
    if (std::find(consumed.begin(), consumed.end(), operation.operationId) == consumed.end()) continue;
    const bool startsBefore = strict ? later.sourceStartAt < start : later.sourceStartAt <= start;
    const bool endsAfter = strict ? later.sourceEndAt > end : later.sourceEndAt >= end;
    if (startsBefore && (splitsRunningSource(later) || endsAfter)) return true;
  }
  return false;
}

std::vector<AutotrackingSanitizedSuggestion> autotrackingStructuralSourcePieces(
    const AutotrackingSanitizedSuggestion& draft, const AutotrackingContributionOperations& operations,
    const std::string& reviewInterpretation) {
  std::set<Instant> cuts = {draft.startAt, draft.endAt};
  for (const AutotrackingContributionOperation& operation : operations) {
    if (!isStructural(operation, reviewInterpretation) ||
        !autotrackingStructureSourceMatches(operation, draft.capturedCoverage, true)) {
      continue;
    }
    for (std::size_t i = 0; i < operation.resultWindows.size(); ++i) {
      std::vector<Instant> candidates = {operation.resultWindows[i].startAt};
      if (!isOpenWindow(operation, i)) candidates.push_back(operation.resultWindows[i].endAt);
      for (Instant cut : candidates) {
        if (draft.startAt < cut && cut < draft.endAt &&
            !autotrackingStructureOperationReplaced(operation, cut, cut, true, operations)) {
          cuts.insert(cut);
        }
      }
    }
  }
  if (cuts.size() == 2) return {draft};
  std::vector<AutotrackingSanitizedSuggestion> pieces;
  for (auto a = cuts.begin(), b = std::next(a); b != cuts.end(); ++a, ++b) {
    AutotrackingSanitizedSuggestion piece = draft;
    piece.startAt = *a;
    piece.endAt = *b;
    piece.capturedCoverage = clipAutotrackingCapturedCoverage(draft.capturedCoverage, *a, *b);
    piece.isRunning = draft.isRunning && *b == draft.endAt;
    piece.boundaries = autotrackingInstantsStrictlyInside(draft.boundaries, *a, *b);
    piece.constituents = autotrackingClipConstituents(draft.constituents, *a, *b);
    pieces.push_back(std::move(piece));
  }
  return pieces;
}

const AutotrackingContributionOperation* autotrackingReviewBranchForBounds(
    Instant start, Instant end, const AutotrackingContributionOperations& operations, bool running,
    const CapturedCoverage& captured, const std::string& reviewInterpretation) {
  const AutotrackingContributionOperation* branch = nullptr;
  std::optional<Instant> branchReach;
  for (const AutotrackingContributionOperation& operation : operations) {
    if (!isStructural(operation, reviewInterpretation) ||
        !autotrackingStructureSourceMatches(operation, captured, false) ||
        autotrackingStructureOperationReplaced(operation, start, end, false, operations)) {
      continue;
    }
    for (std::size_t i = 0; i < operation.resultWindows.size(); ++i) {
      const AutotrackingContributionSourceWindow& window = operation.resultWindows[i];
      if (window.startAt != start) continue;
      const bool open = isOpenWindow(operation, i);
      if (!running && !open && window.endAt < end) continue;
      const Instant reach = open && window.endAt < end ? end : window.endAt;
      if (!branchReach || reach < *branchReach) {
        branch = &operation;
        branchReach = reach;
      }
    }
  }
  return branch;
}

const AutotrackingContributionOperation* autotrackingReviewBranch(const AutotrackingSanitizedSuggestion& piece,
                                                                  const AutotrackingContributionOperations& operations,
                                                                  const std::string& reviewInterpretation) {
  return autotrackingReviewBranchForBounds(piece.startAt, piece.endAt, operations, piece.isRunning,
                                           piece.capturedCoverage, reviewInterpretation);
}

}  // namespace qv::autotracking
