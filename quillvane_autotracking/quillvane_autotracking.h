// QuillvaneAutotracking: the engine facade of one local profile. It owns one
// capture host, always in the appOnly mode, built the first time it is
// needed by the factory of the session's desktop; it starts, stops,
// re-polices and shuts that host down, republishes the host's health probes
// and policy outcomes on its own streams, turns health changes into
// lifecycle diagnostics (with "runtime-N" incidents) and keeps the review
// tuning of the review side. Runs on the event loop; after dispose every
// operation that needs the host fails with "Quillvane autotracking facade is
// disposed".
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <vector>
#include <functional>
#include <stdexcept>
#include <string>
#include <type_traits>

#include "base/async/completer.h"
#include "base/async/serial_gate.h"
#include "base/async/stream.h"
#include "base/async/subscription.h"
#include "quillvane_autotracking/kept_review_stores.h"
#include "quillvane_autotracking/activity_curation.h"
#include "quillvane_autotracking/pattern_contribution_projection.h"
#include "quillvane_autotracking/quillvane_autotracking_configuration.h"
#include "quillvane_autotracking/quillvane_autotracking_desktop_hosts.h"
#include "quillvane_autotracking/quillvane_autotracking_platform.h"
#include "quillvane_autotracking/quillvane_autotracking_readiness.h"
#include "quillvane_autotracking/quillvane_autotracking_review_snapshot.h"
#include "quillvane_autotracking/review_edits.h"
#include "quillvane_autotracking/review_gate.h"
#include "tracking_contracts/privacy_rule.h"
#include "tracking_contracts/raw_activity_span.h"
#include "tracking_runtime/observable_capture_runtime_host.h"
#include "tracking_storage/correction_store.h"
#include "tracking_storage/screenshot_side_cache_store.h"

namespace qv::autotracking {

inline constexpr char kFacadeDisposedMessage[] = "Quillvane autotracking facade is disposed";
inline constexpr char kUnsupportedCollectorMessage[] =
    "This Linux session does not expose a supported app-only collector.";

// An operation this session or build cannot perform; what() is
// "Unsupported operation: " followed by the message.
class UnsupportedOperationError : public std::runtime_error {
 public:
  explicit UnsupportedOperationError(const std::string& message)
      : std::runtime_error("Unsupported operation: " + message), message_(message) {}
  const std::string& message() const { return message_; }

 private:
  std::string message_;
};

struct QuillvaneAutotrackingSummarySuggestion {
  std::string id;  // the review draft's entry id
  Instant startAt{};
  Instant endAt{};
  std::vector<tracking::ReviewSourceCoverage> sourceCoverage;
  bool operator==(const QuillvaneAutotrackingSummarySuggestion&) const = default;
};

// A period summary: the review pipeline without a projection write.
struct QuillvaneAutotrackingSummarySnapshot {
  std::vector<QuillvaneAutotrackingSummarySuggestion> suggestions;
  IntervalList idleIntervals;
  std::optional<QuillvaneAutotrackingProjectionFreshness> freshness;
  std::optional<QuillvaneAutotrackingMaterializationDiagnostics> materializationDiagnostics;
  std::int64_t unplacedCountTimeOnlyCount = 0;
  IntervalList unplacedCountTimeOnlyIntervals;
  IntervalList countedBreakIntervals;
};

enum class QuillvaneAutotrackingRepresentativeFrameStatus { available, unavailable };

struct QuillvaneAutotrackingRepresentativeFrame {
  QuillvaneAutotrackingRepresentativeFrameStatus status = QuillvaneAutotrackingRepresentativeFrameStatus::unavailable;
  std::string bytes;  // the cached image file
  Instant capturedAt{};
  std::int64_t width = 0;
  std::int64_t height = 0;

  static QuillvaneAutotrackingRepresentativeFrame unavailable() { return {}; }
  bool operator==(const QuillvaneAutotrackingRepresentativeFrame&) const = default;
};

// The idle part of a break hint within [lower, upper], if any.
std::optional<QuillvaneAutotrackingSummaryInterval> summaryIdleIntervalOf(const tracking::EvidenceRecord& evidence,
                                                                        Instant lower, Instant upper);
// "{}" unless the provenance names absorbed span ids, directly or through
// the provenance of a source session.
std::string urlSafeProvenance(const std::string& provenanceJson);

// The category a failure text falls in ("consent_disabled", "policy_stale",
// ..., "none" for an empty text, "runtime_failure" for anything else).
std::string reasonCategoryOf(const std::optional<std::string>& failureText);

class QuillvaneAutotracking final : public tracking::ObservableCaptureRuntimeHost,
                                    public std::enable_shared_from_this<QuillvaneAutotracking> {
 public:
  using Configuration = QuillvaneAutotrackingAppOnlyConfiguration;

  // Nothing is built or read from the system here. A desktop whose host
  // this build lacks fails with UnsupportedOperationError.
  static std::shared_ptr<QuillvaneAutotracking> x11AppOnly(
      Configuration configuration, const QuillvaneAutotrackingDesktopHosts& hosts = QuillvaneAutotrackingDesktopHosts::builtIn());
  static std::shared_ptr<QuillvaneAutotracking> gnomeWaylandAppOnly(
      Configuration configuration, const QuillvaneAutotrackingDesktopHosts& hosts = QuillvaneAutotrackingDesktopHosts::builtIn());
  static std::shared_ptr<QuillvaneAutotracking> kdeWaylandAppOnly(
      Configuration configuration, const QuillvaneAutotrackingDesktopHosts& hosts = QuillvaneAutotrackingDesktopHosts::builtIn());
  static std::shared_ptr<QuillvaneAutotracking> linuxWaylandAppOnly(
      Configuration configuration, QuillvaneAutotrackingLinuxWaylandPlatform platform,
      const QuillvaneAutotrackingDesktopHosts& hosts = QuillvaneAutotrackingDesktopHosts::builtIn());
  // The facade over whatever host `factory` builds.
  static std::shared_ptr<QuillvaneAutotracking> withHostFactory(Configuration configuration,
                                                                QuillvaneAutotrackingHostFactory factory);

  ~QuillvaneAutotracking() override;

  // Starts capture when the user enabled it, else publishes a blocked probe
  // without touching the host. A failing host start is rethrown after the
  // "runtime.terminal_failure" diagnostic.
  Task<void> start() override;
  // Both do nothing while no host exists.
  Task<void> stop() override;
  Task<void> gracefulShutdown() override;
  // The host's outcome, a rejected one included.
  Task<tracking::CapturePolicyApplicationOutcome> applyPolicy() override;
  // Runs once; every call waits for that one teardown.
  Task<void> dispose() override;
  // The last published probe; never asks the host.
  Task<tracking::CaptureRuntimeHealthProbe> healthProbe() override;
  const tracking::CaptureRuntimeHealthProbe& lastHealthProbe() const { return last_probe_; }
  EventStream<tracking::CaptureRuntimeHealthProbe>& healthChanges() override { return health_changes_; }
  EventStream<tracking::CapturePolicyApplicationOutcome>& policyOutcomes() override { return policy_outcomes_; }
  // The host's capabilities; the host is built first when none exists.
  tracking::CaptureCapabilities capabilities();
  tracking::CaptureCapabilities currentCapabilities() const override;
  // Absent while no host exists; never builds it.
  std::optional<tracking::CaptureRuntimeHelperStatus> helperStatus() const override;
  // notRequired while no host exists and for hosts without an integration.
  QuillvaneAutotrackingHostIntegrationState hostIntegrationState() const;
  bool hasHost() const { return static_cast<bool>(host_.host); }

  // The given tuning's review fields over the configured tuning, open
  // sessions included; capture settings never change.
  void applyReviewTuning(const QuillvaneAutotrackingTuning& tuning);
  // The override of applyReviewTuning, else the configured tuning.
  const QuillvaneAutotrackingTuning& reviewTuning() const;
  const Configuration& configuration() const { return configuration_; }

  // Review reads. Each opens the stores it needs and closes them again.
  // The review of [from, to), persisted, with representative frames; the
  // provisional frames of the projected range nobody refers to are removed.
  // After the base materialization succeeded, screenshot trouble only costs
  // the frames.
  Task<QuillvaneAutotrackingReviewSnapshot> materializeReview(
      Instant asOf, std::vector<QuillvaneAutotrackingCommittedTimeInterval> committedTime, Instant from, Instant to,
      std::set<std::string> retainedFrameReferenceIds = {});
  Task<QuillvaneAutotrackingSummarySnapshot> materializeSummary(
      Instant asOf, std::vector<QuillvaneAutotrackingCommittedTimeInterval> committedTime, Instant from, Instant to);
  // Internal boundaries of stored sessions, ascending, per requested id.
  Task<std::map<std::string, std::vector<Instant>>> queryReviewBoundariesForSessions(std::set<std::string> sessionIds);
  // The stored review under the current privacy rules; a projection of
  // another identity is discarded first.
  Task<QuillvaneAutotrackingReviewSnapshot> queryReview();
  // Fails closed: anything unsure gives the unavailable frame.
  Task<QuillvaneAutotrackingRepresentativeFrame> queryRepresentativeFrame(std::string frameReferenceId,
                                                                         bool applyCurrentReviewPrivacyRules = true);

  // Review edits. Each opens the stores it needs and closes them on every
  // path; inside a running review correction operation the corrections
  // database is that operation's connection. Stale input is refused with a
  // state error ending "Refresh and try again." and changes nothing.

  // Records a manual split (strictly inside the session) or merge (at its
  // start) at the span of `sessionId` that begins at `boundary`.
  Task<QuillvaneAutotrackingBoundaryReceipt> correctReviewBoundary(Instant boundary, std::string correctionId,
                                                                   Instant createdAt,
                                                                   QuillvaneAutotrackingBoundaryCorrection kind,
                                                                   std::string sessionId);
  // Takes a split or merge back exactly; refused under another profile's
  // corrections database and once the corrections moved on.
  Task<void> restoreReviewBoundaries(QuillvaneAutotrackingBoundaryReceipt receipt);

  // Stores an explicit curation of one activity of a suggestion.
  Task<QuillvaneAutotrackingActivityCurationReceipt> curateReviewActivity(
      std::string constituentId, std::string correctionId, Instant createdAt,
      std::optional<std::string> destinationConstituentId, QuillvaneAutotrackingActivityCurationOperation operation,
      std::string sourceSessionId);
  // Undo: nothing happens for an unknown or inactive id.
  Task<void> restoreReviewActivityCuration(std::string correctionId);
  // Redo: StateError "Curation correction not found." for an unknown id.
  Task<void> reapplyReviewActivityCuration(std::string correctionId);

  // Joins a run of adjacent pending suggestions (in time order) and proves
  // by a second materialization that one suggestion now covers the run;
  // otherwise the corrections are restored and the merge is refused.
  Task<QuillvaneAutotrackingBoundaryReceipt> mergeReviewSuggestions(
      Instant asOf, std::vector<QuillvaneAutotrackingCommittedTimeInterval> committedTime, std::string prefix,
      Instant windowFrom, std::vector<QuillvaneAutotrackingMergeSuggestion> suggestions, Instant windowTo);
  // Takes a representative frame the session shows away from it, and back.
  Task<void> detachReviewEvidence(std::string evidenceId, std::string sessionId);
  Task<void> restoreReviewEvidence(std::string evidenceId, std::string sessionId);

  // The anonymised activity of [windowFrom, windowTo) for a pattern
  // contribution, materialized (no committed time subtracted) into a private
  // scratch projection that is removed on every path; the profile's own
  // projection is not touched.
  Task<PatternContributionProjection> materializePatternContribution(Instant asOf, Instant windowFrom,
                                                                     Instant windowTo);

  // The review correction operation and its witness rows, for a journal
  // that keeps a change of its own store coherent with the corrections.
  Task<std::optional<std::string>> readReviewCorrectionWitness(std::string token);
  // Only inside this database's running operation, in its context.
  Task<void> writeReviewCorrectionWitness(std::string token, std::string digest);
  // Works on a disposed facade too.
  Task<void> clearReviewCorrectionWitness(std::string token);
  // Runs operation(), then preCommit(), in one transaction of the
  // corrections database, committed only while isCurrent() holds (checked
  // before, after the operation and after preCommit) and the facade is not
  // disposed; any failure rolls back and passes on.
  template <class T>
  Task<T> runReviewCorrectionOperation(std::function<Task<T>()> operation, std::function<Task<void>()> preCommit,
                                       std::function<bool()> isCurrent);

  struct InternalMaterializationOptions {
    bool persistProjection = true;
    std::optional<std::vector<tracking::PrivacyRule>> privacyRules{};
    std::optional<std::filesystem::path> projectionFileOverride{};
  };
  QuillvaneAutotrackingReviewSnapshot materializeInternal(
      Instant asOf, const std::vector<QuillvaneAutotrackingCommittedTimeInterval>& committedTime, Instant from,
      Instant to, const InternalMaterializationOptions& options);
  // The same with the journal's replay, the pipeline and the projection
  // store's rewrite on the background pool: for a busy day they take far
  // longer than a frame.
  Task<QuillvaneAutotrackingReviewSnapshot> materializeInternalInBackground(
      Instant asOf, std::vector<QuillvaneAutotrackingCommittedTimeInterval> committedTime, Instant from, Instant to,
      InternalMaterializationOptions options);
  // Review operations run one at a time through this gate: the pool work of
  // one must not meet the loop work of the next on the same files. The guard
  // comes once the gate is free and no pool work of an earlier operation,
  // one whose caller was cancelled included, is still running.
  Task<SerialGate::Guard> enterReview();
  // The bodies of materializeReview and queryReview, for a caller that
  // already holds the review gate.
  Task<QuillvaneAutotrackingReviewSnapshot> materializeReviewHeld(
      Instant asOf, std::vector<QuillvaneAutotrackingCommittedTimeInterval> committedTime, Instant from, Instant to,
      std::set<std::string> retainedFrameReferenceIds);
  Task<QuillvaneAutotrackingReviewSnapshot> queryReviewHeld();
  // fn on the background pool; it counts as running until it returns, even
  // when the awaiting caller is cancelled first.
  template <class F>
  Task<std::invoke_result_t<F&>> offLoop(F fn);
  // The loop's parts of a materialization: its inputs, and its diagnostics.
  struct MaterializationPlan;
  MaterializationPlan planMaterialization(Instant asOf,
                                          const std::vector<QuillvaneAutotrackingCommittedTimeInterval>& committedTime,
                                          Instant from, Instant to, const InternalMaterializationOptions& options);
  void reportMaterialization(const QuillvaneAutotrackingReviewSnapshot& snapshot, std::optional<std::int64_t> spans,
                             const std::optional<Instant>& horizon);
  // The instant up to which capture can be trusted complete, if any.
  std::optional<Instant> trustedCaptureHorizon(Instant asOf) const;
  std::vector<tracking::PrivacyRule> currentReviewPrivacyRules() const;
  // Only when index and directory both lie within the storage root.
  std::optional<tracking::ScreenshotSideCacheStore> openScreenshotCache() const;
  bool isWithinStorageRoot(const std::filesystem::path& entity) const;
  std::string evidenceIdentityNamespace() const;
  tracking::TextSet detachedEvidenceIds() const;
  std::string opaqueFrameReference(std::string_view cacheKey) const;
  Instant now() const;

  // The optional browser URL status of this session, over a short-lived
  // connection to the host-integration service where the desktop has one.
  static Task<QuillvaneAutotrackingOptionalUrlStatus> readOptionalUrlStatus(
      const Environment& environment = SystemEnvironment(),
      QuillvaneAutotrackingHostIntegrationConnector connector = builtInHostIntegrationConnector());
  static Task<QuillvaneAutotrackingOptionalUrlStatus> enableOptionalUrlTracking(
      const Environment& environment = SystemEnvironment(),
      QuillvaneAutotrackingHostIntegrationConnector connector = builtInHostIntegrationConnector());
  static Task<QuillvaneAutotrackingOptionalUrlStatus> disableOptionalUrlTracking(
      const Environment& environment = SystemEnvironment(),
      QuillvaneAutotrackingHostIntegrationConnector connector = builtInHostIntegrationConnector());

 private:
  QuillvaneAutotracking(Configuration configuration, QuillvaneAutotrackingHostFactory factory);

  // --- Review edits
  std::string correctionDatabasePath() const;
  static tracking::CorrectionRecord manualBoundaryCorrection(std::string correctionId, Instant createdAt,
                                                             tracking::TextSet sourceEventStartIds,
                                                             tracking::CorrectionType type);
  // One replaceBoundaryCorrections call, the store closed again.
  QuillvaneAutotrackingBoundaryReceipt replaceBoundaryCorrections(const std::vector<tracking::CorrectionRecord>& records);
  void restoreBoundaryCorrections(const QuillvaneAutotrackingBoundaryReceipt& receipt);
  // The merge corrections joining each suggestion to the one before it;
  // StateError when the persisted projection no longer shows the run.
  std::vector<tracking::CorrectionRecord> mergeCorrectionsFor(
      const std::vector<QuillvaneAutotrackingMergeSuggestion>& suggestions, const std::string& prefix, Instant asOf);
  // The curation's destination among all review drafts' constituents.
  static std::optional<QuillvaneAutotrackingReviewConstituent> reviewCurationDestination(
      const std::vector<QuillvaneAutotrackingReviewDraft>& drafts, const QuillvaneAutotrackingReviewConstituent& selected,
      const std::optional<std::string>& destinationConstituentId,
      const std::vector<tracking::DerivedActivitySession>& sessions);
  // Whether time may move between two adjacent drafts.
  static bool curationBoundaryAllows(const tracking::FinalTimeEntryDraft& earlier,
                                     const tracking::FinalTimeEntryDraft& later,
                                     const std::vector<tracking::DerivedActivitySession>& sessions);
  // isCurrent, false as well once this facade is disposed or gone.
  std::function<bool()> currentWhileAttached(std::function<bool()> isCurrent) const;
  static void closeStoreQuietly(tracking::CorrectionStore& store);
  static Task<void> runDispose(std::shared_ptr<QuillvaneAutotracking> self, Completer<void> done);
  void checkNotDisposed() const;
  std::shared_ptr<tracking::ObservableCaptureRuntimeHost> ensureBackend();
  Task<void> stopHost(bool graceful);
  void publish(const tracking::CaptureRuntimeHealthProbe& probe);
  void emitLifecycle(const std::optional<tracking::CaptureAgentHealthState>& previous,
                     tracking::CaptureAgentHealthState current, const std::string& reason);
  void emitSummary(const tracking::CaptureRuntimeHealthProbe& probe, const std::string& reason);
  QuillvaneAutotrackingDiagnosticFields policySummaryFields() const;
  void diagnostic(QuillvaneAutotrackingDiagnosticLevel level, std::string name,
                  QuillvaneAutotrackingDiagnosticFields fields) const;
  void emitProjectionIdentity(const QuillvaneAutotrackingProjectionDiagnostics& projection) const;
  // The frame reference per event some span starts at (the only ones a
  // review looks up).
  std::map<std::string, std::string> framesByEventId(const std::vector<tracking::ScreenshotReference>& frames,
                                                     const std::vector<tracking::RawActivitySpan>& spans) const;
  bool frameIsProtected(const std::optional<std::string>& eventId, const std::vector<tracking::PrivacyRule>& rules,
                        bool apply) const;

  Configuration configuration_;
  QuillvaneAutotrackingHostFactory host_factory_;
  std::optional<QuillvaneAutotrackingTuning> review_tuning_;

  EventStream<tracking::CaptureRuntimeHealthProbe> health_changes_;
  EventStream<tracking::CapturePolicyApplicationOutcome> policy_outcomes_;
  bool health_closed_ = false;
  bool outcomes_closed_ = false;

  tracking::CaptureRuntimeHealthProbe last_probe_;
  std::optional<tracking::CaptureAgentHealthState> last_state_;
  std::optional<std::string> open_incident_;
  std::int64_t incident_counter_ = 0;
  std::int64_t summary_observed_ = -1;
  bool stopping_ = false;
  bool disposed_ = false;
  std::optional<Completer<void>> disposal_;

  // The review stores kept open between materializations; closed when
  // capture stops and when the facade is disposed.
  std::shared_ptr<KeptReviewStores> kept_stores_ = std::make_shared<KeptReviewStores>();
  ReviewGate review_gate_;

  // Built on first use; the subscriptions are last so they end first.
  QuillvaneAutotrackingCaptureHost host_;
  Subscription host_health_;
  Subscription host_outcomes_;
};

template <class T>
Task<T> QuillvaneAutotracking::runReviewCorrectionOperation(std::function<Task<T>()> operation,
                                                            std::function<Task<void>()> preCommit,
                                                            std::function<bool()> isCurrent) {
  checkNotDisposed();
  std::function<bool()> current = currentWhileAttached(std::move(isCurrent));
  std::shared_ptr<tracking::CorrectionStore> store = tracking::CorrectionStore::file(configuration_.correctionsFile);
  try {
    Task<T> running =
        tracking::runReviewOperation(store, std::move(current), std::move(operation), std::move(preCommit));
    if constexpr (std::is_void_v<T>) {
      co_await std::move(running);
      closeStoreQuietly(*store);
    } else {
      T result = co_await std::move(running);
      closeStoreQuietly(*store);
      co_return result;
    }
  } catch (...) {
    closeStoreQuietly(*store);
    throw;
  }
}

}  // namespace qv::autotracking
