#include "tracking_kde_wayland/kde_wayland_capture_host.h"

#include <cstdio>
#include <exception>
#include <utility>

#include "base/async/combinators.h"
#include "base/async/detach.h"
#include "base/async/errors.h"
#include "base/async/scheduler.h"
#include "tracking_contracts/errors.h"
#include "tracking_kde_wayland/kde_trace.h"
#include "tracking_kde_wayland/kde_wayland_app_dbus_screenshot_grabber.h"
#include "tracking_kde_wayland/kde_wayland_journal_event_parser.h"
#include "tracking_kde_wayland/kde_wayland_screenshot_grabber.h"
#include "tracking_linux_host_integration/loopback_screenshot_grabber.h"
#include "tracking_platform_interface/capture_envelope_sanitizer.h"
#include "tracking_runtime/capture_host_support.h"

namespace qv::tracking {
namespace {

using State = CaptureAgentHealthState;

std::string incompatibleText(std::optional<std::int64_t> version) {
  return "helper protocol " + (version ? std::to_string(*version) : std::string("null")) + " is incompatible";
}

std::string bootIdOf(const std::optional<CaptureAgentHello>& hello) {
  return hello && !hello->bootSessionId.empty() ? hello->bootSessionId : std::string(kKdeFallbackBootId);
}

bool isRetryableLoopbackFailure(const std::optional<std::string>& reason) {
  if (!reason) return false;
  std::string lower = *reason;
  for (char& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  for (std::string_view mark :
       {"socketexception", "timed out", "connection refused", "connection reset", "stream closed", "stream failed"}) {
    if (lower.find(mark) != std::string::npos) return true;
  }
  return false;
}

// Throws the parser's format error: on loopback a malformed event fails the
// capture run.
std::optional<KdeWaylandSourceEvent> eventOfPayload(const Json& payload, const KdeWaylandJournalEventParser& parser) {
  return parser.parseLine(std::string(kKwinEventMarker) + payload.dump());
}

CaptureCapabilities withoutScreenshotCapture(CaptureCapabilities capabilities) {
  capabilities.supportsActiveWindowScreenshot = false;
  capabilities.screenshotAvailability = ScreenshotAvailability::unavailable;
  capabilities.lifecycleSources = CaptureLifecycleSourceAvailability{};
  return capabilities;
}

using Buffered = BufferedEventStream<KdeWaylandSourceEvent>;
using Sender = DurableLifecycleAcknowledgement::Sender;

// `send`, and once the peer took the acknowledgement the delivery leaves the
// buffered events (it is not offered again).
Sender releasingBufferedDelivery(Sender send, std::weak_ptr<Buffered> weakBuffered) {
  return [send, weakBuffered](std::string id) -> Task<bool> {
    Task<bool> sending = send(id);
    const bool sent = co_await std::move(sending);
    if (auto buffered = weakBuffered.lock(); sent && buffered) buffered->acknowledge(id);
    co_return sent;
  };
}

std::function<Task<void>()> disposingBuffered(std::weak_ptr<Buffered> weakBuffered) {
  return [weakBuffered]() -> Task<void> {
    if (auto buffered = weakBuffered.lock()) buffered->dispose();
    co_return;
  };
}

// A remote peer's collector: screenshots as it offers them, idle and lock
// as its hello says.
CollectorMetadata remoteMetadata(bool screenshots, const std::optional<CaptureAgentHello>& hello) {
  return kdeCollectorMetadata(screenshots ? ScreenshotAvailability::available : ScreenshotAvailability::unavailable,
                              screenshots, hello && hello->capabilities.supportsIdleTracking,
                              hello && hello->capabilities.supportsLockTracking);
}

// One capture session's envelopes: the buffered KWin events, adapted and
// sanitized. The buffered stream is listened to while the session holds
// this source, so the next session gets the unacknowledged deliveries.
class KdeEnvelopeSource final : public CaptureEnvelopeSource {
 public:
  Subscription buffered;
};

}  // namespace

std::string kdeDurationText(Duration duration) {
  const std::int64_t micros = duration.count();
  const std::int64_t seconds = micros / 1000000;
  char text[48];
  std::snprintf(text, sizeof text, "%lld:%02lld:%02lld.%06lld", static_cast<long long>(seconds / 3600),
                static_cast<long long>(seconds / 60 % 60), static_cast<long long>(seconds % 60),
                static_cast<long long>(micros % 1000000));
  return text;
}

CollectorMetadata kdeCollectorMetadata(ScreenshotAvailability availability, bool screenshots, bool idle, bool lock) {
  CaptureCapabilities capabilities;
  capabilities.supportsFocusTracking = true;
  capabilities.supportsWindowTitleTracking = true;
  capabilities.supportsWorkspaceTracking = true;
  capabilities.supportsUrlTracking = true;
  capabilities.requiresUserPermission = true;
  capabilities.requiresExternalHelper = true;
  capabilities.supportsIdleTracking = idle;
  capabilities.supportsLockTracking = lock;
  capabilities.supportsActiveWindowScreenshot = screenshots;
  capabilities.screenshotAvailability = availability;
  capabilities.lifecycleSources.idle = idle;
  capabilities.lifecycleSources.lock = lock;
  return CollectorMetadata{.identity = CollectorIdentity{.collectorKey = std::string(kKdeKwinCollectorKey),
                                                         .desktopFamily = DesktopFamily::kde,
                                                         .protocolFamily = ProtocolFamily::wayland},
                           .capabilities = capabilities,
                           .health = CollectorHealth{.state = CollectorHealthState::healthy}};
}

std::shared_ptr<KdeWaylandAppOnlyCaptureRuntimeHost> KdeWaylandAppOnlyCaptureRuntimeHost::create(
    std::function<bool()> isExplicitlyEnabled, PolicySnapshotBuilder buildPolicySnapshot,
    std::filesystem::path policySnapshotFile, std::filesystem::path storageDirectory, KdeCaptureHostOptions options) {
  return std::shared_ptr<KdeWaylandAppOnlyCaptureRuntimeHost>(new KdeWaylandAppOnlyCaptureRuntimeHost(
      std::move(isExplicitlyEnabled), std::move(buildPolicySnapshot), std::move(policySnapshotFile),
      std::move(storageDirectory), std::move(options)));
}

KdeWaylandAppOnlyCaptureRuntimeHost::KdeWaylandAppOnlyCaptureRuntimeHost(std::function<bool()> isExplicitlyEnabled,
                                                                         PolicySnapshotBuilder buildPolicySnapshot,
                                                                         std::filesystem::path policySnapshotFile,
                                                                         std::filesystem::path storageDirectory,
                                                                         KdeCaptureHostOptions options)
    : is_explicitly_enabled_(std::move(isExplicitlyEnabled)),
      build_policy_snapshot_(std::move(buildPolicySnapshot)),
      policy_snapshot_file_(std::move(policySnapshotFile)),
      storage_directory_(std::move(storageDirectory)),
      options_(std::move(options)) {
  if (!options_.delay) options_.delay = captureTimerDelay;
  if (!options_.clock) options_.clock = &SystemClock::instance();
  if (!options_.startHelper) options_.startHelper = KdeWaylandHelper::startByName;
  if (!options_.appDbusEventSource) {
    options_.appDbusEventSource = [](std::shared_ptr<KdeWaylandHelperAppDbusClient> client) {
      return std::make_shared<KdeWaylandHelperAppDbusEventSource>(std::move(client));
    };
  }
  current_probe_.mode = CaptureRuntimeMode::appOnly;
  current_probe_.state = State::stopped;
  current_probe_.at = options_.clock->now();
}

KdeWaylandAppOnlyCaptureRuntimeHost::~KdeWaylandAppOnlyCaptureRuntimeHost() = default;

bool KdeWaylandAppOnlyCaptureRuntimeHost::enabled() const { return explicitlyEnabled(is_explicitly_enabled_); }

// --- Health records.

void KdeWaylandAppOnlyCaptureRuntimeHost::publish(const CaptureRuntimeHealthProbe& probe) {
  if (!streams_closed_) health_changes_.add(probe);
}

void KdeWaylandAppOnlyCaptureRuntimeHost::setHealth(State state, std::optional<std::string> reason) {
  current_probe_ = hostHealthProbe(state, std::move(reason), options_.clock->now(), helper_status_);
  publish(current_probe_);
}

CaptureRuntimeHealthProbe KdeWaylandAppOnlyCaptureRuntimeHost::withHelperStatus(CaptureRuntimeHealthProbe probe) {
  probe.mode = CaptureRuntimeMode::appOnly;
  probe.helper = helper_status_;
  current_probe_ = probe;
  return probe;
}

void KdeWaylandAppOnlyCaptureRuntimeHost::recordHelperStatus(std::string endpoint,
                                                             std::optional<std::int64_t> version,
                                                             std::optional<CaptureAgentHello> hello,
                                                             std::optional<std::string> failure) {
  helper_status_ = CaptureRuntimeHelperStatus{.endpoint = std::move(endpoint),
                                              .protocolVersion = version,
                                              .hello = std::move(hello),
                                              .failure = std::move(failure)};
}

// --- Start.

Task<void> KdeWaylandAppOnlyCaptureRuntimeHost::start() {
  if (disposed_) throw StateError(kKdeHostDisposedMessage);
  auto self = shared_from_this();
  co_await clearInactiveDelegate();
  if (delegate_) co_return;
  if (start_in_flight_) {
    Task<void> running = start_in_flight_->future();
    co_await std::move(running);
    co_return;
  }
  stopping_ = false;
  if (remote()) remote_screenshot_capture_ = false;
  if (!enabled()) {
    setHealth(State::blocked, "automated tracking is not explicitly enabled");
    co_return;
  }
  Completer<void> done;
  start_in_flight_ = done;
  const std::uint64_t generation = ++start_generation_;
  std::exception_ptr failure;
  try {
    co_await runStartPath();
  } catch (...) {
    failure = std::current_exception();
  }
  if (start_generation_ == generation) start_in_flight_.reset();
  if (failure) {
    done.fail(failure);
    std::rethrow_exception(failure);
  }
  done.complete();
}

Task<void> KdeWaylandAppOnlyCaptureRuntimeHost::runStartPath() {
  switch (options_.transport) {
    case KdeWaylandHelperTransport::subprocess:
      co_await startHelperAndDelegate();
      break;
    case KdeWaylandHelperTransport::loopback:
      co_await startLoopbackDelegate();
      break;
    case KdeWaylandHelperTransport::appDbus:
      co_await startAppDbusDelegate();
      break;
  }
}

Task<void> KdeWaylandAppOnlyCaptureRuntimeHost::waitForHello(std::shared_ptr<KdeWaylandHelper> helper) {
  const int polls = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(kKdeHelloWait) /
                                     kKdeHelloPoll);
  for (int i = 0; i < polls && !helper->protocolVersion(); ++i) {
    Task<void> waiting = options_.delay(std::chrono::duration_cast<Duration>(kKdeHelloPoll));
    co_await std::move(waiting);
  }
  if (!helper->protocolVersion()) throw TimeoutError("helper hello timed out");
}

Task<void> KdeWaylandAppOnlyCaptureRuntimeHost::startHelperAndDelegate() {
  setHealth(State::starting);
  auto helper = std::make_shared<KdeWaylandHelper>(kKdeHelperExecutable, std::vector<std::string>{},
                                                   options_.startHelper, std::chrono::seconds(6), *options_.clock);
  helper_ = helper;
  helper_exited_ = false;
  // Listening before the start: the helper may print events right after
  // its hello.
  buffered_ = std::make_shared<Buffered>([helper](Buffered::Listener listener) {
    return helper->listenEvents(std::move(listener));
  }, [](const KdeWaylandSourceEvent& event) { return event.deliveryId; });
  std::optional<std::string> failure;
  try {
    Task<void> starting = helper->start();
    co_await std::move(starting);
    co_await waitForHello(helper);
  } catch (...) {
    failure = captureErrorText(std::current_exception());
  }
  if (failure) {
    recordHelperStatus(kKdeHelperExecutable, helper->protocolVersion(), helper->hello(), failure);
    setHealth(State::blocked, "helper start failed: " + *failure);
    co_await releaseTransport();
    co_return;
  }
  const std::optional<std::int64_t> version = helper->protocolVersion();
  if (version && *version != kKdeHelperProtocolVersion) {
    recordHelperStatus(kKdeHelperExecutable, version, helper->hello(), std::nullopt);
    setHealth(State::blocked, incompatibleText(version));
    co_await releaseTransport();
    co_return;
  }
  const std::optional<CaptureAgentHello> hello = helper->hello();
  recordHelperStatus(kKdeHelperExecutable, version, hello, std::nullopt);
  adapter_ = std::make_shared<KdeWaylandEventAdapter>(bootIdOf(hello));

  const bool idle = hello && hello->capabilities.supportsIdleTracking;
  const bool lock = hello && hello->capabilities.supportsLockTracking;
  auto driver = std::make_shared<KdeWaylandScreenshotGrabber>(helper);
  std::weak_ptr<KdeWaylandAppOnlyCaptureRuntimeHost> weak = weak_from_this();
  std::weak_ptr<KdeWaylandHelper> weakHelper = helper;
  auto sourceEnded = [weak, weakHelper] {
    auto host = weak.lock();
    auto alive = weakHelper.lock();
    if (!host || !alive || !alive->pid()) return std::string("sourceEnded");
    return std::string(host->helper_exited_ ? "helperExited" : "sourceEnded");
  };
  std::weak_ptr<Buffered> weakBuffered = buffered_;
  auto beforeRelease = [weakBuffered, weakHelper]() -> Task<void> {
    if (auto buffered = weakBuffered.lock()) buffered->dispose();
    if (auto alive = weakHelper.lock()) {
      Task<CaptureAgentControlAck> telling = alive->control(CaptureAgentControlCommand::gracefulShutdown);
      co_await std::move(telling);
    }
  };
  auto sender = releasingBufferedDelivery([weakHelper](std::string id) -> Task<bool> {
    auto alive = weakHelper.lock();
    if (!alive) co_return false;
    Task<bool> sending = alive->acknowledgeDurableEvent(id);
    co_return co_await std::move(sending);
  }, weakBuffered);
  createDelegate(kdeCollectorMetadata(ScreenshotAvailability::available, true, idle, lock), driver,
                 std::move(sourceEnded), std::move(beforeRelease), std::move(sender));
  screenshot_driver_ = driver;
  detach(watchHelperExit(shared_from_this(), helper), [](std::exception_ptr) {});
  co_await runDelegate(delegate_);
}

Task<void> KdeWaylandAppOnlyCaptureRuntimeHost::startLoopbackDelegate() {
  setHealth(State::starting);
  remote_screenshot_capture_ = false;
  auto client = std::make_shared<LinuxHostIntegrationLoopbackClient>(options_.loopback);
  loopback_ = client;
  LinuxHostIntegrationHandshake handshake;
  std::optional<std::string> thrown;
  try {
    Task<LinuxHostIntegrationHandshake> connecting = client->connect();
    handshake = co_await std::move(connecting);
  } catch (...) {
    thrown = captureErrorText(std::current_exception());
  }
  if (thrown) {
    recordHelperStatus(client->endpoint(), std::nullopt, std::nullopt, thrown);
    setHealth(State::blocked, "host integration loopback handshake failed: " + *thrown);
    co_await releaseTransport();
    co_return;
  }
  if (!handshake.isProtocolCompatible()) {
    const std::string reason = handshake.failure.value_or(incompatibleText(handshake.protocolVersion));
    recordHelperStatus(client->endpoint(), handshake.protocolVersion, handshake.hello, reason);
    setHealth(State::blocked, reason);
    co_await releaseTransport();
    co_return;
  }
  recordHelperStatus(client->endpoint(), handshake.protocolVersion, handshake.hello, std::nullopt);
  adapter_ = std::make_shared<KdeWaylandEventAdapter>(bootIdOf(handshake.hello));
  const KdeWaylandJournalEventParser parser(*options_.clock);
  std::vector<KdeWaylandSourceEvent> initial;
  std::exception_ptr malformedState;
  if (handshake.lifecycleState) {
    try {
      if (auto state = eventOfPayload(*handshake.lifecycleState, parser)) initial.push_back(std::move(*state));
    } catch (...) {
      malformedState = std::current_exception();
    }
  }
  std::weak_ptr<KdeWaylandAppOnlyCaptureRuntimeHost> weak = weak_from_this();
  const Clock* clock = options_.clock;
  buffered_ = std::make_shared<Buffered>(
      [weak, client, clock, malformedState](Buffered::Listener listener) {
        if (malformedState) {
          listener(StreamItem<KdeWaylandSourceEvent>::failure(malformedState));
          return Subscription();
        }
        LoopbackStreamListener<Json> inner;
        inner.onEvent = [listener, clock](const Json& payload) {
          std::optional<KdeWaylandSourceEvent> event;
          try {
            event = eventOfPayload(payload, KdeWaylandJournalEventParser(*clock));
          } catch (...) {
            listener(StreamItem<KdeWaylandSourceEvent>::failure(std::current_exception()));
            return;
          }
          if (event) listener(StreamItem<KdeWaylandSourceEvent>::of(std::move(*event)));
        };
        inner.onError = [listener](std::exception_ptr error) {
          listener(StreamItem<KdeWaylandSourceEvent>::failure(error));
        };
        inner.onDone = [listener] { listener(StreamItem<KdeWaylandSourceEvent>::end()); };
        LoopbackStreamSubscription subscription = client->events().listen(std::move(inner));
        if (auto host = weak.lock()) host->loopback_events_ = std::move(subscription);
        return Subscription();
      },
      [](const KdeWaylandSourceEvent& event) { return event.deliveryId; }, std::move(initial));

  const std::optional<CaptureAgentHello>& hello = handshake.hello;
  remote_screenshot_capture_ = hello && hello->capabilities.supportsActiveWindowScreenshot;
  std::shared_ptr<ActiveWindowScreenshotDriver> driver;
  if (remote_screenshot_capture_) driver = std::make_shared<LinuxHostIntegrationLoopbackScreenshotGrabber>(client);
  std::weak_ptr<Buffered> weakBuffered = buffered_;
  std::weak_ptr<LinuxHostIntegrationLoopbackClient> weakClient = client;
  auto sender = releasingBufferedDelivery([weakClient](std::string id) -> Task<bool> {
    auto alive = weakClient.lock();
    if (!alive) co_return false;
    Task<bool> sending = alive->acknowledgeEvent(id);
    co_return co_await std::move(sending);
  }, weakBuffered);
  createDelegate(remoteMetadata(remote_screenshot_capture_, hello), driver, [] { return std::string("eventStreamLost"); },
                 disposingBuffered(weakBuffered), std::move(sender));
  screenshot_driver_ = driver;
  co_await runDelegate(delegate_);
}

Task<void> KdeWaylandAppOnlyCaptureRuntimeHost::startAppDbusDelegate() {
  setHealth(State::starting);
  remote_screenshot_capture_ = false;
  auto client = std::make_shared<KdeWaylandHelperAppDbusClient>(options_.appDbus);
  app_client_ = client;
  KdeWaylandHelperAppHandshake handshake;
  std::optional<std::string> thrown;
  try {
    Task<KdeWaylandHelperAppHandshake> greeting = client->hello();
    handshake = co_await std::move(greeting);
  } catch (...) {
    thrown = captureErrorText(std::current_exception());
  }
  if (thrown) {
    recordHelperStatus(client->endpointLabel(), std::nullopt, std::nullopt, thrown);
    setHealth(State::blocked, "helper app D-Bus handshake failed: " + *thrown);
    co_await releaseTransport();
    co_return;
  }
  if (handshake.error) {
    recordHelperStatus(client->endpointLabel(), handshake.protocolVersion, handshake.hello, handshake.error);
    setHealth(State::blocked, "helper app D-Bus interface unavailable: " + *handshake.error);
    co_await releaseTransport();
    co_return;
  }
  if (!handshake.isProtocolCompatible()) {
    recordHelperStatus(client->endpointLabel(), handshake.protocolVersion, handshake.hello, std::nullopt);
    setHealth(State::blocked, incompatibleText(handshake.protocolVersion));
    co_await releaseTransport();
    co_return;
  }
  recordHelperStatus(client->endpointLabel(), handshake.protocolVersion, handshake.hello, std::nullopt);
  adapter_ = std::make_shared<KdeWaylandEventAdapter>(bootIdOf(handshake.hello));
  auto source = options_.appDbusEventSource(client);
  app_source_ = source;
  buffered_ = std::make_shared<Buffered>([source](Buffered::Listener listener) {
    return source->listenEvents(std::move(listener));
  }, [](const KdeWaylandSourceEvent& event) { return event.deliveryId; });

  remote_screenshot_capture_ = handshake.screenshotCapture;
  std::shared_ptr<ActiveWindowScreenshotDriver> driver;
  if (remote_screenshot_capture_) driver = std::make_shared<KdeWaylandAppDbusScreenshotGrabber>(client);
  std::weak_ptr<Buffered> weakBuffered = buffered_;
  auto sender = releasingBufferedDelivery([client](std::string id) -> Task<bool> {
    Task<bool> sending = client->acknowledgeEvent(id);
    co_return co_await std::move(sending);
  }, weakBuffered);
  createDelegate(remoteMetadata(remote_screenshot_capture_, handshake.hello), driver,
                 [] { return std::string("eventStreamLost"); }, disposingBuffered(weakBuffered), std::move(sender));
  screenshot_driver_ = driver;
  co_await runDelegate(delegate_);
}

void KdeWaylandAppOnlyCaptureRuntimeHost::createDelegate(CollectorMetadata metadata,
                                                         std::shared_ptr<ActiveWindowScreenshotDriver> driver,
                                                         std::function<std::string()> sourceEndedReason,
                                                         std::function<Task<void>()> beforeLeaseRelease,
                                                         Sender sender) {
  std::weak_ptr<KdeWaylandAppOnlyCaptureRuntimeHost> weak = weak_from_this();
  AppOnlyCaptureRuntimeHostOptions options;
  options.captureEnabled = is_explicitly_enabled_;
  options.metadata = std::move(metadata);
  options.ownerId = kKdeCaptureOwnerId;
  options.eventSourceFactory = [weak](const NormalizationPolicy& policy) -> std::shared_ptr<CaptureEnvelopeSource> {
    auto host = weak.lock();
    if (!host) throw StateError(kKdeHostDisposedMessage);
    return host->openEventSource(policy);
  };
  options.policySnapshotFactory = build_policy_snapshot_;
  options.policySnapshotFile = policy_snapshot_file_;
  options.sourceEndedStopReason = std::move(sourceEndedReason);
  options.storageDirectory = storage_directory_;
  options.screenshotRoot = storage_directory_.string();
  // Shared by every session and never disposed by the writer: a renewed
  // session must not end the helper. The host disposes it when it stops.
  options.screenshotDriver = std::move(driver);
  // One per delegate, as its buffered stream is: what it remembers as
  // acknowledged holds for that stream's life.
  auto acknowledgement = std::make_shared<DurableLifecycleAcknowledgement>();
  options.onSessionProgress = [acknowledgement, sender](const CaptureAgentSessionProgress& progress) {
    acknowledgement->acknowledgeDurableLifecycle(progress, sender);
  };
  options.beforeLeaseRelease = std::move(beforeLeaseRelease);
  options.clock = options_.clock;
  delegate_ = AppOnlyCaptureRuntimeHost::create(std::move(options));
  ++delegates_created_;
}

std::shared_ptr<CaptureEnvelopeSource> KdeWaylandAppOnlyCaptureRuntimeHost::openEventSource(
    const NormalizationPolicy& policy) {
  auto source = std::make_shared<KdeEnvelopeSource>();
  std::shared_ptr<Buffered> buffered = buffered_;
  std::shared_ptr<KdeWaylandEventAdapter> adapter = adapter_;
  if (!buffered || !adapter) {
    source->fail("KDE event stream is not available");
    return source;
  }
  std::weak_ptr<KdeEnvelopeSource> weak = source;
  // The writer listens to the source right after this returns; the replay
  // of buffered deliveries waits for it.
  Scheduler::current().post([weak, buffered, adapter, policy] {
    auto alive = weak.lock();
    if (!alive || alive->ended()) return;
    std::weak_ptr<Buffered> weakBuffered = buffered;
    alive->buffered = buffered->listen([weak, weakBuffered, adapter, policy](
                                           const StreamItem<KdeWaylandSourceEvent>& item) {
      auto open = weak.lock();
      if (!open || open->ended()) return;
      if (item.event) {
        try {
          CollectorEventEnvelope envelope = adapter->adapt(*item.event);
          open->add(CaptureEnvelopeSanitizer().sanitize(envelope, policy));
        } catch (const std::exception& error) {
          // A refused envelope (or one of another boot) fails the run, so
          // health says why. It can never be journaled: the next run must
          // not be offered it again, or every run would fail on it.
          if (auto stream = weakBuffered.lock(); stream && item.event->deliveryId) {
            stream->discard(*item.event->deliveryId);
          }
          open->fail(error.what());
        }
      } else if (item.error) {
        open->fail(captureErrorText(item.error));
      } else if (item.done) {
        open->close();
      }
    });
  });
  return source;
}

Task<void> KdeWaylandAppOnlyCaptureRuntimeHost::runDelegate(std::shared_ptr<AppOnlyCaptureRuntimeHost> delegate) {
  observeDelegate(delegate);
  Task<void> starting = delegate->start();
  co_await std::move(starting);
  Task<CaptureRuntimeHealthProbe> probing = delegate->healthProbe();
  CaptureRuntimeHealthProbe probe = co_await std::move(probing);
  if (options_.transport == KdeWaylandHelperTransport::appDbus && probe.state == State::healthy && app_source_) {
    std::shared_ptr<KdeWaylandHelperAppDbusEventSource> source = app_source_;
    bool settled = true;
    try {
      Task<void> settling = withTimeout(source->monitorSettled(), kKdeMonitorAttachWait);
      co_await std::move(settling);
    } catch (const TimeoutError&) {
      settled = false;
    }
    if (!settled) {
      co_await stopDelegate("eventStreamLost");
      const std::string text = "gdbus monitor did not attach within " + kdeDurationText(kKdeMonitorAttachWait);
      if (helper_status_) helper_status_->failure = text;
      setHealth(State::blocked, text);
      co_return;
    }
    if (delegate_ != delegate) co_return;
    Task<CaptureRuntimeHealthProbe> again = delegate->healthProbe();
    probe = co_await std::move(again);
  }
  if (probe.state == State::blocked && delegate_ == delegate) {
    const std::string reason = probe.failureReason.value_or("capture runtime blocked");
    cancelObservations();
    delegate_.reset();
    co_await forget(delegate);
    co_await releaseTransport();
    if (helper_status_) {
      helper_status_->failure = (options_.transport == KdeWaylandHelperTransport::subprocess
                                     ? "helper stopped because runtime blocked: "
                                     : "runtime blocked: ") +
                                reason;
    }
  }
  if (delegate_ == delegate && probe.state != State::blocked) backoff_.running(options_.clock->now());
  publish(withHelperStatus(probe));
}

// --- Observation, loss and restart.

void KdeWaylandAppOnlyCaptureRuntimeHost::cancelObservations() {
  delegate_health_.cancel();
  delegate_outcomes_.cancel();
}

void KdeWaylandAppOnlyCaptureRuntimeHost::observeDelegate(const std::shared_ptr<AppOnlyCaptureRuntimeHost>& delegate) {
  cancelObservations();
  std::weak_ptr<KdeWaylandAppOnlyCaptureRuntimeHost> weak = weak_from_this();
  std::weak_ptr<AppOnlyCaptureRuntimeHost> weakDelegate = delegate;
  delegate_health_ = delegate->healthChanges().listen([weak, weakDelegate](const CaptureRuntimeHealthProbe& probe) {
    auto host = weak.lock();
    auto from = weakDelegate.lock();
    if (!host || !from || host->delegate_ != from) return;
    host->publish(host->withHelperStatus(probe));
    if (host->remote() && probe.state == State::degraded && !host->stopping_) host->beginRestartAfterLoss(from);
  });
  delegate_outcomes_ = delegate->policyOutcomes().listen([weak, weakDelegate](const CapturePolicyApplicationOutcome& o) {
    auto host = weak.lock();
    auto from = weakDelegate.lock();
    if (host && from && host->delegate_ == from && !host->streams_closed_) host->policy_outcomes_.add(o);
  });
}

Task<void> KdeWaylandAppOnlyCaptureRuntimeHost::clearInactiveDelegate() {
  if (!delegate_ || delegate_->runLoopActive()) co_return;
  auto delegate = delegate_;
  Task<CaptureRuntimeHealthProbe> probing = delegate->healthProbe();
  const CaptureRuntimeHealthProbe probe = co_await std::move(probing);
  if (delegate_ != delegate) co_return;
  withHelperStatus(probe);
  if (remote() && !stopping_ && enabled() && probe.state == State::degraded) {
    beginRestartAfterLoss(delegate);
    co_return;
  }
  cancelObservations();
  delegate_.reset();
  co_await forget(delegate);
  co_await releaseTransport();
}

void KdeWaylandAppOnlyCaptureRuntimeHost::beginRestartAfterLoss(std::shared_ptr<AppOnlyCaptureRuntimeHost> lost) {
  if (restarting_ || stopping_ || disposed_ || !enabled()) return;
  restarting_ = true;
  detach(restartRemoteAfterLoss(shared_from_this(), std::move(lost)), [](std::exception_ptr) {});
}

Task<void> KdeWaylandAppOnlyCaptureRuntimeHost::restartRemoteAfterLoss(
    std::shared_ptr<KdeWaylandAppOnlyCaptureRuntimeHost> self, std::shared_ptr<AppOnlyCaptureRuntimeHost> lost) {
  try {
    std::shared_ptr<AppOnlyCaptureRuntimeHost> target = std::move(lost);
    while (!self->stopping_ && self->enabled() && !self->disposed_) {
      // A writer that ran and failed again backs off as a crashing helper
      // does; a peer that cannot be reached at all is tried every 2 s.
      const Duration delay = target ? self->backoff_.next(self->options_.clock->now())
                                    : std::chrono::duration_cast<Duration>(kKdeRestartDelay);
      Task<void> waiting = self->options_.delay(delay);
      co_await std::move(waiting);
      if (self->stopping_ || self->disposed_ || !self->enabled()) break;
      if (target ? self->delegate_ != target : self->delegate_ != nullptr) break;
      co_await self->stopDelegate("helperRestarted");
      Task<void> starting = self->start();
      co_await std::move(starting);
      if (!self->delegate_) {
        const bool retry = self->options_.transport == KdeWaylandHelperTransport::loopback &&
                           isRetryableLoopbackFailure(self->current_probe_.failureReason);
        if (!retry) break;
        target = nullptr;
        continue;
      }
      auto current = self->delegate_;
      Task<CaptureRuntimeHealthProbe> probing = current->healthProbe();
      const CaptureRuntimeHealthProbe probe = co_await std::move(probing);
      if (probe.state != State::degraded) break;
      target = current;
    }
  } catch (...) {
    self->restarting_ = false;
    throw;
  }
  self->restarting_ = false;
}

Task<void> KdeWaylandAppOnlyCaptureRuntimeHost::watchHelperExit(std::shared_ptr<KdeWaylandAppOnlyCaptureRuntimeHost> self,
                                                                std::shared_ptr<KdeWaylandHelper> helper) {
  std::weak_ptr<KdeWaylandAppOnlyCaptureRuntimeHost> weak = self;
  self.reset();
  Task<std::optional<int>> exiting = helper->exitCode();
  const std::optional<int> code = co_await std::move(exiting);
  auto host = weak.lock();
  if (!host || host->helper_ != helper) co_return;
  host->helper_exited_ = true;
  if (host->stopping_ || !code) co_return;
  const std::string exited = "helper process exited (" + helper->exitDiagnostic(*code) + ")";
  if (host->restarting_) {
    host->setHealth(State::degraded, exited);
    co_return;
  }
  const Duration delay = host->backoff_.next(host->options_.clock->now());
  host->setHealth(State::degraded, exited + "; next start in " + kdeDurationText(delay));
  host->restarting_ = true;
  Task<void> waiting = host->options_.delay(delay);
  co_await std::move(waiting);
  host->restarting_ = false;
  if (host->stopping_ || host->disposed_ || !host->enabled()) co_return;
  co_await host->stopDelegate("helperExited");
  Task<void> starting = host->start();
  co_await std::move(starting);
}

// --- Stop and dispose.

Task<void> KdeWaylandAppOnlyCaptureRuntimeHost::forget(std::shared_ptr<AppOnlyCaptureRuntimeHost> delegate) {
  if (!delegate) co_return;
  try {
    Task<void> disposing = delegate->dispose();
    co_await std::move(disposing);
  } catch (...) {
    // Already stopped; what is left goes with it.
  }
}

Task<void> KdeWaylandAppOnlyCaptureRuntimeHost::releaseTransport() {
  if (auto buffered = std::exchange(buffered_, nullptr)) buffered->dispose();
  // The helper first: its disposal reaps the child, which the grabber's own
  // disposal would only start.
  if (auto helper = std::exchange(helper_, nullptr)) {
    Task<void> disposing = helper->dispose();
    co_await std::move(disposing);
  }
  if (auto driver = std::exchange(screenshot_driver_, nullptr)) driver->dispose();
  loopback_events_.cancel();
  if (auto client = std::exchange(loopback_, nullptr)) client->close();
  app_source_.reset();
  app_client_.reset();
  if (remote()) remote_screenshot_capture_ = false;
}

Task<void> KdeWaylandAppOnlyCaptureRuntimeHost::stopDelegate(std::string reason) {
  cancelObservations();
  if (auto delegate = std::exchange(delegate_, nullptr)) {
    try {
      Task<void> stopping = delegate->stopWithReason(reason);
      co_await std::move(stopping);
    } catch (...) {
      // The writer records its own failure; the transport is released anyway.
    }
    co_await forget(delegate);
  }
  co_await releaseTransport();
}

Task<void> KdeWaylandAppOnlyCaptureRuntimeHost::stopWithReason(std::string reason) {
  auto self = shared_from_this();
  stopping_ = true;
  if (start_in_flight_) {
    try {
      Task<void> running = start_in_flight_->future();
      co_await std::move(running);
    } catch (...) {
      // The start's own failure is its caller's.
    }
  }
  co_await stopDelegate(reason);
  remote_screenshot_capture_ = false;
  setHealth(State::stopped);
}

Task<void> KdeWaylandAppOnlyCaptureRuntimeHost::stop() {
  Task<void> stopping = stopWithReason("userStopped");
  co_await std::move(stopping);
}

Task<void> KdeWaylandAppOnlyCaptureRuntimeHost::gracefulShutdown() {
  Task<void> stopping = stopWithReason("gracefulShutdown");
  co_await std::move(stopping);
}

Task<void> KdeWaylandAppOnlyCaptureRuntimeHost::dispose() {
  if (!disposal_) {
    disposal_.emplace();
    detach(runDispose(shared_from_this(), *disposal_), [](std::exception_ptr) {});
  }
  Task<void> done = disposal_->future();
  co_await std::move(done);
}

Task<void> KdeWaylandAppOnlyCaptureRuntimeHost::runDispose(std::shared_ptr<KdeWaylandAppOnlyCaptureRuntimeHost> self,
                                                           Completer<void> done) {
  self->disposed_ = true;
  try {
    Task<void> stopping = self->gracefulShutdown();
    co_await std::move(stopping);
  } catch (...) {
    // The streams close all the same.
  }
  self->cancelObservations();
  self->streams_closed_ = true;
  done.complete();
}

// --- Policy, probes, capabilities.

Task<CapturePolicyApplicationOutcome> KdeWaylandAppOnlyCaptureRuntimeHost::applyPolicy() {
  if (disposed_) throw StateError(kKdeHostDisposedMessage);
  auto delegate = delegate_;
  if (!delegate) co_return CapturePolicyApplicationOutcome{CapturePolicyApplicationState::rejected,
                                                           "runtime is not running"};
  if (helper_) detach(notifyHelperPolicyReload(shared_from_this(), helper_), [](std::exception_ptr) {});
  Task<CapturePolicyApplicationOutcome> applying = delegate->applyPolicy();
  co_return co_await std::move(applying);
}

Task<void> KdeWaylandAppOnlyCaptureRuntimeHost::notifyHelperPolicyReload(
    std::shared_ptr<KdeWaylandAppOnlyCaptureRuntimeHost> self, std::shared_ptr<KdeWaylandHelper> helper) {
  std::optional<std::string> failure;
  try {
    Task<CaptureAgentControlAck> telling = helper->control(CaptureAgentControlCommand::policyReload);
    co_await std::move(telling);
  } catch (...) {
    failure = captureErrorText(std::current_exception());
  }
  if (!failure || self->helper_ != helper) co_return;
  const std::string text = "helper policy reload failed: " + *failure;
  self->recordHelperStatus(kKdeHelperExecutable, helper->protocolVersion(), helper->hello(), text);
  self->setHealth(State::degraded, text);
}

Task<CaptureRuntimeHealthProbe> KdeWaylandAppOnlyCaptureRuntimeHost::healthProbe() {
  auto self = shared_from_this();
  co_await clearInactiveDelegate();
  auto delegate = delegate_;
  if (!delegate) co_return current_probe_;
  Task<CaptureRuntimeHealthProbe> probing = delegate->healthProbe();
  const CaptureRuntimeHealthProbe probe = co_await std::move(probing);
  if (options_.transport == KdeWaylandHelperTransport::loopback && loopback_ && probe.state == State::healthy) {
    std::shared_ptr<LinuxHostIntegrationLoopbackClient> client = loopback_;
    Task<CaptureAgentControlAck> asking = client->healthProbe();
    const CaptureAgentControlAck ack = co_await std::move(asking);
    if (!ack.accepted || ack.health != State::healthy) {
      CaptureRuntimeHealthProbe degraded = probe;
      degraded.state = State::degraded;
      degraded.failureReason = ack.message.value_or("host integration loopback health probe failed");
      degraded.liveActivity.reset();
      degraded = withHelperStatus(degraded);
      beginRestartAfterLoss(delegate);
      co_return degraded;
    }
  }
  CaptureRuntimeHealthProbe current = withHelperStatus(probe);
  publish(current);
  co_return current;
}

KdeWaylandHostIntegrationState KdeWaylandAppOnlyCaptureRuntimeHost::integrationState() const {
  using Integration = KdeWaylandHostIntegrationState;
  if (current_probe_.state == State::healthy) return Integration::healthy;
  if (!remote()) return Integration::installable;
  if (current_probe_.state == State::degraded) return Integration::degraded;
  std::string text = helper_status_ && helper_status_->failure ? *helper_status_->failure
                                                               : current_probe_.failureReason.value_or("");
  for (char& c : text) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  if (text.find("protocol") != std::string::npos && text.find("incompatible") != std::string::npos) {
    return Integration::incompatible;
  }
  for (std::string_view mark :
       {"serviceunknown", "name has no owner", "interface unavailable", "loopback token must be a regular file"}) {
    if (text.find(mark) != std::string::npos) return Integration::missing;
  }
  return text.empty() ? Integration::installable : Integration::activationFailed;
}

CaptureCapabilities KdeWaylandAppOnlyCaptureRuntimeHost::currentCapabilities() const {
  CaptureCapabilities capabilities;
  if (helper_status_ && helper_status_->hello) {
    capabilities = helper_status_->hello->capabilities;
  } else if (helper_) {
    capabilities = KdeWaylandScreenshotGrabber(helper_).capabilities();
  } else {
    capabilities = KdeWaylandScreenshotGrabber(std::make_shared<KdeWaylandHelper>(kKdeHelperExecutable)).capabilities();
  }
  if (!remote() || remote_screenshot_capture_) return capabilities;
  return withoutScreenshotCapture(capabilities);
}

}  // namespace qv::tracking
