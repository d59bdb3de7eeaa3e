// What a review materialization hands back: the review's sessions, drafts,
// evidence and review drafts (after the privacy overlay), how fresh they are,
// under which identity they were built and what the run cost. Immutable.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/time/instant.h"
#include "quillvane_autotracking/committed_time.h"
#include "quillvane_autotracking/quillvane_autotracking_projection_identity.h"
#include "quillvane_autotracking/quillvane_autotracking_review_draft.h"
#include "tracking_contracts/projection_records.h"

namespace qv::autotracking {

struct QuillvaneAutotrackingProjectionFreshness {
  Instant requestedFrom{};
  Instant requestedTo{};
  Instant asOf{};
  Instant projectedThrough{};
  Instant evaluatedAt{};

  bool operator==(const QuillvaneAutotrackingProjectionFreshness&) const = default;
};

enum class QuillvaneAutotrackingProjectionDisposition { unmaterialized, matching, legacyMissing, mismatch };
enum class QuillvaneAutotrackingProjectionOutcome { materialized, refreshed, rebuilt, reused, invalidated, none };

std::string_view nameOf(QuillvaneAutotrackingProjectionDisposition disposition);
std::string_view nameOf(QuillvaneAutotrackingProjectionOutcome outcome);

struct QuillvaneAutotrackingProjectionDiagnostics {
  Json tuning;
  QuillvaneAutotrackingProjectionIdentity identity;
  QuillvaneAutotrackingProjectionDisposition disposition = QuillvaneAutotrackingProjectionDisposition::unmaterialized;
  QuillvaneAutotrackingProjectionOutcome outcome = QuillvaneAutotrackingProjectionOutcome::materialized;
  // Of the state found before this run; absent when there was none or
  // nothing was persisted.
  std::optional<std::string> storedIdentityVersion{};
  std::optional<std::string> storedIdentityDigest{};
};

struct QuillvaneAutotrackingMaterializationDiagnostics {
  std::string producerMode;  // "detailed_review" when persisting, else "summary"
  Instant windowFrom{};
  Instant windowTo{};
  std::vector<std::pair<std::string, Duration>> phases;  // in insertion order
  std::vector<std::pair<std::string, std::int64_t>> counts;  // in insertion order

  // The "total" phase, zero when absent.
  Duration total() const;
  std::optional<std::int64_t> count(std::string_view name) const;
};

struct QuillvaneAutotrackingReviewSnapshot {
  std::vector<tracking::DerivedActivitySession> sessions;
  std::vector<tracking::FinalTimeEntryDraft> drafts;
  std::vector<tracking::EvidenceRecord> evidence;
  std::vector<QuillvaneAutotrackingReviewDraft> reviewDrafts;
  std::optional<QuillvaneAutotrackingProjectionFreshness> freshness;
  QuillvaneAutotrackingProjectionDiagnostics projectionDiagnostics;
  std::optional<QuillvaneAutotrackingMaterializationDiagnostics> materializationDiagnostics;
  std::int64_t unplacedCountTimeOnlyCount = 0;
  IntervalList unplacedCountTimeOnlyIntervals;
  IntervalList countedBreakIntervals;
};

}  // namespace qv::autotracking
