#include "tracking_x11/x11_capture_host.h"

#include <exception>
#include <utility>
#include <vector>

#include "base/async/clock.h"
#include "base/async/detach.h"
#include "base/async/sleep.h"
#include "tracking_contracts/errors.h"
#include "tracking_platform_interface/capture_envelope_sanitizer.h"
#include "tracking_x11/x11_capture_driver.h"
#include "tracking_x11/x11_composite_screenshot.h"
#include "tracking_x11/x11_foreground.h"
#include "tracking_x11/x11_lifecycle.h"
#include "tracking_x11/x11_suspend_resume.h"

namespace qv::tracking {

using SleepSourceProvider = std::function<Task<std::shared_ptr<X11PrepareForSleepSignalSource>>()>;

// The sources of one capture session; the host owns it and disposes it when
// the session's stream ends, is cancelled, or the run ends.
class X11SourceBundle {
 public:
  std::shared_ptr<X11EwmhForegroundSnapshotReader> foreground;
  std::vector<std::shared_ptr<X11SystemLifecycleSnapshotReader>> lifecycleReaders;
  SleepSourceProvider suspendSourceProvider;
  std::vector<std::shared_ptr<X11SourceEventStream>> sourceStreams;
  std::shared_ptr<X11PrepareForSleepSignalSource> sleepSource;
  std::shared_ptr<X11CaptureDriver> driver;
  bool disposed = false;

  void dispose() {
    if (disposed) return;
    disposed = true;
    if (foreground) foreground->dispose();
    for (auto& reader : lifecycleReaders) {
      if (!reader->isClosed()) reader->close();
    }
    if (sleepSource) sleepSource->dispose();
  }
};

namespace {

Task<void> finished() { co_return; }

CaptureRuntimeHealthProbe hostProbe(CaptureAgentHealthState state, std::optional<std::string> reason) {
  CaptureRuntimeHealthProbe probe;
  probe.mode = CaptureRuntimeMode::appOnly;
  probe.state = state;
  probe.failureReason = std::move(reason);
  probe.at = SystemClock::instance().now();
  return probe;
}

struct ForwardState {
  SourceSubscription inner;
  bool stopped = false;
};

// Connects the sleep source first (when the bundle wants one), then forwards
// the merge of every source stream.
Task<void> connectAndForward(std::shared_ptr<X11SourceBundle> bundle, std::shared_ptr<SourceSink<X11SourceEvent>> sink,
                             std::shared_ptr<ForwardState> state) {
  // The writer listens to the session's envelopes only after the provider
  // returned; the first snapshot must not be emitted before that.
  co_await sleepFor(Duration::zero());
  if (bundle->suspendSourceProvider) {
    std::shared_ptr<X11PrepareForSleepSignalSource> source;
    try {
      Task<std::shared_ptr<X11PrepareForSleepSignalSource>> connecting = bundle->suspendSourceProvider();
      source = co_await std::move(connecting);
    } catch (...) {
      // Suspend and resume stay out; the other sources run.
    }
    if (source) {
      if (bundle->disposed) {
        source->dispose();
      } else {
        bundle->sleepSource = source;
        bundle->sourceStreams.push_back(X11SuspendResumeEventSource(source, SystemClock::instance()).events());
      }
    }
  }
  if (state->stopped || bundle->disposed) co_return;
  auto merged = mergeX11EventStreams(bundle->sourceStreams);
  state->inner = merged->listen(SourceListener<X11SourceEvent>{
      [sink](const X11SourceEvent& event) { sink->add(event); },
      [sink](std::exception_ptr error) { sink->addError(std::move(error)); }, [sink] { sink->close(); }});
}

std::shared_ptr<X11SourceEventStream> bundleSourceEvents(std::shared_ptr<X11SourceBundle> bundle) {
  return std::make_shared<X11SourceEventStream>(
      [bundle](std::shared_ptr<SourceSink<X11SourceEvent>> sink) -> std::function<void()> {
        auto state = std::make_shared<ForwardState>();
        detach(connectAndForward(bundle, sink, state), [sink](std::exception_ptr error) { sink->addError(error); });
        return [state] {
          state->stopped = true;
          state->inner.cancel();
        };
      });
}

// The driver's envelopes after the sanitizer; `onFinish` runs once when the
// stream ends or its listener cancels.
std::shared_ptr<CollectorEnvelopeStream> sanitizedEnvelopes(std::shared_ptr<CollectorEnvelopeStream> envelopes,
                                                            NormalizationPolicy policy, std::function<void()> onFinish) {
  auto once = std::make_shared<std::function<void()>>(std::move(onFinish));
  auto finish = [once] {
    auto run = std::exchange(*once, {});
    if (run) run();
  };
  return std::make_shared<CollectorEnvelopeStream>(
      [envelopes, policy, finish](std::shared_ptr<SourceSink<CollectorEventEnvelope>> sink) -> std::function<void()> {
        auto subscription = std::make_shared<SourceSubscription>();
        *subscription = envelopes->listen(SourceListener<CollectorEventEnvelope>{
            [sink, policy](const CollectorEventEnvelope& envelope) {
              try {
                sink->add(CaptureEnvelopeSanitizer().sanitize(envelope, policy));
              } catch (...) {
                sink->addError(std::current_exception());
              }
            },
            [sink](std::exception_ptr error) { sink->addError(std::move(error)); },
            [sink, finish] {
              sink->close();
              finish();
            }});
        return [subscription, finish] {
          subscription->cancel();
          finish();
        };
      });
}

}  // namespace

std::shared_ptr<X11AppOnlyCaptureRuntimeHost> X11AppOnlyCaptureRuntimeHost::create(
    std::function<bool()> isExplicitlyEnabled, PolicySnapshotBuilder buildPolicySnapshot,
    std::filesystem::path policySnapshotFile, std::filesystem::path storageDirectory, Duration reobserveEvery) {
  return std::shared_ptr<X11AppOnlyCaptureRuntimeHost>(new X11AppOnlyCaptureRuntimeHost(
      std::move(isExplicitlyEnabled), std::move(buildPolicySnapshot), std::move(policySnapshotFile),
      std::move(storageDirectory), reobserveEvery));
}

X11AppOnlyCaptureRuntimeHost::X11AppOnlyCaptureRuntimeHost(std::function<bool()> isExplicitlyEnabled,
                                                           PolicySnapshotBuilder buildPolicySnapshot,
                                                           std::filesystem::path policySnapshotFile,
                                                           std::filesystem::path storageDirectory,
                                                           Duration reobserveEvery)
    : is_explicitly_enabled_(std::move(isExplicitlyEnabled)),
      build_policy_snapshot_(std::move(buildPolicySnapshot)),
      policy_snapshot_file_(std::move(policySnapshotFile)),
      storage_directory_(std::move(storageDirectory)),
      reobserve_every_(reobserveEvery),
      last_health_(stoppedProbe()) {}

X11AppOnlyCaptureRuntimeHost::~X11AppOnlyCaptureRuntimeHost() {
  for (const auto& bundle : live_bundles_) bundle->dispose();
  if (pending_sleep_source_) pending_sleep_source_->dispose();
}

CaptureRuntimeHealthProbe X11AppOnlyCaptureRuntimeHost::stoppedProbe() const {
  CaptureRuntimeHealthProbe probe;
  probe.mode = CaptureRuntimeMode::appOnly;
  probe.state = CaptureAgentHealthState::stopped;
  return probe;
}

void X11AppOnlyCaptureRuntimeHost::publish(CaptureRuntimeHealthProbe probe) {
  last_health_ = probe;
  if (!streams_closed_) health_changes_.add(std::move(probe));
}

void X11AppOnlyCaptureRuntimeHost::publishBlocked(std::string reason) {
  publish(hostProbe(CaptureAgentHealthState::blocked, std::move(reason)));
}

Task<void> X11AppOnlyCaptureRuntimeHost::start() {
  if (disposed_) throw StateError(kX11HostDisposedMessage);
  if (start_in_flight_) {
    Task<void> joined = start_in_flight_->future();
    co_await std::move(joined);
    co_return;
  }
  auto self = shared_from_this();
  stop_requested_ = false;
  Completer<void> done;
  start_in_flight_ = done;
  std::exception_ptr failure;
  try {
    Task<void> run = startOnce();
    co_await std::move(run);
  } catch (...) {
    failure = std::current_exception();
  }
  start_in_flight_.reset();
  if (failure) {
    done.fail(failure);
    std::rethrow_exception(failure);
  }
  done.complete();
}

Task<void> X11AppOnlyCaptureRuntimeHost::waitForStartInFlight() {
  if (!start_in_flight_) co_return;
  try {
    Task<void> running = start_in_flight_->future();
    co_await std::move(running);
  } catch (...) {
    // The start's own caller gets its failure.
  }
}

Task<void> X11AppOnlyCaptureRuntimeHost::startOnce() {
  co_await clearInactiveDelegate();
  if (delegate_) co_return;
  disposeLiveBundles();
  if (stop_requested_) co_return;
  if (!is_explicitly_enabled_()) {
    publishBlocked("automated tracking is not explicitly enabled");
    co_return;
  }

  const X11SessionEligibilityProbe eligibilityProbe;
  Task<X11SessionProbeResult> probing = eligibilityProbe.probe();
  const X11SessionProbeResult eligibility = co_await std::move(probing);
  if (stop_requested_) co_return;
  if (eligibility.availability != X11SessionAvailability::available) {
    std::string reason = "X11 session unavailable: " + eligibility.unavailableReason().value_or("");
    if (eligibility.diagnostic) reason += " (" + *eligibility.diagnostic + ")";
    publishBlocked(std::move(reason));
    co_return;
  }

  X11CapabilityReport report = X11CapabilityProbe().probe();
  const SystemEnvironment environment;
  Task<bool> lockProbe = probeX11LogindLockAvailability(environment, {}, kLogindTimeout);
  const bool lock = co_await std::move(lockProbe);
  if (stop_requested_) co_return;
  std::shared_ptr<X11PrepareForSleepSignalSource> sleepSource;
  try {
    Task<std::shared_ptr<X11LogindPrepareForSleepSignalSource>> connecting =
        X11LogindPrepareForSleepSignalSource::connect(kLogindTimeout);
    sleepSource = co_await std::move(connecting);
  } catch (...) {
  }
  if (stop_requested_) {
    if (sleepSource) sleepSource->dispose();
    co_return;
  }
  report = _withLifecycleAvailability(report, lock, sleepSource != nullptr);
  report_ = report;

  if (!report.canCaptureEvents()) {
    if (sleepSource) sleepSource->dispose();
    publishBlocked("X11 capabilities unavailable: " + report.session.unavailableReason().value_or("no capability"));
    co_return;
  }

  pending_sleep_source_ = sleepSource;
  std::weak_ptr<X11AppOnlyCaptureRuntimeHost> weak = weak_from_this();
  AppOnlyCaptureRuntimeHostOptions options;
  options.captureEnabled = is_explicitly_enabled_;
  options.metadata = CollectorMetadata{
      .identity = CollectorIdentity{.collectorKey = kX11CollectorKey,
                                    .desktopFamily = DesktopFamily::other,
                                    .protocolFamily = ProtocolFamily::x11},
      .capabilities = report.capabilities,
      .health = CollectorHealth{.state = CollectorHealthState::healthy}};
  options.ownerId = kX11CaptureOwnerId;
  options.eventSourceFactory = [weak](const NormalizationPolicy& policy) -> std::shared_ptr<CaptureEnvelopeSource> {
    auto host = weak.lock();
    if (!host) throw StateError(kX11HostDisposedMessage);
    return host->openBundle(policy);
  };
  options.policySnapshotFactory = build_policy_snapshot_;
  options.policySnapshotFile = policy_snapshot_file_;
  options.sourceEndedStopReason = [] { return std::string(kX11SourceLostReason); };
  options.storageDirectory = storage_directory_;
  options.screenshotRoot = storage_directory_.string() + "/screenshots";
  if (report.capabilities.supportsActiveWindowScreenshot) {
    options.screenshotDriverFactory = [display = report.session.display]() -> std::shared_ptr<ActiveWindowScreenshotDriver> {
      return std::make_shared<X11ActiveWindowScreenshotDriver>(
          std::make_shared<X11NativeCompositeScreenshotBackend>(display));
    };
  }
  options.beforeLeaseRelease = [weak]() -> Task<void> {
    if (auto host = weak.lock()) host->disposeLiveBundles();
    return finished();
  };
  delegate_ = AppOnlyCaptureRuntimeHost::create(std::move(options));
  delegate_health_ = delegate_->healthChanges().listen([weak](const CaptureRuntimeHealthProbe& probe) {
    if (auto host = weak.lock()) host->publish(probe);
  });
  delegate_outcomes_ = delegate_->policyOutcomes().listen([weak](const CapturePolicyApplicationOutcome& outcome) {
    auto host = weak.lock();
    if (host && !host->streams_closed_) host->policy_outcomes_.add(outcome);
  });
  auto delegate = delegate_;
  Task<void> starting = delegate->start();
  co_await std::move(starting);
  Task<CaptureRuntimeHealthProbe> probing2 = delegate->healthProbe();
  CaptureRuntimeHealthProbe health = co_await std::move(probing2);
  publish(std::move(health));
}

std::shared_ptr<CaptureEnvelopeSource> X11AppOnlyCaptureRuntimeHost::openBundle(const NormalizationPolicy& policy) {
  const X11CapabilityReport report = report_.value_or(X11CapabilityReport{});
  auto bundle = std::make_shared<X11SourceBundle>();
  const Clock& clock = SystemClock::instance();
  try {
    bundle->foreground = std::make_shared<X11EwmhForegroundSnapshotReader>();
    bundle->sourceStreams.push_back(
        X11ForegroundEventSource(bundle->foreground, clock, X11ForegroundEventSource::kPollInterval, reobserve_every_)
            .events());
    if (report.screenSaverExtension || report.logindLock) {
      auto reader =
          std::make_shared<X11SystemLifecycleSnapshotReader>(nullptr, LockedHintLoader{}, report.screenSaverExtension);
      bundle->lifecycleReaders.push_back(reader);
      bundle->sourceStreams.push_back(X11LifecycleEventSource(reader, clock).events());
    }
  } catch (...) {
    bundle->dispose();
    throw;
  }
  if (report.capabilities.lifecycleSources.suspendResume) {
    std::weak_ptr<X11AppOnlyCaptureRuntimeHost> weak = weak_from_this();
    bundle->suspendSourceProvider = [weak]() -> Task<std::shared_ptr<X11PrepareForSleepSignalSource>> {
      auto host = weak.lock();
      if (host && host->pending_sleep_source_) {
        auto pending = std::exchange(host->pending_sleep_source_, nullptr);
        return [](std::shared_ptr<X11PrepareForSleepSignalSource> source)
                   -> Task<std::shared_ptr<X11PrepareForSleepSignalSource>> { co_return source; }(pending);
      }
      return []() -> Task<std::shared_ptr<X11PrepareForSleepSignalSource>> {
        Task<std::shared_ptr<X11LogindPrepareForSleepSignalSource>> connecting =
            X11LogindPrepareForSleepSignalSource::connect(kLogindTimeout);
        std::shared_ptr<X11PrepareForSleepSignalSource> connected = co_await std::move(connecting);
        co_return connected;
      }();
    };
  }
  live_bundles_.insert(bundle);
  bundle->driver = std::make_shared<X11CaptureDriver>(bundleSourceEvents(bundle), readX11BootId(clock.now()));
  std::weak_ptr<X11AppOnlyCaptureRuntimeHost> weak = weak_from_this();
  std::weak_ptr<X11SourceBundle> weakBundle = bundle;
  auto envelopes = sanitizedEnvelopes(bundle->driver->events(policy), policy, [weak, weakBundle] {
    auto ended = weakBundle.lock();
    if (!ended) return;
    if (auto host = weak.lock()) host->live_bundles_.erase(ended);
    ended->dispose();
  });
  return x11CaptureEnvelopeSource(std::move(envelopes));
}

void X11AppOnlyCaptureRuntimeHost::disposeLiveBundles() {
  auto bundles = std::exchange(live_bundles_, {});
  if (auto pending = std::exchange(pending_sleep_source_, nullptr)) pending->dispose();
  for (const auto& bundle : bundles) bundle->dispose();
}

Task<void> X11AppOnlyCaptureRuntimeHost::clearInactiveDelegate() {
  if (!delegate_ || delegate_->holdsRun()) co_return;
  co_await disposeDelegate();
}

Task<void> X11AppOnlyCaptureRuntimeHost::disposeDelegate() {
  disposeLiveBundles();
  auto delegate = std::exchange(delegate_, nullptr);
  std::optional<CaptureRuntimeHealthProbe> probe;
  if (delegate) {
    Task<CaptureRuntimeHealthProbe> probing = delegate->healthProbe();
    probe = co_await std::move(probing);
  }
  delegate_health_.cancel();
  delegate_outcomes_.cancel();
  if (delegate) {
    Task<void> disposing = delegate->dispose();
    co_await std::move(disposing);
  }
  publish(probe.value_or(stoppedProbe()));
}

Task<void> X11AppOnlyCaptureRuntimeHost::stop() {
  auto self = shared_from_this();
  stop_requested_ = true;
  co_await waitForStartInFlight();
  if (auto delegate = delegate_) {
    Task<void> stopping = delegate->stop();
    co_await std::move(stopping);
  }
  co_await disposeDelegate();
}

Task<CapturePolicyApplicationOutcome> X11AppOnlyCaptureRuntimeHost::applyPolicy() {
  if (auto delegate = delegate_) {
    Task<CapturePolicyApplicationOutcome> applying = delegate->applyPolicy();
    co_return co_await std::move(applying);
  }
  co_return CapturePolicyApplicationOutcome{CapturePolicyApplicationState::rejected, "runtime is not running"};
}

Task<void> X11AppOnlyCaptureRuntimeHost::gracefulShutdown() {
  auto self = shared_from_this();
  if (auto delegate = delegate_) {
    Task<void> shutting = delegate->gracefulShutdown();
    co_await std::move(shutting);
  }
  co_await disposeDelegate();
}

Task<void> X11AppOnlyCaptureRuntimeHost::dispose() {
  if (!disposal_) {
    disposal_.emplace();
    detach(runDispose(shared_from_this(), *disposal_));
  }
  Task<void> done = disposal_->future();
  co_await std::move(done);
}

Task<void> X11AppOnlyCaptureRuntimeHost::runDispose(std::shared_ptr<X11AppOnlyCaptureRuntimeHost> self,
                                                    Completer<void> done) {
  self->disposed_ = true;
  self->stop_requested_ = true;
  try {
    co_await self->waitForStartInFlight();
    co_await self->gracefulShutdown();
  } catch (...) {
    self->streams_closed_ = true;
    done.fail(std::current_exception());
    co_return;
  }
  self->streams_closed_ = true;
  done.complete();
}

Task<CaptureRuntimeHealthProbe> X11AppOnlyCaptureRuntimeHost::healthProbe() {
  co_await clearInactiveDelegate();
  if (auto delegate = delegate_) {
    Task<CaptureRuntimeHealthProbe> probing = delegate->healthProbe();
    co_return co_await std::move(probing);
  }
  co_return last_health_;
}

CaptureCapabilities X11AppOnlyCaptureRuntimeHost::currentCapabilities() const {
  if (report_) return report_->capabilities;
  return x11Capabilities(false, false, false);
}

}  // namespace qv::tracking
