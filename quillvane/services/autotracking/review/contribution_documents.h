// The retained review operations (acceptances, merges, splits, exclusions,
// deletions) and the stored activity curations of the review store, with
// their JSON documents. Operations are written at version 3; versions 1 to
// 3 are read by one set of rules.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quillvane/services/autotracking/review/review_documents.h"
#include "tracking_contracts/enum_names.h"

namespace qv::autotracking {

enum class AutotrackingContributionOperationKind { accept, merge, split, excludeRemovedTime, deleteResult };

}  // namespace qv::autotracking

template <>
struct qv::tracking::EnumNames<qv::autotracking::AutotrackingContributionOperationKind> {
  static constexpr std::string_view typeName = "AutotrackingContributionOperationKind";
  static constexpr std::array<std::string_view, 5> names = {"accept", "merge", "split", "excludeRemovedTime",
                                                            "deleteResult"};
};

namespace qv::autotracking {

struct AutotrackingContributionSourceWindow {
  Instant startAt{};
  Instant endAt{};

  Json toJson() const;
  static AutotrackingContributionSourceWindow fromJson(const Json& json);
  bool operator==(const AutotrackingContributionSourceWindow&) const = default;
};

struct AutotrackingContributionOperation {
  std::string operationId{};
  AutotrackingContributionOperationKind kind = AutotrackingContributionOperationKind::accept;
  std::vector<std::string> sourceSuggestionIds{};
  std::vector<std::string> resultSuggestionIds{};
  Instant sourceStartAt{};
  Instant sourceEndAt{};
  std::vector<AutotrackingContributionSourceWindow> sourceWindows{};
  std::vector<AutotrackingContributionSourceWindow> resultWindows{};
  std::optional<std::string> reviewInterpretation{};
  // The suggestion as it was before a split.
  std::optional<AutotrackingStoredSuggestion> splitSource{};
  CapturedCoverage sourceCoverage{};
  std::vector<std::string> sourceOperationIds{};

  Json toJson() const;
  // FormatError "Unsupported contribution operation." unless version is 1,
  // 2 or 3; ArgumentError for a kind that names none.
  static AutotrackingContributionOperation fromJson(const Json& json);
};

struct AutotrackingStoredActivityCuration {
  std::string correctionId{};
  std::string suggestionId{};
  std::string sessionId{};
  std::string constituentId{};
  // "exclude_entirely", "count_time_only" or "count_as_break", kept as read.
  std::string operationId{};
  Duration duration{0};
  Instant sourceStartAt{};
  Instant sourceEndAt{};
  std::optional<std::string> destinationLabel{};

  Json toJson() const;
  static AutotrackingStoredActivityCuration fromJson(const Json& json);
  bool operator==(const AutotrackingStoredActivityCuration&) const = default;
};

}  // namespace qv::autotracking
