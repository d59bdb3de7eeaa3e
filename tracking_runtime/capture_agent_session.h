// A capture session: one stretch of capture under one capture policy. The
// durable session reads and checks the policy file and owns the stores for
// the run; the session normalizes and journals each envelope in turn, keeps
// the live activity, drives active-window screenshots beside the envelope
// loop and ends when its channel ends or its policy lapses. Screenshot work
// never fails a session; journal and normalization errors propagate after
// the session cleaned up.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/async/clock.h"
#include "base/async/completer.h"
#include "base/async/task.h"
#include "base/async/timer_handle.h"
#include "tracking_contracts/capture_health_state.h"
#include "tracking_contracts/capture_live_activity.h"
#include "tracking_contracts/capture_policy_snapshot.h"
#include "tracking_contracts/collector_metadata.h"
#include "tracking_pipeline/capture_live_activity_tracker.h"
#include "tracking_pipeline/tracking_pipeline.h"
#include "tracking_platform_interface/capture_driver.h"
#include "tracking_runtime/active_window_capture_coordinator.h"
#include "tracking_runtime/envelope_channel.h"
#include "tracking_storage/raw_event_journal_store.h"
#include "tracking_storage/screenshot_side_cache_store.h"

namespace qv::tracking {

struct CaptureAgentSessionProgress {
  std::optional<CaptureLiveActivity> liveActivity{};
  std::int64_t observed = 0;
  std::int64_t appended = 0;
  std::int64_t duplicates = 0;
  std::int64_t screenshotCacheEntries = 0;
  // The last raw event written or found already stored.
  std::optional<std::string> lastEventId{};
  std::optional<CollectorEventType> lastEventType{};
  // Envelopes refused alone: observed past what the policy covers, or at an
  // instant outside the years 0000 to 9999.
  std::int64_t refused = 0;
  // When the last raw event written or found stored was observed.
  std::optional<Instant> lastEventObservedAt{};

  bool operator==(const CaptureAgentSessionProgress&) const = default;
};

struct CaptureAgentSessionResult {
  CaptureAgentHealthState health = CaptureAgentHealthState::healthy;
  std::optional<CapturePolicyValidationFailure> failure{};
  std::int64_t observed = 0;
  std::int64_t appended = 0;
  std::int64_t duplicates = 0;
  std::int64_t screenshotCacheEntries = 0;
  std::int64_t refused = 0;

  bool operator==(const CaptureAgentSessionResult&) const = default;
};

using CaptureSessionProgressCallback = std::function<void(const CaptureAgentSessionProgress&)>;

// A path that, walked from its root, reaches a symbolic link (or a ".."
// segment) before a part that does not exist. Relative paths contain none.
bool hasSymlinkSegment(std::string_view path);
// The storage root and raw journal, and with screenshots active their cache
// root and index.
bool policyPathsContainSymlink(const CaptureAgentPolicySnapshot& snapshot);
// Equal policies but for their generation and expiry times.
bool sameCaptureRules(const CaptureAgentPolicySnapshot& a, const CaptureAgentPolicySnapshot& b);
std::optional<Duration> effectiveScreenshotRefreshInterval(const CaptureAgentPolicySnapshot& snapshot);
Duration screenshotTickInterval(std::optional<Duration> refreshInterval, std::int64_t settleDelayMs);

class CaptureAgentSession {
 public:
  // A later expiry of the same policy, or nothing.
  using Renewal = std::function<std::optional<Instant>()>;

  CaptureAgentSession(CaptureAgentPolicySnapshot snapshot, Renewal renewal, CollectorMetadata metadata,
                      std::shared_ptr<EnvelopeChannel> envelopes, RawEventJournalStore& journal,
                      ScreenshotSideCacheStore* screenshots, std::shared_ptr<ActiveWindowScreenshotDriver> driver,
                      CaptureSessionProgressCallback onProgress, const Clock& clock);
  CaptureAgentSession(const CaptureAgentSession&) = delete;
  CaptureAgentSession& operator=(const CaptureAgentSession&) = delete;

  // Runs once.
  Task<CaptureAgentSessionResult> run(std::optional<std::string> supportedScreenshotRoot,
                                      std::string supportedStorageRoot);

  static constexpr Duration kTickRenewalSpacing = std::chrono::seconds(5);

 private:
  bool policyCurrentAt(Instant at, bool fromTick);
  Task<bool> handleEnvelope(CollectorEventEnvelope envelope);
  void journal(const RawActivityEvent& event);
  void buildScreenshotCoordinator();
  void startTicks();
  Task<void> tick();
  void tickFinished(bool changed);
  Task<void> drainTicks();
  void persistScreenshotResult(const ScreenshotResult& result);
  void reportProgress();
  std::int64_t screenshotRows();
  CaptureAgentSessionResult result(CaptureAgentHealthState health,
                                   std::optional<CapturePolicyValidationFailure> failure);

  CaptureAgentPolicySnapshot snapshot_;
  NormalizationPolicy policy_;
  Renewal renewal_;
  CollectorMetadata metadata_;
  std::shared_ptr<EnvelopeChannel> envelopes_;
  RawEventJournalStore& journal_;
  ScreenshotSideCacheStore* screenshots_;
  std::shared_ptr<ActiveWindowScreenshotDriver> driver_;
  CaptureSessionProgressCallback on_progress_;
  const Clock& clock_;
  TrackingPipeline pipeline_;

  Instant expiry_{};
  std::optional<Instant> last_tick_renewal_{};
  std::int64_t observed_ = 0;
  std::int64_t appended_ = 0;
  std::int64_t duplicates_ = 0;
  std::int64_t screenshot_rows_ = 0;
  std::optional<std::string> last_event_id_{};
  std::optional<CollectorEventType> last_event_type_{};
  std::int64_t refused_ = 0;
  std::optional<Instant> last_event_observed_at_{};
  CaptureLiveActivityTracker tracker_;
  std::unique_ptr<ActiveWindowCaptureCoordinator> coordinator_;
  TimerHandle tick_timer_;
  int running_ticks_ = 0;
  // Screenshot outcomes and revocations so far, to tell a tick that did something.
  std::uint64_t screenshot_changes_ = 0;
  std::optional<Completer<void>> ticks_drained_;
};

class CaptureAgentDurableSession {
 public:
  // Whether the host still stands behind a policy the session re-read.
  using RenewalCheck = std::function<bool(const CaptureAgentPolicySnapshot&)>;

  CaptureAgentDurableSession(std::filesystem::path policySnapshotFile, RenewalCheck acceptsRenewal,
                             CollectorMetadata metadata, std::shared_ptr<EnvelopeChannel> envelopes,
                             std::shared_ptr<ActiveWindowScreenshotDriver> screenshotDriver,
                             CaptureSessionProgressCallback onProgress, const Clock& clock);

  Task<CaptureAgentSessionResult> run(std::optional<std::string> supportedScreenshotRoot,
                                      std::string supportedStorageRoot);

 private:
  std::optional<Instant> renewPolicyExpiry(const CaptureAgentPolicySnapshot& current,
                                           const std::optional<std::string>& supportedScreenshotRoot,
                                           const std::string& supportedStorageRoot) const;

  std::filesystem::path policy_file_;
  RenewalCheck accepts_renewal_;
  CollectorMetadata metadata_;
  std::shared_ptr<EnvelopeChannel> envelopes_;
  std::shared_ptr<ActiveWindowScreenshotDriver> driver_;
  CaptureSessionProgressCallback on_progress_;
  const Clock& clock_;
};

}  // namespace qv::tracking
