// The capture host of a GNOME session on Wayland. The application cannot
// see windows there; the host-integration service watches GNOME Shell and
// reports over its authenticated loopback connection. For every start the
// host opens a connection, checks the service's hello, derives the
// capabilities and the integration state the settings screens show, and
// runs the in-app capture writer over the GNOME capture driver (and, when
// the service offers them, its screenshots). When the service's event stream
// is lost while capture is enabled, the host starts again after 2 s, and
// keeps trying every 2 s while the service stays away.
//
// Construct with GnomeAppOnlyCaptureRuntimeHost::create(isExplicitlyEnabled,
// buildPolicySnapshot, policySnapshotFile, storageDirectory); the options
// are for tests and tools. Runs on the event loop.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/async/clock.h"
#include "base/async/completer.h"
#include "base/async/stream.h"
#include "base/async/subscription.h"
#include "tracking_contracts/capture_policy_snapshot.h"
#include "tracking_gnome_wayland/gnome_capture_driver.h"
#include "tracking_gnome_wayland/gnome_connection.h"
#include "tracking_runtime/app_only_capture_runtime_host.h"
#include "tracking_runtime/foreground_reobservation.h"
#include "tracking_runtime/observable_capture_runtime_host.h"

namespace qv::tracking {

inline constexpr char kGnomeCaptureOwnerId[] = "quillvane-autotracking-gnome-app-only";
inline constexpr char kGnomeHostDisposedMessage[] = "GNOME app-only capture runtime host is disposed";
inline constexpr char kGnomeEndpointLabel[] = "gnome-host-integration";
inline constexpr std::chrono::seconds kGnomeRestartDelay{2};

// Read by name by the engine; declaration order carries no meaning.
enum class GnomeHostIntegrationState { installable, missing, activationFailed, incompatible, degraded, healthy };
template <>
struct EnumNames<GnomeHostIntegrationState> {
  static constexpr std::string_view typeName = "GnomeHostIntegrationState";
  static constexpr std::array<std::string_view, 6> names = {"installable",  "missing",  "activationFailed",
                                                            "incompatible", "degraded", "healthy"};
};

// Before a hello is accepted, and after every connection failure.
CaptureCapabilities gnomePrototypeCapabilities();
// What the host offers for the capabilities a hello advertises.
CaptureCapabilities gnomeRuntimeCapabilities(const CaptureCapabilities& advertised);
// What the writer records of the collector: "gnome.shell" on Wayland, the
// runtime capabilities, and a degraded health unless the integration is
// healthy.
CollectorMetadata gnomeCollectorMetadata(const CaptureCapabilities& runtime, bool integrationHealthy);

struct GnomeCaptureHostOptions {
  // The loopback client's settings (port, token file); the defaults serve.
  LinuxHostIntegrationLoopbackClient::Options client{};
  // Waits between a lost event stream and the next start. Default: a timer.
  std::function<Task<void>(Duration)> delay{};
  const Clock* clock = &SystemClock::instance();
  // How often the window that stays in front is observed again.
  Duration reobserveEvery = ForegroundReobservation::kDefaultInterval;
};

class GnomeAppOnlyCaptureRuntimeHost final
    : public ObservableCaptureRuntimeHost,
      public std::enable_shared_from_this<GnomeAppOnlyCaptureRuntimeHost> {
 public:
  using PolicySnapshotBuilder = std::function<CaptureAgentPolicySnapshot(Instant generatedAt, Instant expiresAt)>;

  static std::shared_ptr<GnomeAppOnlyCaptureRuntimeHost> create(std::function<bool()> isExplicitlyEnabled,
                                                                PolicySnapshotBuilder buildPolicySnapshot,
                                                                std::filesystem::path policySnapshotFile,
                                                                std::filesystem::path storageDirectory,
                                                                GnomeCaptureHostOptions options = {});
  ~GnomeAppOnlyCaptureRuntimeHost() override;

  // StateError kGnomeHostDisposedMessage after dispose.
  Task<void> start() override;
  Task<void> stop() override;
  // Without a running writer: rejected, "GNOME runtime is not running".
  Task<CapturePolicyApplicationOutcome> applyPolicy() override;
  Task<void> gracefulShutdown() override;
  // Once; later calls wait for the first.
  Task<void> dispose() override;
  Task<CaptureRuntimeHealthProbe> healthProbe() override;
  EventStream<CaptureRuntimeHealthProbe>& healthChanges() override { return health_changes_; }
  EventStream<CapturePolicyApplicationOutcome>& policyOutcomes() override { return policy_outcomes_; }
  CaptureCapabilities currentCapabilities() const override { return capabilities_; }
  std::optional<CaptureRuntimeHelperStatus> helperStatus() const override { return helper_status_; }
  GnomeHostIntegrationState integrationState() const { return integration_state_; }

  bool hasConnection() const { return connection_ != nullptr; }

 private:
  GnomeAppOnlyCaptureRuntimeHost(std::function<bool()> isExplicitlyEnabled, PolicySnapshotBuilder buildPolicySnapshot,
                                 std::filesystem::path policySnapshotFile, std::filesystem::path storageDirectory,
                                 GnomeCaptureHostOptions options);

  static Task<void> runDispose(std::shared_ptr<GnomeAppOnlyCaptureRuntimeHost> self, Completer<void> done);
  static Task<void> restartAfterLoss(std::shared_ptr<GnomeAppOnlyCaptureRuntimeHost> self,
                                     std::shared_ptr<AppOnlyCaptureRuntimeHost> lost);
  void beginRestart(std::shared_ptr<AppOnlyCaptureRuntimeHost> lost);
  Task<void> startOnce();
  Task<void> connectAndStart();
  Task<void> waitForStartInFlight();
  Task<void> clearInactiveDelegate();
  Task<std::optional<std::string>> stopWithReason(std::string reason);
  Task<std::optional<std::string>> stopDelegate(std::string reason);
  Task<std::optional<std::string>> disposeConnection();
  Task<void> forgetDelegate(std::shared_ptr<AppOnlyCaptureRuntimeHost> delegate);
  void watchDelegate();
  void cancelDelegateSubscriptions();
  void recordConnectionFailure(GnomeHostIntegrationFailureKind kind, const std::string& message);
  std::shared_ptr<CaptureEnvelopeSource> openEventSource(const NormalizationPolicy& policy);
  void markSourceLost(const std::shared_ptr<GnomeLoopbackHostIntegrationConnection>& connection);
  bool enabled() const;
  void setHealth(CaptureAgentHealthState state, std::optional<std::string> reason = std::nullopt);
  void publish(const CaptureRuntimeHealthProbe& probe);
  CaptureRuntimeHealthProbe withIntegration(CaptureRuntimeHealthProbe probe);

  std::function<bool()> is_explicitly_enabled_;
  PolicySnapshotBuilder build_policy_snapshot_;
  std::filesystem::path policy_snapshot_file_;
  std::filesystem::path storage_directory_;
  GnomeCaptureHostOptions options_;

  EventStream<CaptureRuntimeHealthProbe> health_changes_;
  EventStream<CapturePolicyApplicationOutcome> policy_outcomes_;
  bool streams_closed_ = false;
  CaptureRuntimeHealthProbe last_health_;
  GnomeHostIntegrationState integration_state_ = GnomeHostIntegrationState::installable;
  std::optional<CaptureRuntimeHelperStatus> helper_status_;
  CaptureCapabilities capabilities_;
  std::shared_ptr<AppOnlyCaptureRuntimeHost> delegate_;
  Subscription delegate_health_;
  Subscription delegate_outcomes_;
  std::shared_ptr<GnomeLoopbackHostIntegrationConnection> connection_;
  std::shared_ptr<GnomeEventAdapter> adapter_;
  std::optional<Completer<void>> start_in_flight_;
  std::optional<Completer<std::optional<std::string>>> connection_disposal_;
  std::optional<Completer<void>> disposal_;
  bool disposed_ = false;
  bool stop_requested_ = false;
  bool restart_in_flight_ = false;
  bool source_lost_ = false;
  bool restart_armed_ = false;
};

}  // namespace qv::tracking
