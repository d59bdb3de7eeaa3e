// Test-only: source pieces, stored records and a day that loads successive
// snapshots through the pure review chain (pieces, mapping, subtraction,
// records) into an in-memory store, as the day load does.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "quillvane/services/autotracking/review/review_mapping.h"
#include "quillvane/services/autotracking/review/review_projection.h"
#include "quillvane/services/autotracking/review/review_test_support.h"
#include "quillvane/services/autotracking/review/source_pieces.h"

namespace qv::autotracking::review_test {

inline const std::string kProfile = "profile-1";
inline const std::string kInterpretation =
    "{\"version\":1,\"configuration\":{\"reviewPresetId\":\"balanced\",\"reviewClusterMode\":\"focus\"}}";

inline std::string provenanceOf(const std::string& title) { return nlohmann::json({{"description", title}}).dump(); }

// A draft of session over [start, end) captured as one source event.
inline AutotrackingSanitizedSuggestion piece(const std::string& id, const std::string& session, Instant start,
                                             Instant end, const std::string& event = "ev-1",
                                             const std::string& title = "Writing") {
  AutotrackingSanitizedSuggestion draft;
  draft.id = id;
  draft.sourceSessionId = session;
  draft.title = title;
  draft.startAt = start;
  draft.endAt = end;
  draft.confidence = 0.8;
  draft.localProvenance = provenanceOf(title);
  if (!event.empty()) draft.capturedCoverage = {captured(event.c_str(), start, end)};
  return draft;
}

inline AutotrackingSanitizedSuggestion running(AutotrackingSanitizedSuggestion draft) {
  draft.isRunning = true;
  return draft;
}

inline AutotrackingStoredDecisions decisionsOf(std::vector<std::pair<std::string, AutotrackingStoredSuggestion>> entries) {
  AutotrackingStoredDecisions map;
  for (auto& [id, record] : entries) map.put(id, record);
  return map;
}

struct ShownSuggestion {
  std::string id;
  Instant start;
  Instant end;
  bool isRunning;
  std::string ownershipKey;
};

// One reviewed day: its stored records and operations, loaded snapshot by
// snapshot.
class ReviewDay {
 public:
  AutotrackingReviewMapping mapping{kProfile, kInterpretation};
  AutotrackingStoredDecisions records;
  AutotrackingContributionOperations operations;
  AutotrackingCommittedSpans committedSpans;

  std::vector<ShownSuggestion> load(const std::vector<AutotrackingSanitizedSuggestion>& drafts, Instant asOf) {
    std::vector<AutotrackingSanitizedSuggestion> pieces;
    for (const auto& draft : drafts) {
      for (auto& cut : autotrackingStructuralSourcePieces(draft, operations, kInterpretation)) pieces.push_back(cut);
    }
    const AutotrackingStoredDecisions lineage = lineageDecisions(drafts);
    const AutotrackingStoredDecisions window = records;
    std::vector<ShownSuggestion> shown;
    for (const auto& source : pieces) {
      const auto projection =
          mapping.reviewProjection(source, lineage, sharesStart(source, pieces), asOf, operations, window);
      if (!projection) continue;
      const AutotrackingStoredSuggestion* record = window.find(projection->id);
      for (const auto& actionable :
           autotrackingActionableSourcePieces(*projection, record, window, asOf, committedSpans)) {
        keep(*projection, actionable, asOf, window);
        shown.push_back({actionable.id, actionable.startAt, actionable.endAt, actionable.isRunning,
                         projection->ownershipKey});
      }
    }
    return shown;
  }

  AutotrackingStoredSuggestion& record(const std::string& id) { return *records.findMutable(id); }
  void change(const std::string& id, AutotrackingStoredSuggestion::Changes changes) {
    records.put(id, record(id).copyWith(std::move(changes)));
  }

 private:
  static bool sharesStart(const AutotrackingSanitizedSuggestion& piece,
                          const std::vector<AutotrackingSanitizedSuggestion>& pieces) {
    int same = 0;
    for (const auto& other : pieces) same += other.startAt == piece.startAt ? 1 : 0;
    return same > 1;
  }

  // Pending and dismissed records sharing a session, a start or a lineage
  // start with the drafts.
  AutotrackingStoredDecisions lineageDecisions(const std::vector<AutotrackingSanitizedSuggestion>& drafts) const {
    AutotrackingStoredDecisions lineage;
    for (const auto& [id, record] : records) {
      if (record.accepted() || record.epochId()) continue;
      for (const auto& draft : drafts) {
        if (record.sourceSessionId() == draft.sourceSessionId || record.sourceStartAt() == draft.startAt ||
            record.sourceLineageStartAt() == draft.startAt) {
          lineage.put(id, record);
          break;
        }
      }
    }
    return lineage;
  }

  void keep(const AutotrackingReviewSuggestionProjection& projection, const AutotrackingSanitizedSuggestion& piece,
            Instant asOf, const AutotrackingStoredDecisions& window) {
    const auto fragment =
        autotrackingRetainedCompositeFragment(piece, window, kInterpretation, committedSpans, operations);
    const std::string id = fragment ? fragment->first : piece.id;
    const AutotrackingStoredSuggestion* existing = fragment ? &fragment->second : window.find(id);
    if (existing && (existing->accepted() || existing->dismissed())) return;
    records.put(id, fragment ? autotrackingRefreshedRetainedFragment(*existing, piece)
                             : autotrackingRefreshedProjectionRecord(projection, piece, existing, asOf, id,
                                                                     kInterpretation));
  }
};

}  // namespace qv::autotracking::review_test
