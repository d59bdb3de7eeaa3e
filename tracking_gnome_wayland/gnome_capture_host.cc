#include "tracking_gnome_wayland/gnome_capture_host.h"

#include <exception>
#include <utility>

#include "base/async/detach.h"
#include "tracking_contracts/errors.h"
#include "tracking_gnome_wayland/gnome_screenshot.h"
#include "tracking_runtime/capture_host_support.h"

namespace qv::tracking {
namespace {

std::optional<std::string> joined(std::optional<std::string> first, const std::optional<std::string>& second) {
  if (!first) return second;
  if (second) *first += "; " + *second;
  return first;
}

bool blank(const std::string& text) { return text.find_first_not_of(" \t\r\n\f\v") == std::string::npos; }

// The first rule the hello breaks, if any.
std::optional<std::string> validateHello(const CaptureAgentHello& hello) {
  if (hello.protocolVersion != kCaptureAgentProtocolVersion) {
    return "GNOME host protocol " + std::to_string(hello.protocolVersion) + " is incompatible with " +
           std::to_string(kCaptureAgentProtocolVersion);
  }
  if (hello.platformFamily != ProtocolFamily::wayland || hello.desktopFamily != DesktopFamily::gnome ||
      hello.sessionType != CaptureAgentSessionType::wayland) {
    return std::string("host handshake is not a GNOME Wayland session");
  }
  if (blank(hello.bootSessionId)) return std::string("host handshake is missing boot-session identity");
  if (!hello.capabilities.supportsFocusTracking) return std::string("GNOME host does not provide focus tracking");
  if (hello.health == CaptureAgentHealthState::blocked || hello.health == CaptureAgentHealthState::stopped) {
    return "GNOME host handshake reports " + std::string(enumName(hello.health));
  }
  return std::nullopt;
}

}  // namespace

CaptureCapabilities gnomePrototypeCapabilities() {
  CaptureCapabilities capabilities;
  capabilities.supportsRedactionAtSource = true;
  capabilities.requiresUserPermission = true;
  capabilities.requiresExternalHelper = true;
  capabilities.supportsActiveWindowScreenshot = true;
  capabilities.screenshotAvailability = ScreenshotAvailability::unavailable;
  return capabilities;
}

CaptureCapabilities gnomeRuntimeCapabilities(const CaptureCapabilities& advertised) {
  CaptureCapabilities capabilities;
  capabilities.supportsFocusTracking = advertised.supportsFocusTracking;
  capabilities.supportsWindowTitleTracking = advertised.supportsWindowTitleTracking;
  capabilities.supportsWorkspaceTracking = advertised.supportsWorkspaceTracking;
  capabilities.supportsFullscreenTracking = advertised.supportsFullscreenTracking;
  capabilities.supportsUrlTracking = advertised.supportsUrlTracking;
  capabilities.supportsRedactionAtSource = advertised.supportsRedactionAtSource;
  capabilities.supportsIdleTracking = advertised.supportsIdleTracking && advertised.lifecycleSources.idle;
  capabilities.supportsLockTracking = advertised.supportsLockTracking && advertised.lifecycleSources.lock;
  capabilities.lifecycleSources.idle = capabilities.supportsIdleTracking;
  capabilities.lifecycleSources.lock = capabilities.supportsLockTracking;
  capabilities.lifecycleSources.suspendResume = advertised.lifecycleSources.suspendResume;
  capabilities.requiresUserPermission = true;
  capabilities.requiresExternalHelper = true;
  capabilities.supportsActiveWindowScreenshot = true;
  capabilities.screenshotAvailability = advertised.supportsActiveWindowScreenshot
                                            ? advertised.screenshotAvailability
                                            : ScreenshotAvailability::unavailable;
  return capabilities;
}

CollectorMetadata gnomeCollectorMetadata(const CaptureCapabilities& runtime, bool integrationHealthy) {
  return CollectorMetadata{
      .identity = CollectorIdentity{.collectorKey = kGnomeCollectorKey,
                                    .desktopFamily = DesktopFamily::gnome,
                                    .protocolFamily = ProtocolFamily::wayland},
      .capabilities = runtime,
      .health = CollectorHealth{.state = integrationHealthy ? CollectorHealthState::healthy
                                                            : CollectorHealthState::degraded}};
}

std::shared_ptr<GnomeAppOnlyCaptureRuntimeHost> GnomeAppOnlyCaptureRuntimeHost::create(
    std::function<bool()> isExplicitlyEnabled, PolicySnapshotBuilder buildPolicySnapshot,
    std::filesystem::path policySnapshotFile, std::filesystem::path storageDirectory,
    GnomeCaptureHostOptions options) {
  return std::shared_ptr<GnomeAppOnlyCaptureRuntimeHost>(new GnomeAppOnlyCaptureRuntimeHost(
      std::move(isExplicitlyEnabled), std::move(buildPolicySnapshot), std::move(policySnapshotFile),
      std::move(storageDirectory), std::move(options)));
}

GnomeAppOnlyCaptureRuntimeHost::GnomeAppOnlyCaptureRuntimeHost(std::function<bool()> isExplicitlyEnabled,
                                                               PolicySnapshotBuilder buildPolicySnapshot,
                                                               std::filesystem::path policySnapshotFile,
                                                               std::filesystem::path storageDirectory,
                                                               GnomeCaptureHostOptions options)
    : is_explicitly_enabled_(std::move(isExplicitlyEnabled)),
      build_policy_snapshot_(std::move(buildPolicySnapshot)),
      policy_snapshot_file_(std::move(policySnapshotFile)),
      storage_directory_(std::move(storageDirectory)),
      options_(std::move(options)),
      capabilities_(gnomePrototypeCapabilities()) {
  if (!options_.delay) options_.delay = captureTimerDelay;
  if (!options_.clock) options_.clock = &SystemClock::instance();
  last_health_.mode = CaptureRuntimeMode::appOnly;
  last_health_.state = CaptureAgentHealthState::stopped;
  last_health_.at = options_.clock->now();
}

GnomeAppOnlyCaptureRuntimeHost::~GnomeAppOnlyCaptureRuntimeHost() = default;

bool GnomeAppOnlyCaptureRuntimeHost::enabled() const { return explicitlyEnabled(is_explicitly_enabled_); }

void GnomeAppOnlyCaptureRuntimeHost::publish(const CaptureRuntimeHealthProbe& probe) {
  if (!streams_closed_) health_changes_.add(probe);
}

void GnomeAppOnlyCaptureRuntimeHost::setHealth(CaptureAgentHealthState state, std::optional<std::string> reason) {
  last_health_ = hostHealthProbe(state, std::move(reason), options_.clock->now(), helper_status_);
  publish(last_health_);
}

CaptureRuntimeHealthProbe GnomeAppOnlyCaptureRuntimeHost::withIntegration(CaptureRuntimeHealthProbe probe) {
  probe.mode = CaptureRuntimeMode::appOnly;
  if (probe.state == CaptureAgentHealthState::healthy && integration_state_ == GnomeHostIntegrationState::degraded) {
    probe.state = CaptureAgentHealthState::degraded;
  }
  probe.helper = helper_status_;
  last_health_ = probe;
  return probe;
}

Task<void> GnomeAppOnlyCaptureRuntimeHost::start() {
  if (disposed_) throw StateError(kGnomeHostDisposedMessage);
  if (start_in_flight_) {
    Task<void> joinedStart = start_in_flight_->future();
    co_await std::move(joinedStart);
    co_return;
  }
  auto self = shared_from_this();
  stop_requested_ = false;
  Completer<void> done;
  start_in_flight_ = done;
  std::exception_ptr failure;
  try {
    Task<void> running = startOnce();
    co_await std::move(running);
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

Task<void> GnomeAppOnlyCaptureRuntimeHost::waitForStartInFlight() {
  if (!start_in_flight_) co_return;
  try {
    Task<void> running = start_in_flight_->future();
    co_await std::move(running);
  } catch (...) {
    // The start's own caller gets its failure.
  }
}

Task<void> GnomeAppOnlyCaptureRuntimeHost::startOnce() {
  co_await clearInactiveDelegate();
  if (delegate_) co_return;
  const std::optional<std::string> error = co_await disposeConnection();
  if (error) {
    integration_state_ = GnomeHostIntegrationState::degraded;
    setHealth(CaptureAgentHealthState::degraded, error);
    co_return;
  }
  if (stop_requested_) co_return;
  if (!enabled()) {
    setHealth(CaptureAgentHealthState::blocked, "automated tracking is not explicitly enabled");
    co_return;
  }
  co_await connectAndStart();
}

void GnomeAppOnlyCaptureRuntimeHost::recordConnectionFailure(GnomeHostIntegrationFailureKind kind,
                                                             const std::string& message) {
  if (kind != GnomeHostIntegrationFailureKind::activationFailed) restart_armed_ = false;
  capabilities_ = gnomePrototypeCapabilities();
  switch (kind) {
    case GnomeHostIntegrationFailureKind::missing:
      integration_state_ = GnomeHostIntegrationState::missing;
      break;
    case GnomeHostIntegrationFailureKind::activationFailed:
      integration_state_ = GnomeHostIntegrationState::activationFailed;
      break;
    case GnomeHostIntegrationFailureKind::incompatible:
      integration_state_ = GnomeHostIntegrationState::incompatible;
      break;
  }
  helper_status_ = CaptureRuntimeHelperStatus{.endpoint = kGnomeEndpointLabel, .failure = message};
  setHealth(CaptureAgentHealthState::blocked, "GNOME host integration unavailable: " + message);
}

Task<void> GnomeAppOnlyCaptureRuntimeHost::connectAndStart() {
  capabilities_ = gnomePrototypeCapabilities();
  if (integration_state_ == GnomeHostIntegrationState::healthy) {
    integration_state_ = GnomeHostIntegrationState::degraded;
  }
  setHealth(CaptureAgentHealthState::starting);

  std::shared_ptr<GnomeLoopbackHostIntegrationConnection> connection;
  std::optional<std::pair<GnomeHostIntegrationFailureKind, std::string>> failure;
  try {
    Task<std::shared_ptr<GnomeLoopbackHostIntegrationConnection>> connecting =
        GnomeLoopbackHostIntegrationConnection::connect(options_.client);
    connection = co_await std::move(connecting);
  } catch (const GnomeHostIntegrationException& e) {
    failure.emplace(e.kind(), e.what());
  } catch (...) {
    failure.emplace(GnomeHostIntegrationFailureKind::activationFailed, captureErrorText(std::current_exception()));
  }
  if (failure) {
    recordConnectionFailure(failure->first, failure->second);
    co_return;
  }
  connection_ = connection;
  if (stop_requested_) {
    const std::optional<std::string> error = co_await disposeConnection();
    if (error) {
      integration_state_ = GnomeHostIntegrationState::degraded;
      setHealth(CaptureAgentHealthState::degraded, error);
    }
    co_return;
  }

  const CaptureAgentHello hello = connection->hello();
  const std::string endpoint = connection->endpoint();
  helper_status_ = CaptureRuntimeHelperStatus{.endpoint = blank(endpoint) ? kGnomeEndpointLabel : endpoint,
                                              .protocolVersion = hello.protocolVersion,
                                              .hello = hello};
  if (const std::optional<std::string> problem = validateHello(hello)) {
    integration_state_ = GnomeHostIntegrationState::incompatible;
    helper_status_->failure = problem;
    setHealth(CaptureAgentHealthState::blocked, problem);
    const std::optional<std::string> error = co_await disposeConnection();
    if (error) {
      const std::string both = *problem + "; " + *error;
      helper_status_->failure = both;
      setHealth(CaptureAgentHealthState::blocked, both);
    }
    co_return;
  }

  capabilities_ = gnomeRuntimeCapabilities(hello.capabilities);
  const bool healthy = hello.health == CaptureAgentHealthState::healthy &&
                       capabilities_.supportsWindowTitleTracking && capabilities_.supportsWorkspaceTracking &&
                       capabilities_.supportsFullscreenTracking &&
                       capabilities_.screenshotAvailability == ScreenshotAvailability::available;
  integration_state_ = healthy ? GnomeHostIntegrationState::healthy : GnomeHostIntegrationState::degraded;

  // The sequence goes on across reconnections to the same boot session.
  if (!adapter_ || adapter_->bootSessionId() != hello.bootSessionId) {
    adapter_ = std::make_shared<GnomeEventAdapter>(hello.bootSessionId);
  }

  std::weak_ptr<GnomeAppOnlyCaptureRuntimeHost> weak = weak_from_this();
  AppOnlyCaptureRuntimeHostOptions options;
  options.captureEnabled = is_explicitly_enabled_;
  options.metadata = gnomeCollectorMetadata(capabilities_, healthy);
  options.ownerId = kGnomeCaptureOwnerId;
  options.eventSourceFactory = [weak](const NormalizationPolicy& policy) -> std::shared_ptr<CaptureEnvelopeSource> {
    auto host = weak.lock();
    if (!host) throw StateError(kGnomeHostDisposedMessage);
    return host->openEventSource(policy);
  };
  options.policySnapshotFactory = build_policy_snapshot_;
  options.policySnapshotFile = policy_snapshot_file_;
  options.sourceEndedStopReason = [] { return std::string("eventStreamLost"); };
  options.storageDirectory = storage_directory_;
  options.screenshotRoot = storage_directory_.string();
  if (capabilities_.screenshotAvailability == ScreenshotAvailability::available) {
    std::weak_ptr<GnomeLoopbackHostIntegrationConnection> weakConnection = connection;
    options.screenshotDriverFactory = [weakConnection]() -> std::shared_ptr<ActiveWindowScreenshotDriver> {
      auto open = weakConnection.lock();
      auto source = open ? open->openScreenshotSource() : nullptr;
      if (!source) throw StateError("GNOME host advertised screenshots but no source opened");
      return std::make_shared<GnomeActiveWindowScreenshotDriver>(std::move(source));
    };
  }
  options.clock = options_.clock;
  auto delegate = AppOnlyCaptureRuntimeHost::create(std::move(options));
  delegate_ = delegate;
  watchDelegate();
  Task<void> starting = delegate->start();
  co_await std::move(starting);
  Task<CaptureRuntimeHealthProbe> probing = delegate->healthProbe();
  const CaptureRuntimeHealthProbe probe = co_await std::move(probing);
  if (probe.state == CaptureAgentHealthState::blocked) {
    restart_armed_ = false;
    if (delegate_ == delegate) {
      delegate_.reset();
      cancelDelegateSubscriptions();
    }
    withIntegration(probe);
    co_await forgetDelegate(delegate);
    const std::optional<std::string> error = co_await disposeConnection();
    if (error) setHealth(CaptureAgentHealthState::degraded, error);
    co_return;
  }
  source_lost_ = false;
  restart_armed_ = false;
  withIntegration(probe);
}

std::shared_ptr<CaptureEnvelopeSource> GnomeAppOnlyCaptureRuntimeHost::openEventSource(
    const NormalizationPolicy& policy) {
  const NormalizationPolicy effective = effectiveGnomeEventPolicy(policy);
  if (effective.captureEventDepth == CaptureEventDepth::none || !connection_ || !adapter_) {
    auto empty = std::make_shared<CaptureEnvelopeSource>();
    if (effective.captureEventDepth == CaptureEventDepth::none) {
      empty->close();
    } else {
      empty->fail("GNOME host event stream ended unexpectedly");
    }
    return empty;
  }
  auto connection = connection_;
  std::weak_ptr<GnomeAppOnlyCaptureRuntimeHost> weak = weak_from_this();
  // Fail closed: the end of the service's stream is a lost source, never a
  // quiet end of capture.
  GnomeSourceEventListen guarded = [weak, connection](LoopbackStreamListener<GnomeSourceEvent> listener) {
    auto markLost = [weak, connection] {
      if (auto host = weak.lock()) host->markSourceLost(connection);
    };
    auto onError = listener.onError;
    LoopbackStreamListener<GnomeSourceEvent> inner;
    inner.onEvent = std::move(listener.onEvent);
    inner.onError = [markLost, onError](std::exception_ptr error) {
      markLost();
      if (onError) onError(error);
    };
    inner.onDone = [markLost, onError] {
      markLost();
      if (onError) onError(std::make_exception_ptr(StateError("GNOME host event stream ended unexpectedly")));
    };
    return connection->events()->listen(std::move(inner));
  };
  GnomeCaptureDriver driver(std::move(guarded), adapter_);
  return driver.events(effective);
}

void GnomeAppOnlyCaptureRuntimeHost::markSourceLost(
    const std::shared_ptr<GnomeLoopbackHostIntegrationConnection>& connection) {
  // Our own disposal ends the stream too; that is no loss to recover from,
  // and counting it would re-arm the restart a stop has just disarmed.
  if (connection_ != connection || connection_disposal_) return;
  source_lost_ = true;
  restart_armed_ = true;
}

void GnomeAppOnlyCaptureRuntimeHost::cancelDelegateSubscriptions() {
  delegate_health_.cancel();
  delegate_outcomes_.cancel();
}

void GnomeAppOnlyCaptureRuntimeHost::watchDelegate() {
  cancelDelegateSubscriptions();
  auto delegate = delegate_;
  std::weak_ptr<GnomeAppOnlyCaptureRuntimeHost> weak = weak_from_this();
  std::weak_ptr<AppOnlyCaptureRuntimeHost> weakDelegate = delegate;
  delegate_outcomes_ = delegate->policyOutcomes().listen([weak](const CapturePolicyApplicationOutcome& outcome) {
    auto host = weak.lock();
    if (host && !host->streams_closed_) host->policy_outcomes_.add(outcome);
  });
  delegate_health_ = delegate->healthChanges().listen([weak, weakDelegate](const CaptureRuntimeHealthProbe& probe) {
    auto host = weak.lock();
    auto from = weakDelegate.lock();
    if (!host || !from || host->delegate_ != from || host->stop_requested_) return;
    host->publish(host->withIntegration(probe));
    if (probe.state == CaptureAgentHealthState::degraded) {
      host->integration_state_ = GnomeHostIntegrationState::degraded;
      if (host->source_lost_) host->beginRestart(from);
    }
  });
}

Task<void> GnomeAppOnlyCaptureRuntimeHost::forgetDelegate(std::shared_ptr<AppOnlyCaptureRuntimeHost> delegate) {
  if (!delegate) co_return;
  try {
    Task<void> disposing = delegate->dispose();
    co_await std::move(disposing);
  } catch (...) {
    // Already stopped; what is left of it is released with it.
  }
}

Task<void> GnomeAppOnlyCaptureRuntimeHost::clearInactiveDelegate() {
  if (!delegate_ || delegate_->runLoopActive()) co_return;
  auto delegate = delegate_;
  Task<CaptureRuntimeHealthProbe> probing = delegate->healthProbe();
  const CaptureRuntimeHealthProbe probe = co_await std::move(probing);
  withIntegration(probe);
  if (probe.state == CaptureAgentHealthState::degraded) integration_state_ = GnomeHostIntegrationState::degraded;
  if (source_lost_ && !stop_requested_ && enabled()) {
    beginRestart(delegate);
    co_return;
  }
  if (delegate_ == delegate) {
    delegate_.reset();
    cancelDelegateSubscriptions();
  }
  co_await forgetDelegate(delegate);
  const std::optional<std::string> error = co_await disposeConnection();
  if (error) {
    integration_state_ = GnomeHostIntegrationState::degraded;
    setHealth(CaptureAgentHealthState::degraded, error);
  }
}

void GnomeAppOnlyCaptureRuntimeHost::beginRestart(std::shared_ptr<AppOnlyCaptureRuntimeHost> lost) {
  if (restart_in_flight_ || !restart_armed_ || stop_requested_ || disposed_ || !enabled()) return;
  restart_in_flight_ = true;
  detach(restartAfterLoss(shared_from_this(), std::move(lost)));
}

Task<void> GnomeAppOnlyCaptureRuntimeHost::restartAfterLoss(std::shared_ptr<GnomeAppOnlyCaptureRuntimeHost> self,
                                                            std::shared_ptr<AppOnlyCaptureRuntimeHost> lost) {
  try {
    Task<void> waiting = self->options_.delay(std::chrono::duration_cast<Duration>(kGnomeRestartDelay));
    co_await std::move(waiting);
    const bool givenUp = self->stop_requested_ || !self->enabled() || !self->restart_armed_ ||
                         self->delegate_ != lost;
    if (!givenUp) {
      self->integration_state_ = GnomeHostIntegrationState::degraded;
      bool proceed = true;
      if (self->delegate_) {
        const std::optional<std::string> error = co_await self->stopDelegate("eventStreamLost");
        if (error) {
          self->setHealth(CaptureAgentHealthState::degraded, error);
          proceed = false;
        }
      }
      if (proceed && !self->stop_requested_ && self->enabled()) {
        Task<void> starting = self->start();
        co_await std::move(starting);
      }
    }
  } catch (...) {
    // The next attempt, if still wanted, starts below.
  }
  self->restart_in_flight_ = false;
  if (!self->stop_requested_ && self->enabled() && self->restart_armed_) self->beginRestart(self->delegate_);
}

Task<std::optional<std::string>> GnomeAppOnlyCaptureRuntimeHost::stopDelegate(std::string reason) {
  cancelDelegateSubscriptions();
  auto delegate = std::exchange(delegate_, nullptr);
  std::optional<std::string> stopError;
  if (delegate) {
    try {
      Task<void> stopping = delegate->stopWithReason(reason);
      co_await std::move(stopping);
    } catch (...) {
      stopError = "GNOME runtime stop failed: " + captureErrorText(std::current_exception());
    }
    co_await forgetDelegate(delegate);
  }
  const std::optional<std::string> disposalError = co_await disposeConnection();
  co_return joined(stopError, disposalError);
}

Task<std::optional<std::string>> GnomeAppOnlyCaptureRuntimeHost::disposeConnection() {
  if (connection_disposal_) {
    Task<std::optional<std::string>> running = connection_disposal_->future();
    co_return co_await std::move(running);
  }
  if (!connection_) co_return std::nullopt;
  auto connection = connection_;
  Completer<std::optional<std::string>> done;
  connection_disposal_ = done;
  std::optional<std::string> error;
  try {
    Task<void> disposing = connection->dispose();
    co_await std::move(disposing);
  } catch (...) {
    error = "GNOME connection disposal failed: " + captureErrorText(std::current_exception());
  }
  if (connection_ == connection) {
    connection_.reset();
    source_lost_ = false;
  }
  connection_disposal_.reset();
  done.complete(error);
  co_return error;
}

Task<std::optional<std::string>> GnomeAppOnlyCaptureRuntimeHost::stopWithReason(std::string reason) {
  auto self = shared_from_this();
  stop_requested_ = true;
  restart_armed_ = false;
  co_await waitForStartInFlight();
  const std::optional<std::string> error = co_await stopDelegate(reason);
  if (!error) {
    setHealth(CaptureAgentHealthState::stopped);
  } else {
    integration_state_ = GnomeHostIntegrationState::degraded;
    setHealth(CaptureAgentHealthState::degraded, error);
  }
  co_return error;
}

Task<void> GnomeAppOnlyCaptureRuntimeHost::stop() {
  Task<std::optional<std::string>> stopping = stopWithReason("userStopped");
  co_await std::move(stopping);
}

Task<void> GnomeAppOnlyCaptureRuntimeHost::gracefulShutdown() {
  Task<std::optional<std::string>> stopping = stopWithReason("gracefulShutdown");
  co_await std::move(stopping);
}

Task<void> GnomeAppOnlyCaptureRuntimeHost::dispose() {
  if (!disposal_) {
    disposal_.emplace();
    detach(runDispose(shared_from_this(), *disposal_));
  }
  Task<void> done = disposal_->future();
  co_await std::move(done);
}

Task<void> GnomeAppOnlyCaptureRuntimeHost::runDispose(std::shared_ptr<GnomeAppOnlyCaptureRuntimeHost> self,
                                                      Completer<void> done) {
  self->disposed_ = true;
  try {
    Task<std::optional<std::string>> stopping = self->stopWithReason("gracefulShutdown");
    co_await std::move(stopping);
  } catch (...) {
    // The streams close all the same.
  }
  self->cancelDelegateSubscriptions();
  self->streams_closed_ = true;
  done.complete();
}

Task<CapturePolicyApplicationOutcome> GnomeAppOnlyCaptureRuntimeHost::applyPolicy() {
  if (disposed_) throw StateError(kGnomeHostDisposedMessage);
  if (auto delegate = delegate_) {
    Task<CapturePolicyApplicationOutcome> applying = delegate->applyPolicy();
    co_return co_await std::move(applying);
  }
  const CapturePolicyApplicationOutcome outcome{CapturePolicyApplicationState::rejected,
                                                "GNOME runtime is not running"};
  if (!streams_closed_) policy_outcomes_.add(outcome);
  co_return outcome;
}

Task<CaptureRuntimeHealthProbe> GnomeAppOnlyCaptureRuntimeHost::healthProbe() {
  co_await clearInactiveDelegate();
  if (auto delegate = delegate_) {
    Task<CaptureRuntimeHealthProbe> probing = delegate->healthProbe();
    const CaptureRuntimeHealthProbe probe = co_await std::move(probing);
    co_return withIntegration(probe);
  }
  co_return last_health_;
}

}  // namespace qv::tracking
