// The capture host of a KDE Plasma session on Wayland. The KWin observer is
// reached over one transport fixed for the host's life: the helper
// executable as a child, the host-integration service over loopback, or the
// helper application on the session bus. Per start the host reaches the
// peer, checks its hello (protocol 4), and runs the in-app capture writer
// over its KWin events (buffered, so unacknowledged lifecycle deliveries are
// offered again) and, where the peer offers them, its screenshots; a
// lifecycle delivery is acknowledged once journaled, and an event the writer
// refuses fails the run. A lost peer is started again after 2 s, further
// apart while it keeps failing. The screenshot driver is shared by every
// session of the writer, which never disposes it: the host alone does, when
// it stops.
//
// Construct with create(isExplicitlyEnabled, buildPolicySnapshot,
// policySnapshotFile, storageDirectory, options). Runs on the event loop.
#pragma once

#include <array>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/async/clock.h"
#include "base/async/completer.h"
#include "base/async/stream.h"
#include "base/async/subscription.h"
#include "tracking_contracts/capture_policy_snapshot.h"
#include "tracking_contracts/enum_names.h"
#include "tracking_kde_wayland/buffered_event_stream.h"
#include "tracking_kde_wayland/durable_lifecycle_acknowledgement.h"
#include "tracking_kde_wayland/kde_wayland_event_adapter.h"
#include "tracking_kde_wayland/kde_wayland_helper.h"
#include "tracking_kde_wayland/kde_wayland_helper_app_dbus_client.h"
#include "tracking_kde_wayland/kde_wayland_helper_app_dbus_event_source.h"
#include "tracking_kde_wayland/kde_wayland_helper_transport.h"
#include "tracking_kde_wayland/restart_backoff.h"
#include "tracking_linux_host_integration/linux_host_integration_loopback_client.h"
#include "tracking_runtime/app_only_capture_runtime_host.h"
#include "tracking_runtime/observable_capture_runtime_host.h"

namespace qv::tracking {

inline constexpr char kKdeCaptureOwnerId[] = "quillvane-autotracking-kde-app-only";
inline constexpr char kKdeHostDisposedMessage[] = "KDE app-only capture runtime host is disposed";
inline constexpr char kKdeHelperExecutable[] = "quillvane_kde_helper";
inline constexpr char kKdeFallbackBootId[] = "kde-app-only";
inline constexpr std::chrono::seconds kKdeRestartDelay{2};
inline constexpr std::chrono::seconds kKdeHelloWait{2};
inline constexpr std::chrono::milliseconds kKdeHelloPoll{25};
inline constexpr std::chrono::seconds kKdeMonitorAttachWait{10};

// Read by name by the engine; declaration order carries no meaning.
enum class KdeWaylandHostIntegrationState { healthy, degraded, installable, missing, incompatible, activationFailed };
template <>
struct EnumNames<KdeWaylandHostIntegrationState> {
  static constexpr std::string_view typeName = "KdeWaylandHostIntegrationState";
  static constexpr std::array<std::string_view, 6> names = {"healthy",  "degraded",     "installable",
                                                            "missing",  "incompatible", "activationFailed"};
};

// What the writer records of the collector "kde.kwin".
CollectorMetadata kdeCollectorMetadata(ScreenshotAvailability availability, bool screenshots, bool idle, bool lock);

// A duration as h:mm:ss.ffffff ("0:00:10.000000").
std::string kdeDurationText(Duration duration);

struct KdeCaptureHostOptions {
  KdeWaylandHelperTransport transport = KdeWaylandHelperTransport::subprocess;
  // subprocess: how the helper is started (default: by name on PATH).
  KdeWaylandHelper::StartProcess startHelper = KdeWaylandHelper::startByName;
  // loopback: the client's settings; the defaults serve.
  LinuxHostIntegrationLoopbackClient::Options loopback{};
  // appDbus: the client's settings (its bus name from the deployment).
  KdeWaylandHelperAppDbusClientOptions appDbus{};
  // appDbus: the event source over a client. Default: gdbus monitor.
  std::function<std::shared_ptr<KdeWaylandHelperAppDbusEventSource>(std::shared_ptr<KdeWaylandHelperAppDbusClient>)>
      appDbusEventSource{};
  // Waits of the restart delay and the hello poll. Default: a timer.
  std::function<Task<void>(Duration)> delay{};
  const Clock* clock = &SystemClock::instance();
};

class KdeWaylandAppOnlyCaptureRuntimeHost final
    : public ObservableCaptureRuntimeHost,
      public std::enable_shared_from_this<KdeWaylandAppOnlyCaptureRuntimeHost> {
 public:
  using PolicySnapshotBuilder = std::function<CaptureAgentPolicySnapshot(Instant generatedAt, Instant expiresAt)>;

  static std::shared_ptr<KdeWaylandAppOnlyCaptureRuntimeHost> create(std::function<bool()> isExplicitlyEnabled,
                                                                     PolicySnapshotBuilder buildPolicySnapshot,
                                                                     std::filesystem::path policySnapshotFile,
                                                                     std::filesystem::path storageDirectory,
                                                                     KdeCaptureHostOptions options = {});
  ~KdeWaylandAppOnlyCaptureRuntimeHost() override;

  // StateError kKdeHostDisposedMessage once dispose has begun.
  Task<void> start() override;
  Task<void> stop() override;
  // Without a writer: rejected "runtime is not running", published nowhere.
  Task<CapturePolicyApplicationOutcome> applyPolicy() override;
  Task<void> gracefulShutdown() override;
  // Once; later calls wait for the first.
  Task<void> dispose() override;
  Task<CaptureRuntimeHealthProbe> healthProbe() override;
  EventStream<CaptureRuntimeHealthProbe>& healthChanges() override { return health_changes_; }
  EventStream<CapturePolicyApplicationOutcome>& policyOutcomes() override { return policy_outcomes_; }
  CaptureCapabilities currentCapabilities() const override;
  std::optional<CaptureRuntimeHelperStatus> helperStatus() const override { return helper_status_; }
  KdeWaylandHostIntegrationState integrationState() const;

  KdeWaylandHelperTransport transport() const { return options_.transport; }
  bool hasDelegate() const { return delegate_ != nullptr; }
  // How many writers this host has created.
  int delegatesCreated() const { return delegates_created_; }
  // The running helper's process id (subprocess).
  std::optional<int> helperPid() const { return helper_ ? helper_->pid() : std::nullopt; }

 private:
  KdeWaylandAppOnlyCaptureRuntimeHost(std::function<bool()> isExplicitlyEnabled,
                                      PolicySnapshotBuilder buildPolicySnapshot,
                                      std::filesystem::path policySnapshotFile,
                                      std::filesystem::path storageDirectory, KdeCaptureHostOptions options);

  using Sender = DurableLifecycleAcknowledgement::Sender;
  using Buffered = BufferedEventStream<KdeWaylandSourceEvent>;

  bool remote() const { return options_.transport != KdeWaylandHelperTransport::subprocess; }
  bool enabled() const;
  Task<void> runStartPath();
  Task<void> startHelperAndDelegate();
  Task<void> startLoopbackDelegate();
  Task<void> startAppDbusDelegate();
  Task<void> waitForHello(std::shared_ptr<KdeWaylandHelper> helper);
  void createDelegate(CollectorMetadata metadata, std::shared_ptr<ActiveWindowScreenshotDriver> driver,
                      std::function<std::string()> sourceEndedReason, std::function<Task<void>()> beforeLeaseRelease,
                      Sender sender);
  Task<void> runDelegate(std::shared_ptr<AppOnlyCaptureRuntimeHost> delegate);
  std::shared_ptr<CaptureEnvelopeSource> openEventSource(const NormalizationPolicy& policy);
  void observeDelegate(const std::shared_ptr<AppOnlyCaptureRuntimeHost>& delegate);
  void cancelObservations();
  Task<void> clearInactiveDelegate();
  void beginRestartAfterLoss(std::shared_ptr<AppOnlyCaptureRuntimeHost> lost);
  static Task<void> restartRemoteAfterLoss(std::shared_ptr<KdeWaylandAppOnlyCaptureRuntimeHost> self,
                                           std::shared_ptr<AppOnlyCaptureRuntimeHost> lost);
  static Task<void> watchHelperExit(std::shared_ptr<KdeWaylandAppOnlyCaptureRuntimeHost> self,
                                    std::shared_ptr<KdeWaylandHelper> helper);
  static Task<void> notifyHelperPolicyReload(std::shared_ptr<KdeWaylandAppOnlyCaptureRuntimeHost> self,
                                             std::shared_ptr<KdeWaylandHelper> helper);
  static Task<void> runDispose(std::shared_ptr<KdeWaylandAppOnlyCaptureRuntimeHost> self, Completer<void> done);
  Task<void> stopWithReason(std::string reason);
  Task<void> stopDelegate(std::string reason);
  Task<void> releaseTransport();
  static Task<void> forget(std::shared_ptr<AppOnlyCaptureRuntimeHost> delegate);
  void setHealth(CaptureAgentHealthState state, std::optional<std::string> reason = std::nullopt);
  CaptureRuntimeHealthProbe withHelperStatus(CaptureRuntimeHealthProbe probe);
  void publish(const CaptureRuntimeHealthProbe& probe);
  void recordHelperStatus(std::string endpoint, std::optional<std::int64_t> version,
                          std::optional<CaptureAgentHello> hello, std::optional<std::string> failure);

  std::function<bool()> is_explicitly_enabled_;
  PolicySnapshotBuilder build_policy_snapshot_;
  std::filesystem::path policy_snapshot_file_;
  std::filesystem::path storage_directory_;
  KdeCaptureHostOptions options_;

  EventStream<CaptureRuntimeHealthProbe> health_changes_;
  EventStream<CapturePolicyApplicationOutcome> policy_outcomes_;
  bool streams_closed_ = false;
  CaptureRuntimeHealthProbe current_probe_;
  std::optional<CaptureRuntimeHelperStatus> helper_status_;

  std::shared_ptr<AppOnlyCaptureRuntimeHost> delegate_;
  std::shared_ptr<KdeWaylandHelper> helper_;
  std::shared_ptr<LinuxHostIntegrationLoopbackClient> loopback_;
  LoopbackStreamSubscription loopback_events_;
  std::shared_ptr<KdeWaylandHelperAppDbusClient> app_client_;
  std::shared_ptr<KdeWaylandHelperAppDbusEventSource> app_source_;
  std::shared_ptr<Buffered> buffered_;
  std::shared_ptr<KdeWaylandEventAdapter> adapter_;
  std::shared_ptr<ActiveWindowScreenshotDriver> screenshot_driver_;
  bool remote_screenshot_capture_ = false;
  bool helper_exited_ = false;
  // The waits after a helper exit or a writer that failed again.
  RestartBackoff backoff_;
  int delegates_created_ = 0;

  Subscription delegate_health_;
  Subscription delegate_outcomes_;
  std::optional<Completer<void>> start_in_flight_;
  std::uint64_t start_generation_ = 0;
  std::optional<Completer<void>> disposal_;
  bool disposed_ = false;
  bool stopping_ = false;
  bool restarting_ = false;
};

}  // namespace qv::tracking
