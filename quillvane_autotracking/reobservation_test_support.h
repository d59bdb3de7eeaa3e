// Test support for capture that keeps long work in one window alive: the
// balanced or precise preset with a longer or shorter tracker tuning, and the
// suggestions a review of an autotracking directory's journal makes under it.
#pragma once

#include <filesystem>
#include <vector>

#include "quillvane_autotracking/quillvane_autotracking_preset_configuration.h"
#include "quillvane_autotracking/quillvane_autotracking_review_materializer.h"

namespace qv::autotracking::reobservation_test {

// The preset's tuning with the two projection thresholds replaced.
inline QuillvaneAutotrackingTuning tuningWith(QuillvaneAutotrackingReviewPresetId preset,
                                              std::chrono::seconds maxInferredForeground,
                                              std::chrono::seconds trackerInactiveGap) {
  Json json = QuillvaneAutotrackingPresetConfiguration::defaults().tuningFor(preset).toJson();
  json["maxInferredForegroundSeconds"] = maxInferredForeground.count();
  json["trackerInactiveGapSeconds"] = trackerInactiveGap.count();
  return QuillvaneAutotrackingTuning::fromJson(json);
}

// The drafts a review of [from, to) as of `asOf` suggests from the journal
// of the autotracking directory `storage`.
inline std::vector<tracking::FinalTimeEntryDraft> suggestedDrafts(const std::filesystem::path& storage,
                                                                  const QuillvaneAutotrackingTuning& tuning,
                                                                  Instant from, Instant to, Instant asOf) {
  std::filesystem::create_directories(storage / "review");
  QuillvaneAutotrackingMaterializationRequest request;
  request.asOf = asOf;
  request.from = from;
  request.to = to;
  request.persistProjection = false;
  request.evaluatedAt = asOf;
  request.rawEventJournalFile = storage / "raw/events.sqlite";
  request.correctionsFile = storage / "review/corrections.sqlite";
  request.projectionFile = storage / "review/projection.sqlite";
  return QuillvaneAutotrackingReviewMaterializer(tuning, {}, {}).materialize(request).drafts;
}

}  // namespace qv::autotracking::reobservation_test
