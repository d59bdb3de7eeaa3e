// The values the review store takes and gives besides the documents:
// relationships between suggestions and the two halves of an acceptance.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "quillvane/services/autotracking/review/review_documents.h"
#include "tracking_contracts/enum_names.h"

namespace qv::autotracking {

// absorbed: the source suggestion took the related one in (a merge, or an
// acceptance that absorbed it); fragment: the source suggestion is a
// fragment of the related one (a split).
enum class AutotrackingReviewRelationshipKind { absorbed, fragment };

}  // namespace qv::autotracking

template <>
struct qv::tracking::EnumNames<qv::autotracking::AutotrackingReviewRelationshipKind> {
  static constexpr std::string_view typeName = "AutotrackingReviewRelationshipKind";
  static constexpr std::array<std::string_view, 2> names = {"absorbed", "fragment"};
};

namespace qv::autotracking {

struct AutotrackingReviewRelationship {
  std::string sourceSuggestionId{};
  std::string relatedSuggestionId{};
  AutotrackingReviewRelationshipKind kind = AutotrackingReviewRelationshipKind::absorbed;

  bool operator==(const AutotrackingReviewRelationship&) const = default;
};

// What prepareAcceptance binds: the decision as the caller read it (pending,
// or already carrying the same Epoch id), the evidence to keep for the
// Epoch and the suggestion's relationships.
struct AutotrackingAcceptancePreparation {
  std::string suggestionId{};
  std::string epochId{};
  AutotrackingStoredSuggestion decision;
  std::vector<AutotrackingReviewConstituent> evidence{};
  std::vector<AutotrackingReviewRelationship> relationships{};
};

struct AutotrackingPreparedAcceptance {
  std::string suggestionId{};
  std::string epochId{};
  AutotrackingStoredSuggestion decision;
};

}  // namespace qv::autotracking
