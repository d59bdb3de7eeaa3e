// A range the user chose for a new entry, checked against the loaded day,
// with the suggestions it would absorb.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/time/instant.h"
#include "quillvane/screens/tracker/timeline/production_timeline_span.h"
#include "quillvane/services/autotracking/review/review_documents.h"

namespace qv {

struct ProductionTimelinePreparedEntryRange {
  Instant start;
  Instant end;
  // The loaded suggestions overlapping the range, by start then id; kept
  // even when the range is invalid.
  std::vector<ProductionTimelineSpan> coveredSuggestions;
  std::optional<std::string> errorMessage;

  bool isValid() const { return !errorMessage.has_value(); }
  // The editor's first values from the covered suggestion with that id
  // (title, body, project, workspace, billable, no nudges), or none.
  std::optional<autotracking::AutotrackingPendingMapping> seedFrom(const std::optional<std::string>& suggestionId) const;
};

struct ProductionTimelineSuggestedRange {
  Instant start;
  Instant end;
  bool operator==(const ProductionTimelineSuggestedRange&) const = default;
};

}  // namespace qv
