#include "quillvane/startup/startup_pipeline.h"

#include <cctype>
#include <utility>

#include "base/async/combinators.h"
#include "base/async/completer.h"
#include "base/async/detach.h"
#include "base/async/errors.h"
#include "base/async/scheduler.h"
#include "quillvane/utils/unhandled_error.h"
#include "quillvane/platform/platform_exception.h"
#include "quillvane/startup/startup_failure_detail.h"

namespace qv {

namespace {

constexpr std::string_view kLogLevelPrefix = "--log-level=";

void reportError(const StartupCallbacks& callbacks, const std::exception_ptr& error) {
  if (!callbacks.onError) return;
  try {
    callbacks.onError(error);
  } catch (...) {
    // Classification goes on whatever the reporter did.
  }
}

bool closeRequested(const StartupCallbacks& callbacks) {
  return callbacks.isCloseRequested && callbacks.isCloseRequested();
}

void enterStage(const StartupCallbacks& callbacks, StartupStage stage) {
  if (callbacks.onStage) callbacks.onStage(stage);
}

std::optional<std::string> describe(const StartupCallbacks& callbacks, const std::exception_ptr& error) {
  if (!callbacks.describeFailure) return std::nullopt;
  try {
    return callbacks.describeFailure(error);
  } catch (...) {
    // The screen keeps its own texts without a detail line.
    return std::nullopt;
  }
}

Task<void> deliverOutcome(Task<std::optional<StartupFailureReport>> pipeline,
                          Completer<std::optional<StartupFailureReport>> outcome) {
  try {
    outcome.complete(co_await std::move(pipeline));
  } catch (...) {
    outcome.fail(std::current_exception());
  }
}

Task<std::optional<StartupFailureReport>> abandonedOnClose(Task<void> closeRequest) {
  co_await std::move(closeRequest);
  co_return StartupFailureReport{StartupFailure::abandoned, std::nullopt};
}

Task<bool> retryChosen(Task<void> retry) {
  co_await std::move(retry);
  co_return true;
}

Task<bool> stopChosen(Task<void> closeRequest) {
  co_await std::move(closeRequest);
  co_return false;
}

Task<void> credentialPhase(const CredentialPhase& credentials, const StartupCallbacks& callbacks, bool& abandoned) {
  const Instant started = Scheduler::current().now();
  enterStage(callbacks, StartupStage::credentialPreflight);
  co_await withTimeout(credentials.checkReadiness(kCredentialBudget), kCredentialBudget);
  const Duration remaining = kCredentialBudget - (Scheduler::current().now() - started);
  if (remaining <= Duration::zero()) throw TimeoutError(kCredentialBudgetExceeded);
  if (closeRequested(callbacks)) {
    abandoned = true;
    co_return;
  }
  enterStage(callbacks, StartupStage::credentialAccess);
  co_await withTimeout(credentials.probeCredentialStorage(), remaining);
}

}  // namespace

std::optional<LogLevel> parseLogLevelName(std::string_view name) {
  std::string lower;
  for (char c : name) lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  if (lower == "trace") return LogLevel::trace;
  if (lower == "debug") return LogLevel::debug;
  if (lower == "info") return LogLevel::info;
  if (lower == "warning" || lower == "warn") return LogLevel::warning;
  if (lower == "error") return LogLevel::error;
  return std::nullopt;
}

std::optional<LogLevel> parseLogLevel(const std::vector<std::string>& arguments) {
  for (const std::string& argument : arguments) {
    if (!argument.starts_with(kLogLevelPrefix)) continue;
    // The piece between the first and any second "=".
    std::string_view value = std::string_view(argument).substr(kLogLevelPrefix.size());
    value = value.substr(0, value.find('='));
    return parseLogLevelName(value);
  }
  return std::nullopt;
}

CredentialStorageProbe::CredentialStorageProbe(std::shared_ptr<SecureStorage> deviceStorage)
    : storage_(std::move(deviceStorage)) {}

Task<void> CredentialStorageProbe::probe() {
  auto storage = storage_;
  auto read = [storage]() -> Task<bool> { return readProbeKey(storage); };
  co_await flight_.run(0, std::move(read));
}

Task<bool> CredentialStorageProbe::readProbeKey(std::shared_ptr<SecureStorage> storage) {
  std::string key = kProbeKey;
  try {
    co_await storage->read(std::move(key));
  } catch (const platform::PlatformException& error) {
    // The keyring answered with a value that cannot be read: the storage
    // works, the item is damaged, and the set-up reports that.
    if (!isUnreadableAnswer(error)) throw;
  }
  co_return true;
}

Task<std::optional<StartupFailureReport>> initializeForStartup(std::function<Task<void>()> setup,
                                                               CredentialPhase credentials, StartupCallbacks callbacks,
                                                               const Environment& environment) {
  std::exception_ptr credentialError;
  bool abandoned = false;
  try {
    co_await credentialPhase(credentials, callbacks, abandoned);
  } catch (...) {
    credentialError = std::current_exception();
  }
  if (credentialError) {
    reportError(callbacks, credentialError);
    co_return StartupFailureReport{classifyCredentialPhaseFailure(credentialError), describe(callbacks, credentialError)};
  }
  if (abandoned || closeRequested(callbacks)) co_return StartupFailureReport{StartupFailure::abandoned, std::nullopt};

  std::exception_ptr setupError;
  try {
    if (callbacks.onContainerSetupStarted) callbacks.onContainerSetupStarted();
    co_await setup();
  } catch (...) {
    setupError = std::current_exception();
  }
  if (setupError) {
    reportError(callbacks, setupError);
    co_return StartupFailureReport{classifySetupPhaseFailure(setupError, environment), describe(callbacks, setupError)};
  }
  co_return std::nullopt;
}

StartupPipeline::StartupPipeline(std::vector<std::string> arguments, ApplicationShutdown& shutdown,
                                 StartupDiagnostics& diagnostics, StartupScreens& screens, StartupAttempt attempt)
    : arguments_(std::move(arguments)),
      shutdown_(shutdown),
      diagnostics_(diagnostics),
      screens_(screens),
      attempt_(std::move(attempt)) {}

Task<void> StartupPipeline::main() {
  std::exception_ptr failure;
  try {
    co_await startApplication();
  } catch (...) {
    failure = std::current_exception();
  }
  shutdown_.startupSettled();
  if (failure) std::rethrow_exception(failure);
}

Task<void> StartupPipeline::startApplication() {
  diagnostics_.milestone(StartupMilestone::windowManagerBegin);
  co_await screens_.initWindowManager();
  diagnostics_.milestone(StartupMilestone::windowManagerComplete);

  level_ = parseLogLevel(arguments_);

  StartupScreens* screens = &screens_;
  TimerHandle waiting = Scheduler::current().schedule(kWaitingScreenDelay, [screens] {
    try {
      screens->mountWaitingScreen();
    } catch (...) {
      reportUnhandledError("Showing the waiting screen", std::current_exception());
    }
  });
  AttemptOutcome outcome = co_await runAttempt();
  waiting.cancel();

  bool windowShown = false;
  int attempt = 0;
  while (outcome.failure) {
    if (outcome.failure->failure == StartupFailure::abandoned) co_return;
    std::function<void()> retry;
    std::optional<Completer<void>> retrySignal;
    if (!outcome.setupStarted) {
      retrySignal.emplace();
      retry = [signal = *retrySignal]() mutable {
        if (!signal.isCompleted()) signal.complete();
      };
    }
    screens_.mountFailureScreen(outcome.failure->failure, attempt, retry, outcome.failure->detail);
    if (!windowShown) {
      diagnostics_.milestone(StartupMilestone::windowSetupBegin, StartupSurface::recovery);
      co_await screens_.showFailureWindow();
      diagnostics_.milestone(StartupMilestone::windowSetupComplete, StartupSurface::recovery);
    }
    if (!retrySignal) co_return;
    Task<bool> retryTask = retryChosen(retrySignal->future());
    Task<bool> stopTask = stopChosen(shutdown_.closeRequested());
    const AnyResult<bool> chosen = co_await whenAny(std::move(retryTask), std::move(stopTask));
    // A close always wins, also over a retry pressed after it.
    if (!chosen.value || shutdown_.isCloseRequested()) co_return;
    outcome = co_await runAttempt();
    windowShown = true;
    ++attempt;
  }
  if (shutdown_.isCloseRequested()) co_return;
  co_await succeed();
}

}  // namespace qv

namespace qv {

Task<StartupPipeline::AttemptOutcome> StartupPipeline::runAttempt() {
  auto setupStarted = std::make_shared<bool>(false);
  ApplicationShutdown* shutdown = &shutdown_;
  auto onSetupStarted = [setupStarted] { *setupStarted = true; };
  auto isCloseRequested = [shutdown] { return shutdown->isCloseRequested(); };

  // The pipeline runs detached: after an early close it is left to run out unobserved.
  Completer<std::optional<StartupFailureReport>> outcome;
  detach(deliverOutcome(attempt_(level_, onSetupStarted, isCloseRequested), outcome),
         reportErrorsAs("The start-up attempt"));

  Task<std::optional<StartupFailureReport>> finished = outcome.future();
  Task<std::optional<StartupFailureReport>> closed = abandonedOnClose(shutdown_.closeRequested());
  AnyResult<std::optional<StartupFailureReport>> first = co_await whenAny(std::move(finished), std::move(closed));
  if (first.index == 1 && *setupStarted) {
    // A set-up that began runs to its end before the shutdown may tear it down.
    first.value = co_await outcome.future();
  }
  co_return AttemptOutcome{first.value, *setupStarted};
}

Task<void> StartupPipeline::succeed() {
  diagnostics_.milestone(StartupMilestone::diComplete);
  co_await screens_.prepareApplication(level_);
  diagnostics_.milestone(StartupMilestone::windowSetupBegin);
  co_await screens_.showApplicationWindow();
  diagnostics_.milestone(StartupMilestone::windowSetupComplete);
  detach(screens_.startTray(), reportErrorsAs("Starting the tray"));
  screens_.mountApplication();
}

}  // namespace qv
