// The staged start: window manager first (close prevented), the credential
// phase (keyring readiness and the access probe in one 30 s budget), then the
// container set-up, all raced against a close request; a waiting screen after
// 400 ms, a failure screen with "Try again" only for failures before the
// set-up began, and on success the application window and root. Plain C++ on
// the ambient scheduler; the window and screens come in as StartupScreens.
#pragma once

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/async/single_flight.h"
#include "base/async/task.h"
#include "base/env/environment.h"
#include "base/time/instant.h"
#include "quillvane/services/profile/secure_storage.h"
#include "quillvane/shutdown/application_shutdown.h"
#include "quillvane/startup/startup_diagnostics.h"
#include "quillvane/startup/startup_failure.h"
#include "quillvane/utils/log_level.h"

namespace qv {

inline constexpr Duration kWaitingScreenDelay = std::chrono::milliseconds(400);
inline constexpr Duration kCredentialBudget = std::chrono::seconds(30);
inline constexpr char kCredentialBudgetExceeded[] = "Credential-storage readiness did not finish in time.";

// The first argument that begins with "--log-level=" decides, even when its name is unknown.
std::optional<LogLevel> parseLogLevel(const std::vector<std::string>& arguments);
// "trace", "debug", "info", "warning" or "warn", "error", in any case; else none.
std::optional<LogLevel> parseLogLevelName(std::string_view name);

// Reads the profile registry key of the device store and drops the value: only
// whether the store answers matters, so an answer that cannot be read (a
// damaged item) passes. Calls during a read share it.
class CredentialStorageProbe {
 public:
  static constexpr char kProbeKey[] = "quillvane_local_profile_registry_v1";

  explicit CredentialStorageProbe(std::shared_ptr<SecureStorage> deviceStorage);
  Task<void> probe();

 private:
  static Task<bool> readProbeKey(std::shared_ptr<SecureStorage> storage);

  std::shared_ptr<SecureStorage> storage_;
  SingleFlight<int, bool> flight_;
};

// What the credential phase runs: the keyring readiness check (given its
// time-out) and the probe.
struct CredentialPhase {
  std::function<Task<void>(Duration timeout)> checkReadiness;
  std::function<Task<void>()> probeCredentialStorage;
};

struct StartupCallbacks {
  // Hears every error before it is classified (the diagnostics' failure line).
  std::function<void(std::exception_ptr)> onError;
  std::function<void()> onContainerSetupStarted;
  std::function<void(StartupStage)> onStage;
  std::function<bool()> isCloseRequested;
  // Optional: the failure screen's line on what failed, for an error.
  std::function<std::optional<std::string>(std::exception_ptr)> describeFailure;
};

// A failed start: its outcome and, when the error tells, one plain line for
// the failure screen on which file, folder or keyring item failed and how.
struct StartupFailureReport {
  StartupFailure failure;
  std::optional<std::string> detail;
};

// One pass of the pipeline; none means success. Never throws.
Task<std::optional<StartupFailureReport>> initializeForStartup(std::function<Task<void>()> setup,
                                                               CredentialPhase credentials, StartupCallbacks callbacks,
                                                               const Environment& environment);

// What start-up asks of the window and the screens, in the order it asks.
class StartupScreens {
 public:
  virtual ~StartupScreens() = default;

  // Window manager ready, the close listener registered, prevent-close on.
  virtual Task<void> initWindowManager() = 0;
  virtual void mountWaitingScreen() = 0;
  // `attempt` keys the screen; an empty `retry` offers no "Try again";
  // `detail`, when there is one, goes beneath the screen's own texts.
  virtual void mountFailureScreen(StartupFailure failure, int attempt, std::function<void()> retry,
                                  std::optional<std::string> detail) = 0;
  // 460 x 720, centred, shown and focused.
  virtual Task<void> showFailureWindow() = 0;
  // The session's tray, update feed, locale and the start log line.
  virtual Task<void> prepareApplication(std::optional<LogLevel> level) = 0;
  // Frameless 396 x 720 (also the minimum), centred, shown and focused.
  virtual Task<void> showApplicationWindow() = 0;
  // Not awaited by start-up.
  virtual Task<void> startTray() = 0;
  virtual void mountApplication() = 0;
};

// One start attempt: the pipeline bound to the log level; `onSetupStarted`
// and `isCloseRequested` as in StartupCallbacks.
using StartupAttempt = std::function<Task<std::optional<StartupFailureReport>>(
    std::optional<LogLevel> level, std::function<void()> onSetupStarted, std::function<bool()> isCloseRequested)>;

class StartupPipeline {
 public:
  // All must outlive the pipeline's run.
  StartupPipeline(std::vector<std::string> arguments, ApplicationShutdown& shutdown, StartupDiagnostics& diagnostics,
                  StartupScreens& screens, StartupAttempt attempt);

  // The whole start; start-up counts as settled when it ends in any way
  // (an error is passed on after that).
  Task<void> main();
  // Start-up without the settled signal.
  Task<void> startApplication();

  std::optional<LogLevel> logLevel() const { return level_; }

 private:
  struct AttemptOutcome {
    std::optional<StartupFailureReport> failure;
    bool setupStarted = false;
  };

  Task<AttemptOutcome> runAttempt();
  Task<void> succeed();

  std::vector<std::string> arguments_;
  ApplicationShutdown& shutdown_;
  StartupDiagnostics& diagnostics_;
  StartupScreens& screens_;
  StartupAttempt attempt_;
  std::optional<LogLevel> level_;
};

}  // namespace qv
