// The review mapping: for one source piece of a reviewed day, whether it is
// shown, from which instant, under which suggestion id, with which
// ownership key and in which session lineage. Drafts are rebuilt from the
// raw capture on every load, so an id is either derived from what stays
// (the piece's source, start, branch and the current interpretation) or
// taken from the stored record that owns the piece; a stored decision thus
// applies again on the next load. Pure: it reads what it is given and the
// profile id and interpretation it was made with, and writes nothing. A
// piece without one unambiguous owner is left out, never reported.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "quillvane/services/autotracking/review/sanitized_suggestion.h"
#include "quillvane/services/autotracking/review/source_coverage.h"
#include "quillvane/services/autotracking/review/structure_branches.h"

namespace qv::autotracking {

// A piece the review shows, and under what.
struct AutotrackingReviewSuggestionProjection {
  std::string ownershipKey{};
  // The split source of the piece's branch when the piece is the first
  // result of that split.
  std::optional<AutotrackingStoredSuggestion> splitSource{};
  // The piece as given.
  AutotrackingSanitizedSuggestion suggestion{};
  std::string id{};
  std::string lineageSessionId{};
  // The end of a dismissed prefix, else the piece's start.
  Instant startAt{};
};

// The stored records a day's projections consult: the lineage decisions with
// the window decisions laid over them, and the lookups the mapping makes
// for every piece, built once for all pieces of a load.
class AutotrackingProjectionDecisions {
 public:
  using Entry = AutotrackingStoredDecisions::Entry;
  using Entries = std::vector<const Entry*>;

  // Both maps must outlive this.
  AutotrackingProjectionDecisions(const AutotrackingStoredDecisions& lineageDecisions,
                                  const AutotrackingStoredDecisions& windowDecisions);
  AutotrackingProjectionDecisions(const AutotrackingProjectionDecisions&) = delete;
  AutotrackingProjectionDecisions& operator=(const AutotrackingProjectionDecisions&) = delete;

  const AutotrackingStoredDecisions& lineage() const { return *lineage_; }
  // Lineage decisions whose lineage start is at, in their order.
  const Entries& lineageStartingAt(Instant at) const;
  // Records holding this ownership key, a window decision in place of the
  // lineage decision of its id.
  const Entries& holdingKey(const std::string& key) const;
  bool epochAbsorbed(const std::string& id) const { return epochAbsorbed_.count(id) != 0; }

 private:
  const AutotrackingStoredDecisions* lineage_;
  std::map<Instant, Entries> lineageByStart_;
  std::unordered_map<std::string, Entries> byKey_;
  std::unordered_set<std::string> epochAbsorbed_;
};

class AutotrackingReviewMapping {
 public:
  AutotrackingReviewMapping(std::string profileId, std::string reviewInterpretation)
      : profileId_(std::move(profileId)), reviewInterpretation_(std::move(reviewInterpretation)) {}

  const std::string& profileId() const { return profileId_; }
  const std::string& reviewInterpretation() const { return reviewInterpretation_; }

  // None when the piece is not shown: wholly dismissed, its owner ambiguous,
  // or hidden behind a mapped record without an ownership key. Only the
  // lineage decisions can own the piece or dismiss a prefix of it; the
  // window decisions count for the ownership key and the absorbed ids.
  // sharedStart: another piece of the same load starts at the same instant.
  std::optional<AutotrackingReviewSuggestionProjection> reviewProjection(
      const AutotrackingSanitizedSuggestion& piece, const AutotrackingStoredDecisions& lineageDecisions,
      bool sharedStart, Instant asOf, const AutotrackingContributionOperations& operations,
      const AutotrackingStoredDecisions& windowDecisions) const;
  std::optional<AutotrackingReviewSuggestionProjection> reviewProjection(
      const AutotrackingSanitizedSuggestion& piece, const AutotrackingProjectionDecisions& decisions,
      bool sharedStart, Instant asOf, const AutotrackingContributionOperations& operations) const;

  // The draft id, or for a running piece the running id of its session and
  // start.
  std::string reviewSuggestionId(const AutotrackingSanitizedSuggestion& piece) const;
  std::string postDismissalSuggestionId(const std::string& sessionId, Instant pieceStart, Instant remainderStart,
                                        const std::optional<std::string>& scope = std::nullopt) const;
  std::string reviewOwnershipKey(Instant startAt, const std::optional<std::string>& operationId,
                                 const std::optional<std::string>& sessionId,
                                 const std::optional<std::string>& conflictingSourceAnchor = std::nullopt) const;
  // The plain key, or the key anchored at the piece's earliest captured
  // event when another capture source holds the plain one (or a record of
  // the piece's own source already holds the anchored one).
  std::string projectionOwnershipKey(const AutotrackingSanitizedSuggestion& piece,
                                     const AutotrackingStoredDecisions& records, bool sharedStart,
                                     const std::optional<std::string>& operationId) const;
  std::string projectionOwnershipKey(const AutotrackingSanitizedSuggestion& piece,
                                     const AutotrackingProjectionDecisions& records, bool sharedStart,
                                     const std::optional<std::string>& operationId) const;

  // The branch of the piece among the current interpretation's operations.
  const AutotrackingContributionOperation* reviewBranch(const AutotrackingSanitizedSuggestion& piece,
                                                        const AutotrackingContributionOperations& operations) const {
    return autotrackingReviewBranch(piece, operations, reviewInterpretation_);
  }

 private:
  std::string profileId_;
  std::string reviewInterpretation_;
};

// How far a dismissed record covers the piece contiguously from cursor on;
// none when it does not advance it.
std::optional<Instant> autotrackingDismissedPrefixEnd(const AutotrackingStoredSuggestion& record, Instant cursor,
                                                      const AutotrackingSanitizedSuggestion& piece);

// Whether the user mapped a record that carries no ownership key: saved, or
// anything set beyond a generated title.
bool autotrackingHasLegacyMapping(const AutotrackingStoredSuggestion& record);

}  // namespace qv::autotracking
