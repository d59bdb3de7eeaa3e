// One source piece of a reviewed day: a draft as the review source
// materialized it, or a part of one cut at structural boundaries or left
// over after decided coverage was taken out. A value: pieces derived from
// it are copies.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/time/instant.h"
#include "quillvane/services/autotracking/review/review_documents.h"
#include "quillvane/services/autotracking/review/source_coverage.h"
#include "quillvane_autotracking/quillvane_autotracking_review_draft.h"

namespace qv::autotracking {

struct AutotrackingSanitizedSuggestion {
  // The draft's entry id; the suggestion id or a residual id once projected.
  std::string id{};
  // "" for a summary piece.
  std::string sourceSessionId{};
  std::string title{};
  // Half-open, startAt before endAt.
  Instant startAt{};
  Instant endAt{};
  double confidence = 0;
  std::string localProvenance{};
  // The captured source events inside the piece; may be empty.
  CapturedCoverage capturedCoverage{};
  // The open end of a session still being captured.
  bool isRunning = false;
  std::vector<Instant> boundaries{};
  std::vector<AutotrackingReviewConstituent> constituents{};
  // Seed of a new record's pending mapping.
  std::optional<std::string> projectId{};
  std::optional<std::string> workspaceId{};

  // The piece's own source, for the coverage rules.
  AutotrackingCoverageSource coverageSource() const {
    return {sourceSessionId, localProvenance, capturedCoverage, startAt, endAt};
  }

  bool operator==(const AutotrackingSanitizedSuggestion&) const = default;
};

// What the review source's materialization makes of one review draft: the
// draft's ids and bounds, its presentation title, its captured coverage
// (FormatError unless it lies inside the draft) and its session's review
// boundaries. It runs only while capture is explicitly enabled, the as-of
// instant is before the window's end, the draft ends exactly at as-of and
// is flagged "open_session". With the session the draft was built from,
// its title is worked out from the draft and the session
// (autotrackingSuggestionTitleOfDraftMembers), the same title.
AutotrackingSanitizedSuggestion autotrackingSanitizedSuggestionOf(const QuillvaneAutotrackingReviewDraft& draft,
                                                                  std::vector<Instant> sessionBoundaries,
                                                                  bool captureExplicitlyEnabled, Instant asOf,
                                                                  Instant windowEnd,
                                                                  const tracking::DerivedActivitySession* session = nullptr);

// The constituents overlapping [start, end), cut to it, ordered by start,
// then id.
std::vector<AutotrackingReviewConstituent> autotrackingClipConstituents(
    const std::vector<AutotrackingReviewConstituent>& constituents, Instant start, Instant end);

// The instants strictly between start and end, in their order.
std::vector<Instant> autotrackingInstantsStrictlyInside(const std::vector<Instant>& instants, Instant start, Instant end);

}  // namespace qv::autotracking
