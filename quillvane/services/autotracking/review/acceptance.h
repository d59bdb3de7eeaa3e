// The result of accepting a suggestion: which suggestion became which Epoch.
// The Epoch id is derived from the profile and the suggestion, so a repeated
// or resumed acceptance always names the same Epoch.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "quillvane/services/autotracking/review/review_documents.h"
#include "quillvane/services/autotracking/review/review_store_records.h"

namespace qv::autotracking {

struct AutotrackingAcceptanceOutcome {
  std::string suggestionId;
  std::string epochId;
  friend bool operator==(const AutotrackingAcceptanceOutcome&, const AutotrackingAcceptanceOutcome&) = default;
};

// UUID v5 (URL namespace) over "quillvane:autotracking-acceptance:<profile>:<suggestion>".
std::string autotrackingAcceptedEpochId(const std::string& profileId, const std::string& suggestionId);

// Same title, note, project, workspace, billable flag and nudges.
bool autotrackingSamePendingMapping(const AutotrackingPendingMapping& a, const AutotrackingPendingMapping& b);
// The decision's pending form: no Epoch id, not accepted, no decision
// coverage.
AutotrackingStoredSuggestion autotrackingUnboundDecision(const AutotrackingStoredSuggestion& decision);

// The undo record's relationship list: [{"source", "related", "kind"}].
Json autotrackingRelationshipsJson(const std::vector<AutotrackingReviewRelationship>& relationships);
std::vector<AutotrackingReviewRelationship> autotrackingRelationshipsFromJson(const Json& list);

}  // namespace qv::autotracking

template <>
struct std::hash<qv::autotracking::AutotrackingAcceptanceOutcome> {
  std::size_t operator()(const qv::autotracking::AutotrackingAcceptanceOutcome& outcome) const noexcept {
    const std::size_t first = std::hash<std::string>{}(outcome.suggestionId);
    return first * 31 + std::hash<std::string>{}(outcome.epochId);
  }
};
