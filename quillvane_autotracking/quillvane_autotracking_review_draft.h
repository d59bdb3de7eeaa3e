// A review draft: a final time-entry draft with the captured source events
// it covers and its constituents, the visually separate stretches of work
// the review shows inside one suggestion.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/time/instant.h"
#include "tracking_contracts/projection_records.h"
#include "tracking_contracts/review_source_coverage.h"

namespace qv::autotracking {

struct QuillvaneAutotrackingReviewConstituent {
  std::string id;  // opaque
  Instant startAt{};
  Instant endAt{};
  std::string displayTitle;
  std::string displayApp;
  std::string visualGroupId;  // opaque, shared by constituents of one context
  bool titleHidden = false;
  bool privacyProtected = false;
  // Both absent when the constituent is privacy protected.
  std::optional<std::string> representativeFrameEvidenceId{};
  std::optional<std::string> representativeFrameReferenceId{};

  bool operator==(const QuillvaneAutotrackingReviewConstituent&) const = default;
};

struct QuillvaneAutotrackingReviewDraft {
  tracking::FinalTimeEntryDraft draft;
  std::vector<QuillvaneAutotrackingReviewConstituent> constituents;  // never empty, in time order
  std::vector<tracking::ReviewSourceCoverage> sourceCoverage;

  bool operator==(const QuillvaneAutotrackingReviewDraft&) const = default;
};

// kind + ":" + lowercase hex SHA-256 of "quillvane:" + kind + ":" + value.
std::string opaqueId(std::string_view kind, std::string_view value);

}  // namespace qv::autotracking
