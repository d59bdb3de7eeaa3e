#include "tracking_runtime/active_window_capture_coordinator.h"

#include <algorithm>
#include <utility>

#include "tracking_contracts/envelope_text.h"
#include "tracking_contracts/screenshot_cache_key.h"

namespace qv::tracking {
namespace {

const std::optional<std::string>& windowOf(const CollectorEventEnvelope& envelope) {
  return envelope.payload.windowUuid;
}

bool protectedByPrivacy(const PrivacyActionSet& actions) {
  for (PrivacyRuleAction action :
       {PrivacyRuleAction::suppressAtSourceWhenPossible, PrivacyRuleAction::dropBeforeJournal,
        PrivacyRuleAction::forcePrivateSession, PrivacyRuleAction::localOnly, PrivacyRuleAction::redactTitle,
        PrivacyRuleAction::redactUrl}) {
    if (actions.contains(action)) return true;
  }
  return false;
}

}  // namespace

ActiveWindowCaptureCoordinator::ActiveWindowCaptureCoordinator(ActiveWindowCaptureSettings settings)
    : settings_(std::move(settings)) {}

std::string ActiveWindowCaptureCoordinator::contextKey(const CollectorEventEnvelope& envelope) {
  static const FingerprintExtractor extractor;
  const CollectorEventPayload& p = envelope.payload;
  if (auto fingerprint = extractor.extract(FingerprintInput{p.appId, p.appName, p.windowTitle, p.url, p.workspaceId})) {
    return fingerprint->canonicalKey();
  }
  return p.appId ? *p.appId : p.appName.value_or("");
}

std::optional<std::string> ActiveWindowCaptureCoordinator::cacheKeyFor(const CollectorEventEnvelope& envelope) {
  if (!envelope.payload.windowUuid) return std::nullopt;
  return screenshotCacheKeyForEvent(envelope.bootSessionId, envelope.collectorKey, envelope.collectorSequence,
                                    envelope.eventId);
}

void ActiveWindowCaptureCoordinator::clearFocus() {
  focused_key_.reset();
  focused_window_.reset();
  candidate_.reset();
  retry_.reset();
}

void ActiveWindowCaptureCoordinator::updateEligibility(const CollectorEventEnvelope& envelope) {
  switch (envelope.eventType) {
    case CollectorEventType::idleStarted: idle_ = true; break;
    case CollectorEventType::idleEnded: idle_ = false; break;
    case CollectorEventType::screenLocked: locked_ = true; break;
    case CollectorEventType::screenUnlocked: locked_ = false; break;
    case CollectorEventType::systemSuspended: suspended_ = true; break;
    case CollectorEventType::systemResumed: suspended_ = false; break;
    default: break;
  }
  if (envelope.payload.isIdle) idle_ = true;
  if (envelope.payload.isLocked) locked_ = true;
  if (ineligible()) clearFocus();
}

Task<void> ActiveWindowCaptureCoordinator::onEnvelope(CollectorEventEnvelope envelope) {
  if (disposed_) co_return;
  updateEligibility(envelope);
  const CollectorEventPayload& p = envelope.payload;
  if (!p.isIdle && !p.isLocked && p.windowUuid && (p.appId || p.appName)) {
    const std::string key = contextKey(envelope);
    focused_key_ = key;
    focused_window_ = p.windowUuid;
    if (committed_ && key == committed_->key) {
      if (retry_ && !(retry_->key == key && retry_->windowUuid == *p.windowUuid)) retry_.reset();
      committed_->latest = envelope;
      candidate_.reset();
      co_await maybeRetry(envelope.observedAt);
      co_return;
    }
    retry_.reset();
    if (candidate_ && key == candidate_->key) {
      candidate_->latest = envelope;
      co_await maybePromote(envelope.observedAt);
    } else {
      candidate_ = Candidate{key, envelope, envelope, envelope.observedAt};
    }
    co_return;
  }
  if (envelope.eventType == CollectorEventType::focusChanged) clearFocus();
}

Task<void> ActiveWindowCaptureCoordinator::flush(Instant at) {
  if (disposed_) co_return;
  co_await maybePromote(at);
  co_await maybeRetry(at);
}

Task<void> ActiveWindowCaptureCoordinator::maybePromote(Instant at) {
  if (!candidate_ || ineligible() || focused_key_ != candidate_->key ||
      focused_window_ != windowOf(candidate_->latest) || at - candidate_->since < settings_.settleDelay) {
    co_return;
  }
  committed_ = Committed{candidate_->key, candidate_->first, candidate_->latest, cacheKeyFor(candidate_->first)};
  candidate_.reset();
  CaptureRequest request{committed_->cacheKey, at, false, committed_->latest, committed_->first, false, true};
  co_await capture(std::move(request));
}

Task<void> ActiveWindowCaptureCoordinator::maybeRetry(Instant at) {
  if (!retry_ || at < retry_->due) co_return;
  PendingCaptureRetry retry = std::move(*retry_);
  retry_.reset();
  const bool stillInFront = !ineligible() && committed_ && retry.key == committed_->key && focused_key_ == retry.key &&
                            committed_->cacheKey == retry.cacheKey && focused_window_ == retry.windowUuid &&
                            windowOf(committed_->latest) == retry.windowUuid;
  if (!stillInFront) co_return;
  CaptureRequest request{retry.cacheKey, at, true, committed_->latest, retry.provenance, false, false};
  co_await capture(std::move(request));
}

Task<void> ActiveWindowCaptureCoordinator::refresh(Instant at) {
  if (disposed_) co_return;
  if (retry_) {
    co_await maybeRetry(at);
    co_return;
  }
  if (!settings_.refreshInterval || *settings_.refreshInterval <= Duration::zero() || !committed_ ||
      !committed_->cacheKey || ineligible() || focused_key_ != committed_->key ||
      focused_window_ != windowOf(committed_->latest) || !last_capture_at_) {
    co_return;
  }
  if (at - *last_capture_at_ < std::max(*settings_.refreshInterval, settings_.minimumInterval)) co_return;
  CaptureRequest request{committed_->cacheKey, at, false, committed_->latest, committed_->first, true, false};
  co_await capture(std::move(request));
}

Task<void> ActiveWindowCaptureCoordinator::capture(CaptureRequest request) {
  const NormalizationPolicy policy = settings_.currentPolicy();
  if (policy.operatingMode != OperatingMode::automatic) {
    emit(unavailableWithProvenance(ScreenshotUnavailableReason::disabled, request));
    co_return;
  }
  const PrivacyActionSet actions = matcher_.match(policy.privacyRules, request.envelope);
  if (protectedByPrivacy(actions)) {
    if (request.revokeOnPrivacy && request.cacheKey) revoke(*request.cacheKey);
    if (actions.contains(PrivacyRuleAction::dropBeforeJournal) ||
        actions.contains(PrivacyRuleAction::forcePrivateSession)) {
      emit(ScreenshotResult::unavailable(ScreenshotUnavailableReason::suppressedByPrivacyRule));
    } else {
      emit(unavailableWithProvenance(ScreenshotUnavailableReason::suppressedByPrivacyRule, request));
    }
    co_return;
  }
  if (!windowOf(request.envelope) || !request.cacheKey) {
    emit(ScreenshotResult::unavailable(ScreenshotUnavailableReason::windowGone));
    co_return;
  }
  if (request.checkMinimumInterval && last_capture_at_ &&
      request.at - *last_capture_at_ < settings_.minimumInterval) {
    emit(unavailableWithProvenance(ScreenshotUnavailableReason::rateLimited, request));
    co_return;
  }
  last_capture_at_ = request.at;
  std::optional<ScreenshotResult> taken;
  try {
    Task<ScreenshotResult> pending = settings_.driver->capture(*request.cacheKey, *windowOf(request.envelope));
    taken = co_await std::move(pending);
  } catch (...) {
    taken.reset();
  }
  if (!taken) {
    emit(unavailableWithProvenance(ScreenshotUnavailableReason::helperFailure, request));
    co_return;
  }
  const ScreenshotResult emitted = withProvenance(*taken, request);
  emit(emitted);
  if (request.scheduleTransientRetry) scheduleRetryAfterEmptyFrame(request, emitted);
}

void ActiveWindowCaptureCoordinator::scheduleRetryAfterEmptyFrame(const CaptureRequest& request,
                                                                  const ScreenshotResult& emitted) {
  if (emitted.unavailableReason != ScreenshotUnavailableReason::emptyFrame || !committed_) return;
  const std::optional<std::string>& window = windowOf(request.envelope);
  if (focused_key_ != committed_->key || focused_window_ != window) return;
  retry_ = PendingCaptureRetry{committed_->key, *window, request.provenance, *request.cacheKey,
                               request.at + std::max(settings_.minimumInterval, settings_.retryFloor)};
}

ScreenshotResult ActiveWindowCaptureCoordinator::withProvenance(const ScreenshotResult& result,
                                                                const CaptureRequest& request) const {
  const std::optional<ScreenshotReference>& driver = result.reference;
  const CollectorEventEnvelope provenance = withBoundedTexts(request.provenance);
  const CollectorEventPayload& origin = provenance.payload;
  std::optional<std::string> window = driver ? std::optional<std::string>(driver->windowUuid) : origin.windowUuid;
  if (driver && driver->windowUuid.empty()) window = origin.windowUuid;
  if (!window) return result;
  ScreenshotReference reference;
  reference.cacheKey = *request.cacheKey;
  reference.capturedAt = driver ? driver->capturedAt : request.at;
  reference.windowUuid = *window;
  reference.eventId = request.provenance.eventId;
  reference.collectorKey = request.provenance.collectorKey;
  reference.collectorSequence = request.provenance.collectorSequence;
  reference.bootSessionId = request.provenance.bootSessionId;
  reference.observedAt = request.provenance.observedAt;
  reference.appId = driver && driver->appId ? driver->appId : origin.appId;
  reference.workspaceId = driver && driver->workspaceId ? driver->workspaceId : origin.workspaceId;
  if (driver) {
    reference.display = driver->display;
    reference.width = driver->width;
    reference.height = driver->height;
  }
  ScreenshotResult attached = result;
  attached.reference = std::move(reference);
  return attached;
}

ScreenshotResult ActiveWindowCaptureCoordinator::unavailableWithProvenance(ScreenshotUnavailableReason reason,
                                                                           const CaptureRequest& request) {
  const CollectorEventEnvelope& origin = request.provenance;
  if (!request.cacheKey || !origin.payload.windowUuid) return ScreenshotResult::unavailable(reason);
  ScreenshotReference reference;
  reference.cacheKey = *request.cacheKey;
  reference.capturedAt = request.at;
  reference.windowUuid = *origin.payload.windowUuid;
  reference.eventId = origin.eventId;
  reference.collectorKey = origin.collectorKey;
  reference.collectorSequence = origin.collectorSequence;
  reference.bootSessionId = origin.bootSessionId;
  reference.observedAt = origin.observedAt;
  reference.appId = origin.payload.appId;
  reference.workspaceId = origin.payload.workspaceId;
  return ScreenshotResult::unavailable(reason, std::move(reference));
}

void ActiveWindowCaptureCoordinator::emit(const ScreenshotResult& result) {
  try {
    if (settings_.outcomeSink) settings_.outcomeSink(result);
  } catch (...) {
    // Screenshot work never fails capture.
  }
}

void ActiveWindowCaptureCoordinator::revoke(const std::string& cacheKey) {
  try {
    if (settings_.revoke) settings_.revoke(cacheKey);
  } catch (...) {
    // Screenshot work never fails capture.
  }
}

}  // namespace qv::tracking
