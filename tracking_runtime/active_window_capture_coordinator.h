// Decides when a capture session takes a screenshot of the active window: one
// per work context once it stayed in front for the settle delay, refreshed
// while it stays, one retry after an empty frame, none while the user is
// idle, the screen locked or the machine suspended, and none of anything a
// privacy rule protects. Every outcome, taken or not, goes to the outcome
// sink; the coordinator never raises from a sink or revoke error.
//
// It does not own the driver: the host disposes a driver it made per session
// and keeps a fixed one usable for later sessions.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/async/task.h"
#include "tracking_contracts/collector_event.h"
#include "tracking_contracts/normalization_policy.h"
#include "tracking_contracts/privacy_rule_matcher.h"
#include "tracking_contracts/screenshot_records.h"
#include "tracking_pipeline/fingerprint/fingerprint_extractor.h"
#include "tracking_platform_interface/capture_driver.h"

namespace qv::tracking {

struct ActiveWindowCaptureSettings {
  std::shared_ptr<ActiveWindowScreenshotDriver> driver;
  std::function<NormalizationPolicy()> currentPolicy;
  Duration settleDelay{0};
  Duration minimumInterval{0};
  Duration retryFloor{std::chrono::seconds(1)};
  std::optional<Duration> refreshInterval{};
  std::function<void(const ScreenshotResult&)> outcomeSink;
  std::function<void(const std::string& cacheKey)> revoke;
};

class ActiveWindowCaptureCoordinator {
 public:
  explicit ActiveWindowCaptureCoordinator(ActiveWindowCaptureSettings settings);

  // Every envelope of the session, in order, as the source sent it.
  Task<void> onEnvelope(CollectorEventEnvelope envelope);
  // Promotes a settled candidate, then runs a due retry.
  Task<void> flush(Instant at);
  // Recaptures the committed context when its refresh is due (or runs a due
  // retry instead).
  Task<void> refresh(Instant at);
  void dispose() { disposed_ = true; }

  // The work-context key of an envelope, and its screenshot cache key.
  static std::string contextKey(const CollectorEventEnvelope& envelope);
  static std::optional<std::string> cacheKeyFor(const CollectorEventEnvelope& envelope);

 private:
  struct Candidate {
    std::string key;
    CollectorEventEnvelope first;
    CollectorEventEnvelope latest;
    Instant since;
  };
  struct Committed {
    std::string key;
    CollectorEventEnvelope first;
    CollectorEventEnvelope latest;
    std::optional<std::string> cacheKey;
  };
  struct PendingCaptureRetry {
    std::string key;
    std::string windowUuid;
    CollectorEventEnvelope provenance;
    std::string cacheKey;
    Instant due;
  };
  struct CaptureRequest {
    std::optional<std::string> cacheKey;
    Instant at;
    bool checkMinimumInterval = false;
    CollectorEventEnvelope envelope;
    CollectorEventEnvelope provenance;
    bool revokeOnPrivacy = false;
    bool scheduleTransientRetry = false;
  };

  bool ineligible() const { return idle_ || locked_ || suspended_; }
  void updateEligibility(const CollectorEventEnvelope& envelope);
  // Forgets what is in front, the settling candidate and a pending retry.
  void clearFocus();
  Task<void> maybePromote(Instant at);
  Task<void> maybeRetry(Instant at);
  Task<void> capture(CaptureRequest request);
  void scheduleRetryAfterEmptyFrame(const CaptureRequest& request, const ScreenshotResult& emitted);
  ScreenshotResult withProvenance(const ScreenshotResult& result, const CaptureRequest& request) const;
  static ScreenshotResult unavailableWithProvenance(ScreenshotUnavailableReason reason, const CaptureRequest& request);
  void emit(const ScreenshotResult& result);
  void revoke(const std::string& cacheKey);

  ActiveWindowCaptureSettings settings_;
  PrivacyRuleMatcher matcher_;
  std::optional<std::string> focused_key_;
  std::optional<std::string> focused_window_;
  std::optional<Candidate> candidate_;
  std::optional<Committed> committed_;
  std::optional<PendingCaptureRetry> retry_;
  std::optional<Instant> last_capture_at_;
  bool idle_ = false;
  bool locked_ = false;
  bool suspended_ = false;
  bool disposed_ = false;
};

}  // namespace qv::tracking
