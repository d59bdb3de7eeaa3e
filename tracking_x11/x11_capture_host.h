// The capture host of an X11 desktop session. Before anything is captured it
// proves that automated tracking is enabled, that the session is a local,
// active, graphical X11 session of this user, and that the server offers
// something worth capturing; then it runs the in-app capture writer over a
// driver built from the X11 sources, one source bundle per capture session.
// The writer's health and policy outcomes are republished on the host's own
// streams, so callers see one host across writer restarts. Runs on the
// event loop; create it with create().
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "base/async/completer.h"
#include "base/async/stream.h"
#include "base/async/subscription.h"
#include "tracking_contracts/capture_policy_snapshot.h"
#include "tracking_runtime/app_only_capture_runtime_host.h"
#include "tracking_runtime/foreground_reobservation.h"
#include "tracking_runtime/observable_capture_runtime_host.h"
#include "tracking_x11/x11_capability_probe.h"

namespace qv::tracking {

inline constexpr char kX11CaptureOwnerId[] = "quillvane-autotracking-x11-app-only";
inline constexpr char kX11SourceLostReason[] = "sourceLost";
inline constexpr char kX11HostDisposedMessage[] = "X11 runtime host is disposed";

class X11PrepareForSleepSignalSource;
class X11SourceBundle;

class X11AppOnlyCaptureRuntimeHost final : public ObservableCaptureRuntimeHost,
                                           public std::enable_shared_from_this<X11AppOnlyCaptureRuntimeHost> {
 public:
  using PolicySnapshotBuilder = std::function<CaptureAgentPolicySnapshot(Instant generatedAt, Instant expiresAt)>;

  // `reobserveEvery`: how often the window that stays in front is observed
  // again while the person is there.
  static std::shared_ptr<X11AppOnlyCaptureRuntimeHost> create(
      std::function<bool()> isExplicitlyEnabled, PolicySnapshotBuilder buildPolicySnapshot,
      std::filesystem::path policySnapshotFile, std::filesystem::path storageDirectory,
      Duration reobserveEvery = ForegroundReobservation::kDefaultInterval);
  ~X11AppOnlyCaptureRuntimeHost() override;

  Task<void> start() override;
  Task<void> stop() override;
  Task<CapturePolicyApplicationOutcome> applyPolicy() override;
  Task<void> gracefulShutdown() override;
  Task<void> dispose() override;
  Task<CaptureRuntimeHealthProbe> healthProbe() override;
  EventStream<CaptureRuntimeHealthProbe>& healthChanges() override { return health_changes_; }
  EventStream<CapturePolicyApplicationOutcome>& policyOutcomes() override { return policy_outcomes_; }
  CaptureCapabilities currentCapabilities() const override;
  std::optional<CaptureRuntimeHelperStatus> helperStatus() const override { return std::nullopt; }

  // The source bundles feeding the writer now.
  std::size_t liveBundleCount() const { return live_bundles_.size(); }

 private:
  X11AppOnlyCaptureRuntimeHost(std::function<bool()> isExplicitlyEnabled, PolicySnapshotBuilder buildPolicySnapshot,
                               std::filesystem::path policySnapshotFile, std::filesystem::path storageDirectory,
                               Duration reobserveEvery);

  static Task<void> runDispose(std::shared_ptr<X11AppOnlyCaptureRuntimeHost> self, Completer<void> done);
  Task<void> startOnce();
  Task<void> waitForStartInFlight();
  Task<void> clearInactiveDelegate();
  Task<void> disposeDelegate();
  void disposeLiveBundles();
  std::shared_ptr<CaptureEnvelopeSource> openBundle(const NormalizationPolicy& policy);
  void publish(CaptureRuntimeHealthProbe probe);
  void publishBlocked(std::string reason);
  CaptureRuntimeHealthProbe stoppedProbe() const;

  std::function<bool()> is_explicitly_enabled_;
  PolicySnapshotBuilder build_policy_snapshot_;
  std::filesystem::path policy_snapshot_file_;
  std::filesystem::path storage_directory_;
  Duration reobserve_every_;

  EventStream<CaptureRuntimeHealthProbe> health_changes_;
  EventStream<CapturePolicyApplicationOutcome> policy_outcomes_;
  bool streams_closed_ = false;
  CaptureRuntimeHealthProbe last_health_;
  std::set<std::shared_ptr<X11SourceBundle>> live_bundles_;
  std::shared_ptr<AppOnlyCaptureRuntimeHost> delegate_;
  Subscription delegate_health_;
  Subscription delegate_outcomes_;
  std::optional<X11CapabilityReport> report_;
  std::shared_ptr<X11PrepareForSleepSignalSource> pending_sleep_source_;
  std::optional<Completer<void>> start_in_flight_;
  std::optional<Completer<void>> disposal_;
  bool disposed_ = false;
  bool stop_requested_ = false;
};

}  // namespace qv::tracking
