// For tests of the day timeline controller: a real review service over a
// real review store and a real Epoch store (keys in the private bus's Secret
// Service), fed by a scripted review source whose materialization a test
// can hold back or fail, and the controller on a fake clock.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/async/completer.h"
#include "base/async/detach.h"
#include "quillvane/bloc/testing/epoch_correction_world.h"
#include "quillvane/screens/tracker/timeline/production_day_timeline_controller.h"
#include "quillvane/screens/tracker/timeline/timeline_mutation_error.h"
#include "quillvane_autotracking/review_edits.h"
#include "quillvane_crypto/errors.h"
#include "quillvane/services/autotracking/review/review_identity_test_support.h"
#include "quillvane/services/autotracking/review/review_service.h"
#include "quillvane/services/autotracking/review/review_source_test_support.h"
#include "quillvane/utils/testing/local_zone_scope.h"
#include "tracking_contracts/errors.h"

namespace qv {

// Reaches the controller's private gate and undo list.
struct ProductionDayTimelineControllerTestPeer {
  using Controller = ProductionDayTimelineController;
  static Task<std::optional<std::int64_t>> mutate(Controller& c, std::function<Task<void>()> operation) {
    return c.mutate(std::move(operation));
  }
  static std::optional<TimelineUndoCallback> registerUndo(Controller& c, std::string label,
                                                          TimelineUndoOperation operation, std::int64_t generation,
                                                          std::map<std::string, std::string> restored = {}) {
    return c.registerUndo(std::move(label), std::move(operation), generation, std::move(restored));
  }
  static std::vector<std::int64_t> undoSerials(const Controller& c) {
    std::vector<std::int64_t> serials;
    for (const auto& action : c.undoActions_) serials.push_back(action.serial);
    return serials;
  }
  static std::int64_t undoGeneration(const Controller& c) { return c.undoGeneration_; }
  // Arms a split where the public arming would snap to a boundary.
  static void armSplitExactly(Controller& c, Instant at) {
    c.splitMode_ = true;
    c.armedSplitAt_ = at;
  }
};

namespace timeline_test {

using autotracking::AutotrackingReviewConstituent;
using autotracking::AutotrackingSanitizedSuggestion;

// 2026-03-10, the day of the world's clock (14:00 UTC).
inline const Instant kDay = parseIso8601("2026-03-10T00:00:00.000Z");
inline Instant at(int hour, int minute = 0, int second = 0) {
  return kDay + std::chrono::hours(hour) + std::chrono::minutes(minute) + std::chrono::seconds(second);
}

inline AutotrackingReviewConstituent part(const std::string& id, Instant start, Instant end,
                                          const std::string& title = "Report", const std::string& app = "Editor") {
  return {.id = id, .startAt = start, .endAt = end, .displayTitle = title, .displayApp = app,
          .visualGroupId = "group-" + id};
}

// A draft of session over [start, end) made of the given activities.
inline AutotrackingSanitizedSuggestion draft(const std::string& id, const std::string& session, Instant start,
                                             Instant end, std::vector<AutotrackingReviewConstituent> parts = {},
                                             const std::string& title = "Writing") {
  AutotrackingSanitizedSuggestion piece =
      autotracking::review_test::piece(id, session, start, end, "ev-" + id, title);
  piece.constituents = std::move(parts);
  return piece;
}

class ScriptedTimelineSource final : public autotracking::review_test::AutotrackingReviewSourceWithoutEdits {
 public:
  std::string reviewInterpretation() const override { return autotracking::review_test::kInterpretation; }
  std::optional<Instant> automatedControlSince() const override { return std::nullopt; }
  Task<std::shared_ptr<autotracking::AutotrackingEpochOperationCoordinator>> correctionOperationCoordinator() override {
    co_return nullptr;
  }
  Task<autotracking::AutotrackingSanitizedReviewSnapshot> materialize(
      Instant asOf, std::vector<autotracking::AutotrackingCommittedSpan>, autotracking::AutotrackingDayWindow window,
      std::set<std::string>) override {
    asOfs.push_back(asOf);
    windows.push_back({window.start(), window.end()});
    autotracking::AutotrackingSanitizedReviewSnapshot snapshot;
    snapshot.suggestions = drafts;
    snapshot.freshness = freshness.value_or(autotracking::AutotrackingProjectionFreshness{asOf, asOf});
    snapshot.confirmedIdleIntervals = idle;
    snapshot.unplacedCountTimeOnlyCount = hiddenActivityCount;
    if (auto held = std::exchange(hold, std::nullopt)) co_await held->future();
    if (std::exchange(failNext, false)) throw tracking::StateError("The capture journal is unavailable.");
    co_return snapshot;
  }
  Task<autotracking::AutotrackingSummarySnapshot> summarize(Instant, std::vector<autotracking::AutotrackingCommittedSpan>,
                                                            autotracking::AutotrackingSummaryWindow) override {
    co_return autotracking::AutotrackingSummarySnapshot{};
  }
  const std::optional<autotracking::AutotrackingReviewSourceMaterializationDiagnostics>& lastMaterializationDiagnostics()
      const override {
    return diagnostics_;
  }

  std::vector<AutotrackingSanitizedSuggestion> drafts;
  std::optional<autotracking::AutotrackingProjectionFreshness> freshness;
  std::vector<autotracking::AutotrackingEvidenceInterval> idle;
  std::int64_t hiddenActivityCount = 0;
  // The next materialization waits for it (taken with the drafts of its
  // start) and then fails when failNext is set at that time.
  std::optional<Completer<void>> hold;
  bool failNext = false;
  std::vector<Instant> asOfs;
  std::vector<std::pair<Instant, Instant>> windows;

 private:
  std::optional<autotracking::AutotrackingReviewSourceMaterializationDiagnostics> diagnostics_;
};

class TimelineWorld : public test::EpochCorrectionWorld {
 protected:
  void SetUp() override { clock_.set(at(14)); }

  // Over the scripted source, or over `source` for the profile `profileId`
  // whose review store lies under `profileDirectory`.
  void open(std::shared_ptr<autotracking::AutotrackingReviewSource> source = nullptr,
            const std::string& profileId = "profile-1", std::optional<std::filesystem::path> profileDirectory = {}) {
    makeStore();
    gateway_ = std::make_shared<autotracking::EpochsBlocAutotrackingEpochGateway>(store_);
    reviewStore_ = std::make_shared<autotracking::SqliteAutotrackingReviewStore>(
        autotracking::SqliteAutotrackingReviewStore::databasePathFor(profileDirectory.value_or(dir_.path())));
    if (!source) source = source_;
    service_ = autotracking::AutotrackingReviewService::create(policy_, gateway_, profileId, source, reviewStore_);
    auto ui = std::make_shared<autotracking::AutotrackingUiState>();
    ui->profileId = profileId;
    ui->explicitlyEnabled = true;
    ui->lifecycle = autotracking::AutotrackingLifecycleState::running;
    runtime_.setValue(ui);
    ProductionDayTimelineCollaborators c;
    c.reviewService = service_;
    c.workspaceFilterBloc = filter_.get();
    c.runtimeState = &runtime_;
    c.privacyState = &policy_;
    c.reviewPresetState = &preset_;
    c.changeReviewPreset = [this](autotracking::QuillvaneAutotrackingReviewPresetId id) -> Task<void> {
      presetCalls_.push_back(id);
      if (duringPresetChange_) std::exchange(duringPresetChange_, nullptr)();
      if (std::exchange(failPresetChange_, false)) throw tracking::StateError("The preset could not be saved.");
      autotracking::AutotrackingReviewPresetSelectionState state = preset_.value();
      state.presetId = id;
      preset_.setValue(state);
      co_return;
    };
    c.onPeriodDataChanged = [this](CalendarDate day) -> Task<void> {
      refreshedDays_.push_back(day);
      co_return;
    };
    c.replaceActivityCurationRule = replaceActivityCurationRule_;
    c.queryRepresentativeFrame = queryRepresentativeFrame_;
    c.queryAcceptedRepresentativeFrame = queryAcceptedRepresentativeFrame_;
    c.epochMutations = &store_->successfulEpochMutations();
    c.clock = &clock_;
    controller_ = ProductionDayTimelineController::create(std::move(c));
    notified_ = controller_->addListener([this] { ++notifications_; });
  }
  void TearDown() override {
    notified_.cancel();
    if (controller_) controller_->dispose();
    controller_.reset();
    if (service_) service_->dispose();
    if (reviewStore_) reviewStore_->close();
    EpochCorrectionWorld::TearDown();
  }

  bool load(ProductionTimelineLoadOptions options = {}) { return runTask(controller_->load(std::move(options))); }
  void initialize() { runTask(controller_->initialize()); }

  // The loaded span that starts at `start` and is of `kind`.
  const ProductionTimelineSpan& spanAt(Instant start,
                                       ProductionTimelineSpanKind kind = ProductionTimelineSpanKind::suggestion) {
    for (const auto& span : controller_->loadedSpans()) {
      if (span.start == start && span.kind == kind) return span;
    }
    ADD_FAILURE() << "no span at " << start.micros();
    static const ProductionTimelineSpan none;
    return none;
  }
  std::vector<std::string> selectedTitles() {
    std::vector<std::string> titles;
    for (const auto& span : controller_->selectedSpans()) titles.push_back(span.title);
    return titles;
  }

  // An Epoch with accepted evidence: a prepared and finalized acceptance.
  void acceptInto(const std::string& epochId, Instant start, Instant end,
                  std::vector<AutotrackingReviewConstituent> evidence) {
    const std::string id = "accepted-" + epochId;
    const autotracking::AutotrackingStoredSuggestion pending =
        autotracking::review_test::suggestion("session-" + id, start, end)
            .copyWith({.sourceCoverage = autotracking::CapturedCoverage{
                           autotracking::review_test::captured(("ev-" + id).c_str(), start, end)}});
    autotracking::AutotrackingAcceptancePreparation preparation{id, epochId, pending, std::move(evidence), {}};
    reviewStore_->writeTransaction([&](autotracking::AutotrackingReviewWriteTransaction& transaction) {
      transaction.prepareAcceptance(preparation);
    });
    reviewStore_->finalizeAcceptance(epochId, id);
  }

  testing::LocalZoneScope zone_{"UTC"};
  ValueNotifier<std::shared_ptr<const autotracking::AutotrackingPrivacyPolicy>> policy_{
      std::make_shared<const autotracking::AutotrackingPrivacyPolicy>()};
  ValueNotifier<std::shared_ptr<const autotracking::AutotrackingUiState>> runtime_{
      std::make_shared<const autotracking::AutotrackingUiState>()};
  ValueNotifier<autotracking::AutotrackingReviewPresetSelectionState> preset_{
      autotracking::AutotrackingReviewPresetSelectionState{}};
  std::shared_ptr<ScriptedTimelineSource> source_ = std::make_shared<ScriptedTimelineSource>();
  std::shared_ptr<autotracking::EpochsBlocAutotrackingEpochGateway> gateway_;
  std::shared_ptr<autotracking::SqliteAutotrackingReviewStore> reviewStore_;
  std::shared_ptr<autotracking::AutotrackingReviewService> service_;
  std::shared_ptr<ProductionDayTimelineController> controller_;
  std::vector<autotracking::QuillvaneAutotrackingReviewPresetId> presetCalls_;
  bool failPresetChange_ = false;
  // Runs once inside the next preset change, before it succeeds or fails.
  std::function<void()> duringPresetChange_;
  std::vector<CalendarDate> refreshedDays_;
  // Handed to the controller by open() when set.
  std::function<Task<void>(autotracking::AutotrackingActivityCurationRuleChange)> replaceActivityCurationRule_;
  std::function<Task<autotracking::AutotrackingRepresentativeFrame>(std::string)> queryRepresentativeFrame_;
  std::function<Task<autotracking::AutotrackingRepresentativeFrame>(std::string)> queryAcceptedRepresentativeFrame_;
  int notifications_ = 0;
  Subscription notified_;
};

}  // namespace timeline_test
}  // namespace qv
