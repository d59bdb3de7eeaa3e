// Turns one profile's raw event journal into the reviewable projection of a
// window: spans, sessions, drafts, evidence and review drafts, with the
// user's corrections, activity curations and the current review privacy
// rules laid over the spans and the time already committed to Epochs taken
// out. When asked, it replaces the whole projection store in one immediate
// transaction; a failure leaves the previous projection as it was. There is
// no incremental reuse: every call replays the journal from scratch, and
// every store it opens is closed again before it returns or throws.
//
// Synchronous and stateless between calls: a whole window's projection, so
// the application runs it off the loop (materializeInBackground) and
// serialises calls per profile itself.
#pragma once

#include <filesystem>
#include <optional>
#include <vector>

#include "base/async/task.h"
#include "quillvane_autotracking/kept_review_stores.h"
#include "quillvane_autotracking/activity_curation.h"
#include "quillvane_autotracking/committed_time.h"
#include "quillvane_autotracking/quillvane_autotracking_review_snapshot.h"
#include "quillvane_autotracking/quillvane_autotracking_tuning.h"
#include "tracking_contracts/correction_record.h"
#include "tracking_contracts/privacy_rule.h"
#include "tracking_storage/review_activity_curation_record.h"

namespace qv::autotracking {

struct QuillvaneAutotrackingMaterializationRequest {
  Instant asOf{};
  std::vector<QuillvaneAutotrackingCommittedTimeInterval> committedTime{};
  Instant from{};
  Instant to{};
  bool persistProjection = true;
  Instant evaluatedAt{};
  std::optional<Instant> trustedCaptureHorizon{};
  std::filesystem::path rawEventJournalFile{};
  std::filesystem::path correctionsFile{};
  std::filesystem::path projectionFile{};
  // The corrections database's records, read ahead by the caller: a worker
  // thread must not open that database while a review operation owns it.
  struct Corrections {
    std::vector<tracking::CorrectionRecord> records;
    std::vector<tracking::ReviewActivityCurationRecord> activeCurations;
  };
  std::optional<Corrections> corrections{};
  // Open stores to use instead of opening the files; the caller holds its
  // use() for the whole materialization.
  KeptReviewStores* keptStores = nullptr;
};

// Whether any of the journal, corrections or projection the request names is
// there; with none, a materialization reads nothing and writes nothing.
bool reviewStoresExist(const QuillvaneAutotrackingMaterializationRequest& request);

class QuillvaneAutotrackingReviewMaterializer {
 public:
  QuillvaneAutotrackingReviewMaterializer(QuillvaneAutotrackingTuning tuning,
                                          std::vector<QuillvaneAutotrackingActivityCurationRule> curationRules,
                                          std::vector<tracking::PrivacyRule> privacyRules);

  // ArgumentError "window" unless from is before to, "asOf" when asOf is
  // before from (both before any store opens), "committedTime" for a bad
  // committed interval (before any store is written). Store and pipeline
  // failures pass on unchanged.
  QuillvaneAutotrackingReviewSnapshot materialize(const QuillvaneAutotrackingMaterializationRequest& request) const;

  // materialize on the shared worker pool, the stores opened and closed
  // there. Takes its values in, so nothing the loop owns is touched.
  static Task<QuillvaneAutotrackingReviewSnapshot> materializeInBackground(
      QuillvaneAutotrackingReviewMaterializer materializer, QuillvaneAutotrackingMaterializationRequest request);

  const QuillvaneAutotrackingTuning& tuning() const { return tuning_; }

 private:
  QuillvaneAutotrackingTuning tuning_;
  std::vector<QuillvaneAutotrackingActivityCurationRule> curation_rules_;
  std::vector<tracking::PrivacyRule> privacy_rules_;
};

}  // namespace qv::autotracking
