// The application library's one exported entry point: start-up diagnostics
// on standard error, the shutdown coordinator, and the staged start on the
// main loop. Everything it creates lives for the process.
#include <gtkmm.h>
#include <pango/pangocairo.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/async/detach.h"
#include "engine/host.h"
#include "quillvane/app/app_shell.h"
#include "quillvane/utils/unhandled_error.h"
#include "quillvane/di/di.h"
#include "quillvane/di/di_session.h"
#include "quillvane/platform/platform_channel.h"
#include "quillvane/services/profile/current_secure_storage.h"
#include "quillvane/services/profile/plugin_secure_storage.h"
#include "quillvane/services/profile/startup_secure_storage_memo.h"
#include "quillvane/services/ai/codex/codex_app_server_service.h"
#include "quillvane/services/secret_service/secret_service_readiness.h"
#include "quillvane/shutdown/application_shutdown.h"
#include "quillvane/shutdown/shutdown_log.h"
#include "quillvane/startup/startup_diagnostics.h"
#include "quillvane/startup/startup_failure_detail.h"
#include "quillvane/startup/startup_pipeline.h"
#include "quillvane_crypto/openssl_lifetime.h"

namespace {

using namespace qv;

// With QV_PRINT_ENTRY_ARGUMENTS=1 the runner's tests read what crossed from
// the runner as one JSON line; a person's start prints nothing of it.
void printArguments(const std::vector<std::string>& arguments) {
  const char* flag = std::getenv("QV_PRINT_ENTRY_ARGUMENTS");
  if (flag == nullptr || std::string_view(flag) != "1") return;
  const nlohmann::json json = arguments;
  // Arguments are bytes from the command line; show what is not UTF-8 as U+FFFD.
  const std::string line = json.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  std::fprintf(stderr, "%s\n", line.c_str());
  std::fflush(stderr);
}

// Fontconfig loads its configuration and caches on a thread of pango's once
// this thread's default font map exists. Made now, that load runs while the
// keyring answers instead of inside the first mount, which waits for it.
void startLoadingFonts() { pango_cairo_font_map_get_default(); }

// The data folder, once the set-up has read the device configuration.
std::optional<std::filesystem::path> dataRoot() {
  const auto& configuration = DiSession::state().deviceConfiguration;
  if (!configuration) return std::nullopt;
  return configuration->appLocalDir();
}

// A close request after "Quillvane could not close": every stored file is
// written atomically, so ending here loses nothing the failed shutdown had
// not already lost.
[[noreturn]] void endAfterFailedShutdown(ShutdownLog& log, const std::exception_ptr& failure) {
  const std::string line = log.recordEndAfterFailure(failure);
  std::fprintf(stderr, "%s\n", line.c_str());
  std::fflush(nullptr);
  std::_Exit(1);
}

// One attempt, from the credential probe to the end of the container set-up,
// reads the keyring's items once each.
Task<std::optional<StartupFailureReport>> rememberingReads(std::shared_ptr<StartupSecureStorageMemo> storage,
                                                           Task<std::optional<StartupFailureReport>> attempt) {
  storage->begin();
  std::optional<StartupFailureReport> outcome;
  std::exception_ptr failure;
  try {
    outcome = co_await std::move(attempt);
  } catch (...) {
    failure = std::current_exception();
  }
  storage->end();
  if (failure) std::rethrow_exception(failure);
  co_return outcome;
}

// The session's teardown, then every Codex child, which must not outlive the
// process even when the teardown failed.
Task<void> shutdownApplicationAndCodexChildren() {
  std::exception_ptr failure;
  try {
    co_await Di::shutdownApplication();
  } catch (...) {
    failure = std::current_exception();
  }
  // Whatever observes the lifecycle (the Codex service) hears that the
  // application is going; then every Codex child is awaited.
  AppLifecycle::instance().notify(AppLifecycleState::detached);
  co_await qv::ai::CodexAppServerService::shared().closeAll();
  if (failure) std::rethrow_exception(failure);
}

struct Application {
  explicit Application(engine::Host& host)
      : diagnostics(StartupDiagnostics::standardErrorSink()),
        shutdown([this] { return shutdownLog.run([] { return shutdownApplicationAndCodexChildren(); }); },
                 [this](std::exception_ptr error) {
                   diagnostics.enter(StartupStage::shutdown);
                   diagnostics.failure(error);
                 },
                 [this](std::exception_ptr error) { endAfterFailedShutdown(shutdownLog, error); }),
        shell(host, shutdown, diagnostics),
        deviceStorage(
            std::make_shared<StartupSecureStorageMemo>(std::make_shared<PluginSecureStorage>(host.messenger()))),
        probe(deviceStorage) {
    installDeviceSecureStorage(deviceStorage);
  }

  StartupAttempt attempt() {
    return [this](std::optional<LogLevel> level, std::function<void()> onSetupStarted,
                  std::function<bool()> isCloseRequested) {
      CredentialPhase credentials{
          [](Duration timeout) { return secret_service::checkLinuxSecretServiceReadiness(timeout); },
          [this] { return probe.probe(); }};
      StartupCallbacks callbacks{[this](std::exception_ptr error) { diagnostics.failure(error); },
                                 std::move(onSetupStarted), [this](StartupStage stage) { diagnostics.enter(stage); },
                                 std::move(isCloseRequested),
                                 [](std::exception_ptr error) { return startupFailureDetail(error, dataRoot()); }};
      auto setup = [this, level]() -> Task<void> {
        DiSetupOptions options;
        options.logLevel = level;
        options.onStartupStage = [this](StartupStage stage) { diagnostics.enter(stage); };
        options.onStartupProfileObservation = [this](StartupProfileObservation observation, bool value) {
          diagnostics.recordProfile(observation, value);
        };
        return Di::setup(std::move(options));
      };
      auto start = initializeForStartup(std::move(setup), std::move(credentials), std::move(callbacks), environment);
      return rememberingReads(deviceStorage, std::move(start));
    };
  }

  ShutdownLog shutdownLog;
  StartupDiagnostics diagnostics;
  ApplicationShutdown shutdown;
  AppShell shell;
  std::shared_ptr<StartupSecureStorageMemo> deviceStorage;
  CredentialStorageProbe probe;
  SystemEnvironment environment;
  std::unique_ptr<StartupPipeline> pipeline;
};

}  // namespace

extern "C" __attribute__((visibility("default"))) int quillvane_app_main(qv::engine::Host* host, int argc,
                                                                          const char* const* argv) {
  crypto::keepOpenSslUntilExit();
  Gtk::Main::init_gtkmm_internals();
  std::vector<std::string> arguments(argv, argv + argc);
  printArguments(arguments);
  startLoadingFonts();
  // Lives until the process ends: the window, the tray and the shutdown need it to the last frame.
  auto* application = new Application(*host);
  application->pipeline = std::make_unique<StartupPipeline>(std::move(arguments), application->shutdown,
                                                            application->diagnostics, application->shell,
                                                            application->attempt());
  detach(application->pipeline->main(), reportErrorsAs("Start-up"));
  return 0;
}
