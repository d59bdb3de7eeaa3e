#include "tracking_runtime/capture_agent_session.h"

#include <algorithm>
#include <cctype>
#include <exception>
#include <system_error>
#include <utility>
#include <vector>

#include "base/async/detach.h"
#include "base/async/scheduler.h"
#include "base/fs/private_paths.h"
#include "base/time/iso8601.h"
#include "tracking_contracts/capture_policy_file.h"

namespace qv::tracking {

bool hasSymlinkSegment(std::string_view path) {
  std::string text(path);
  std::replace(text.begin(), text.end(), '\\', '/');
  std::string prefix;
  std::size_t rest = 0;
  if (text.starts_with("/")) {
    rest = 1;
  } else if (text.size() >= 3 && std::isalpha(static_cast<unsigned char>(text[0])) && text[1] == ':' &&
             text[2] == '/') {
    prefix = text.substr(0, 2);
    rest = 3;
  } else {
    return false;
  }
  std::error_code error;
  while (rest <= text.size()) {
    std::size_t end = text.find('/', rest);
    if (end == std::string::npos) end = text.size();
    const std::string segment = text.substr(rest, end - rest);
    rest = end + 1;
    if (segment.empty() || segment == ".") continue;
    if (segment == "..") return true;
    prefix += "/" + segment;
    if (std::filesystem::is_symlink(std::filesystem::symlink_status(prefix, error))) return true;
    if (!std::filesystem::exists(std::filesystem::status(prefix, error))) return false;
  }
  return false;
}

bool policyPathsContainSymlink(const CaptureAgentPolicySnapshot& snapshot) {
  if (hasSymlinkSegment(snapshot.storageRoot) || hasSymlinkSegment(snapshot.rawJournalPath)) return true;
  return snapshot.screenshotsActive() &&
         (hasSymlinkSegment(snapshot.screenshotCacheRoot) || hasSymlinkSegment(snapshot.screenshotIndexPath));
}

bool sameCaptureRules(const CaptureAgentPolicySnapshot& a, const CaptureAgentPolicySnapshot& b) {
  Json left = a.toJson();
  Json right = b.toJson();
  for (Json* json : {&left, &right}) {
    json->erase("generatedAt");
    json->erase("expiresAt");
  }
  return left.dump() == right.dump();
}

std::optional<Duration> effectiveScreenshotRefreshInterval(const CaptureAgentPolicySnapshot& snapshot) {
  if (!snapshot.screenshotRefreshIntervalMs || *snapshot.screenshotRefreshIntervalMs < 1) return std::nullopt;
  return std::chrono::milliseconds(std::max(*snapshot.screenshotRefreshIntervalMs, snapshot.screenshotMinIntervalMs));
}

Duration screenshotTickInterval(std::optional<Duration> refreshInterval, std::int64_t settleDelayMs) {
  Duration settle = std::chrono::milliseconds(settleDelayMs);
  if (settleDelayMs <= 0) settle = std::chrono::milliseconds(100);
  if (settle > std::chrono::seconds(1)) settle = std::chrono::seconds(1);
  if (!refreshInterval) return settle;
  const Duration half = std::min<Duration>(Duration(refreshInterval->count() / 2), std::chrono::seconds(60));
  return std::min(settle, half);
}

// ---------------------------------------------------------------------------

CaptureAgentSession::CaptureAgentSession(CaptureAgentPolicySnapshot snapshot, Renewal renewal,
                                         CollectorMetadata metadata, std::shared_ptr<EnvelopeChannel> envelopes,
                                         RawEventJournalStore& journal, ScreenshotSideCacheStore* screenshots,
                                         std::shared_ptr<ActiveWindowScreenshotDriver> driver,
                                         CaptureSessionProgressCallback onProgress, const Clock& clock)
    : snapshot_(std::move(snapshot)),
      policy_(snapshot_.toNormalizationPolicy()),
      renewal_(std::move(renewal)),
      metadata_(std::move(metadata)),
      envelopes_(std::move(envelopes)),
      journal_(journal),
      screenshots_(screenshots),
      driver_(std::move(driver)),
      on_progress_(std::move(onProgress)),
      clock_(clock) {}

CaptureAgentSessionResult CaptureAgentSession::result(CaptureAgentHealthState health,
                                                      std::optional<CapturePolicyValidationFailure> failure) {
  return CaptureAgentSessionResult{health, failure, observed_, appended_, duplicates_, screenshotRows(), refused_};
}

Task<CaptureAgentSessionResult> CaptureAgentSession::run(std::optional<std::string> supportedScreenshotRoot,
                                                         std::string supportedStorageRoot) {
  const CapturePolicyValidationResult validation =
      snapshot_.validate(clock_.now(), supportedScreenshotRoot, supportedStorageRoot);
  if (!validation.isValid()) co_return CaptureAgentSessionResult{CaptureAgentHealthState::blocked, validation.failure};
  if (!snapshot_.allowsRawJournalWrites()) co_return CaptureAgentSessionResult{};

  expiry_ = snapshot_.expiresAt;
  buildScreenshotCoordinator();
  startTicks();

  std::exception_ptr failure;
  bool lapsed = false;
  try {
    while (true) {
      std::optional<CollectorEventEnvelope> envelope = co_await envelopes_->next();
      if (!envelope) break;
      const bool current = co_await handleEnvelope(std::move(*envelope));
      if (!current) {
        lapsed = true;
        break;
      }
    }
    if (!lapsed) {
      const Instant now = clock_.now();
      if (policyCurrentAt(now, false)) {
        if (coordinator_) {
          try {
            co_await coordinator_->flush(now);
          } catch (...) {
            // Screenshot work never fails capture.
          }
        }
      } else {
        lapsed = true;
      }
    }
  } catch (...) {
    failure = std::current_exception();
  }

  tick_timer_.cancel();
  co_await drainTicks();
  if (coordinator_) coordinator_->dispose();
  if (failure) std::rethrow_exception(failure);
  if (lapsed) co_return result(CaptureAgentHealthState::blocked, CapturePolicyValidationFailure::stale);
  co_return result(CaptureAgentHealthState::healthy, std::nullopt);
}

// False when the policy lapsed: the envelope is then left unread.
Task<bool> CaptureAgentSession::handleEnvelope(CollectorEventEnvelope envelope) {
  if (!policyCurrentAt(clock_.now(), false)) co_return false;
  ++observed_;
  // A source whose clock is far off must not end capture for what is
  // queued behind it: an observation past what the policy covers, or at an
  // instant the journal cannot write, is refused alone.
  if (!fitsIso8601Years(envelope.observedAt) || !policyCurrentAt(envelope.observedAt, false)) {
    ++refused_;
    reportProgress();
    co_return true;
  }
  // The program's own windows are no work to suggest and no picture to
  // take: their time is journaled without what they show.
  if (envelope.payload.showsOwnWindow()) {
    envelope.payload = envelope.payload.withoutSubject();
    if (!isLifecycleEventType(envelope.eventType)) envelope.payload.payloadJson.reset();
  }
  const Clock& clock = clock_;
  const std::vector<RawActivityEvent> events =
      pipeline_.normalizeEnvelopes({envelope}, metadata_, [&clock] { return clock.now(); }, policy_);
  if (events.empty()) tracker_.suppress(envelope.observedAt);
  for (const RawActivityEvent& event : events) journal(event);
  reportProgress();
  if (coordinator_) {
    try {
      Task<void> seen = coordinator_->onEnvelope(envelope);
      co_await std::move(seen);
    } catch (...) {
      // Screenshot work never fails capture.
    }
  }
  reportProgress();
  co_return true;
}

void CaptureAgentSession::journal(const RawActivityEvent& event) {
  // Lifecycle events (and the helper's lifecycle state) are the ones a peer
  // is told of once journaled, by a delivery's acknowledgement: they reach
  // the disk before that. A few a day, so the sync costs nothing that shows.
  const bool synced = isLifecycleEventType(event.eventType) || event.lifecycleOrder.has_value();
  if (journal_.insert(event, synced)) {
    ++appended_;
    tracker_.observe(event);
  } else {
    ++duplicates_;
  }
  last_event_id_ = event.eventId;
  last_event_type_ = event.eventType;
  last_event_observed_at_ = event.observedAt;
}

bool CaptureAgentSession::policyCurrentAt(Instant at, bool fromTick) {
  if (expiry_ > at) return true;
  if (fromTick && last_tick_renewal_ && at - *last_tick_renewal_ < kTickRenewalSpacing) return false;
  std::optional<Instant> renewed = renewal_ ? renewal_() : std::nullopt;
  if (renewed && *renewed > expiry_) {
    expiry_ = *renewed;
    return expiry_ > at;
  }
  if (fromTick) last_tick_renewal_ = at;
  return false;
}

void CaptureAgentSession::buildScreenshotCoordinator() {
  if (!snapshot_.screenshotsActive() || !screenshots_ || !driver_) return;
  ActiveWindowCaptureSettings settings;
  settings.driver = driver_;
  const NormalizationPolicy policy = policy_;
  settings.currentPolicy = [policy] { return policy; };
  settings.settleDelay = std::chrono::milliseconds(snapshot_.screenshotSettleDelayMs);
  settings.minimumInterval = std::chrono::milliseconds(snapshot_.screenshotMinIntervalMs);
  settings.refreshInterval = effectiveScreenshotRefreshInterval(snapshot_);
  settings.outcomeSink = [this](const ScreenshotResult& outcome) {
    ++screenshot_changes_;
    persistScreenshotResult(outcome);
  };
  ScreenshotSideCacheStore* store = screenshots_;
  settings.revoke = [this, store](const std::string& cacheKey) {
    ++screenshot_changes_;
    try {
      store->remove(cacheKey);
    } catch (...) {
      // Screenshot work never fails capture.
    }
  };
  coordinator_ = std::make_unique<ActiveWindowCaptureCoordinator>(std::move(settings));
}

void CaptureAgentSession::startTicks() {
  if (!coordinator_) return;
  const Duration interval = screenshotTickInterval(effectiveScreenshotRefreshInterval(snapshot_),
                                                   snapshot_.screenshotSettleDelayMs);
  tick_timer_ = Scheduler::current().schedulePeriodic(interval, [this] {
    ++running_ticks_;
    // tick() catches its own errors and counts itself finished.
    detach(tick(), [](std::exception_ptr) {});
  });
}

Task<void> CaptureAgentSession::tick() {
  const std::uint64_t changesBefore = screenshot_changes_;
  try {
    const Instant now = clock_.now();
    if (policyCurrentAt(now, true)) {
      co_await coordinator_->flush(now);
      co_await coordinator_->refresh(now);
    }
  } catch (...) {
    // Screenshot work never fails capture.
  }
  // A tick that took, refused or revoked nothing has nothing to report: the
  // index is not counted again and the screen not woken for it.
  tickFinished(screenshot_changes_ != changesBefore);
}

void CaptureAgentSession::tickFinished(bool changed) {
  --running_ticks_;
  if (changed) reportProgress();
  if (running_ticks_ == 0 && ticks_drained_) {
    Completer<void> drained = std::move(*ticks_drained_);
    ticks_drained_.reset();
    drained.complete();
  }
}

Task<void> CaptureAgentSession::drainTicks() {
  while (running_ticks_ > 0) {
    ticks_drained_.emplace();
    Task<void> drained = ticks_drained_->future();
    co_await std::move(drained);
  }
}

void CaptureAgentSession::persistScreenshotResult(const ScreenshotResult& outcome) {
  if (!outcome.reference || !screenshots_) return;
  try {
    const ScreenshotReference& reference = *outcome.reference;
    const std::optional<std::string> version = snapshot_.snapshotVersion;
    if (outcome.unavailableReason || !outcome.bytes) {
      std::optional<ScreenshotSideCacheEntry> stored = screenshots_->describe(reference.cacheKey);
      if (stored && stored->status == ScreenshotSideCacheStatus::captured) return;
      screenshots_->registerUnavailable(reference, outcome.unavailableReason.value_or(ScreenshotUnavailableReason::unknown),
                                        version);
    } else {
      screenshots_->put(reference, *outcome.bytes, version);
    }
  } catch (...) {
    // Screenshot work never fails capture.
  }
}

std::int64_t CaptureAgentSession::screenshotRows() {
  if (!screenshots_) return 0;
  try {
    screenshot_rows_ = screenshots_->entryCount();
  } catch (...) {
    // Keep the last count: the index is only reported, never relied on.
  }
  return screenshot_rows_;
}

void CaptureAgentSession::reportProgress() {
  if (!on_progress_) return;
  on_progress_(CaptureAgentSessionProgress{tracker_.current(), observed_, appended_, duplicates_, screenshotRows(),
                                           last_event_id_, last_event_type_, refused_, last_event_observed_at_});
}

// ---------------------------------------------------------------------------

CaptureAgentDurableSession::CaptureAgentDurableSession(std::filesystem::path policySnapshotFile,
                                                       RenewalCheck acceptsRenewal, CollectorMetadata metadata,
                                                       std::shared_ptr<EnvelopeChannel> envelopes,
                                                       std::shared_ptr<ActiveWindowScreenshotDriver> screenshotDriver,
                                                       CaptureSessionProgressCallback onProgress, const Clock& clock)
    : policy_file_(std::move(policySnapshotFile)),
      accepts_renewal_(std::move(acceptsRenewal)),
      metadata_(std::move(metadata)),
      envelopes_(std::move(envelopes)),
      driver_(std::move(screenshotDriver)),
      on_progress_(std::move(onProgress)),
      clock_(clock) {}

std::optional<Instant> CaptureAgentDurableSession::renewPolicyExpiry(
    const CaptureAgentPolicySnapshot& current, const std::optional<std::string>& supportedScreenshotRoot,
    const std::string& supportedStorageRoot) const {
  CaptureAgentPolicySnapshotLoadResult loaded = CaptureAgentPolicySnapshotLoader::load(policy_file_);
  if (!loaded.snapshot || !sameCaptureRules(*loaded.snapshot, current) ||
      policyPathsContainSymlink(*loaded.snapshot) ||
      !loaded.snapshot->validate(clock_.now(), supportedScreenshotRoot, supportedStorageRoot).isValid()) {
    return std::nullopt;
  }
  if (accepts_renewal_ && !accepts_renewal_(*loaded.snapshot)) return std::nullopt;
  return loaded.snapshot->expiresAt;
}

Task<CaptureAgentSessionResult> CaptureAgentDurableSession::run(std::optional<std::string> supportedScreenshotRoot,
                                                                std::string supportedStorageRoot) {
  CaptureAgentPolicySnapshotLoadResult loaded = CaptureAgentPolicySnapshotLoader::load(policy_file_);
  if (!loaded.snapshot) co_return CaptureAgentSessionResult{CaptureAgentHealthState::blocked, loaded.failure};
  const CaptureAgentPolicySnapshot snapshot = std::move(*loaded.snapshot);
  const CapturePolicyValidationResult validation =
      snapshot.validate(clock_.now(), supportedScreenshotRoot, supportedStorageRoot);
  if (!validation.isValid()) co_return CaptureAgentSessionResult{CaptureAgentHealthState::blocked, validation.failure};
  if (policyPathsContainSymlink(snapshot)) {
    co_return CaptureAgentSessionResult{CaptureAgentHealthState::blocked,
                                        CapturePolicyValidationFailure::unsupportedStorage};
  }
  if (!snapshot.allowsRawJournalWrites()) co_return CaptureAgentSessionResult{};

  const std::filesystem::path journalFile = snapshot.rawJournalPath;
  createPrivateDirectories(journalFile.parent_path());
  RawEventJournalStore journal = RawEventJournalStore::file(journalFile);
  std::optional<ScreenshotSideCacheStore> screenshots;
  std::exception_ptr failure;
  std::optional<CaptureAgentSessionResult> outcome;
  try {
    if (snapshot.screenshotsActive()) {
      const std::filesystem::path cacheRoot = snapshot.screenshotCacheRoot;
      const std::filesystem::path indexFile = snapshot.screenshotIndexPath;
      createPrivateDirectories(cacheRoot);
      createPrivateDirectories(indexFile.parent_path());
      screenshots.emplace(ScreenshotSideCacheStore::file(indexFile, FileScreenshotCacheBackend(cacheRoot, "jpg")));
    }
    CaptureAgentSession::Renewal renewal = [this, snapshot, supportedScreenshotRoot, supportedStorageRoot] {
      return renewPolicyExpiry(snapshot, supportedScreenshotRoot, supportedStorageRoot);
    };
    CaptureAgentSession session(snapshot, std::move(renewal), metadata_, envelopes_, journal,
                                screenshots ? &*screenshots : nullptr, driver_, on_progress_, clock_);
    outcome = co_await session.run(supportedScreenshotRoot, supportedStorageRoot);
  } catch (...) {
    failure = std::current_exception();
  }
  if (screenshots) {
    try {
      screenshots->close();
    } catch (...) {
      // Closing is teardown; the journal still closes.
    }
  }
  journal.close();
  if (failure) std::rethrow_exception(failure);
  co_return *outcome;
}

}  // namespace qv::tracking
