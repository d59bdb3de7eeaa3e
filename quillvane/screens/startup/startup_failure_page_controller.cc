#include "quillvane/screens/startup/startup_failure_page_controller.h"

#include <exception>

#include "base/async/detach.h"
#include "quillvane/utils/app_logger.h"

namespace qv {
namespace {

void logFailedAction(const char* action, std::exception_ptr error) {
  std::string reason = "unknown error";
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    reason = e.what();
  } catch (...) {
  }
  resolveLoggerOrFallback()->error(std::string("[STARTUP] ") + action + " failed: " + reason);
}

}  // namespace

StartupFailurePageController::StartupFailurePageController(StartupFailure failure, std::function<void()> closeAction,
                                                           std::function<void()> retryAction,
                                                           const Environment& environment,
                                                           platform::UrlLauncherClient& urlLauncher,
                                                           std::string helpPage, std::optional<std::string> detail)
    : failure_(failure),
      close_action_(std::move(closeAction)),
      retry_action_(std::move(retryAction)),
      url_launcher_(urlLauncher),
      linux_content_(linuxCredentialContent(failure, environment.get("XDG_CURRENT_DESKTOP"), retryOffered(),
                                            std::move(helpPage))),
      detail_(std::move(detail)) {
  if (!linux_content_) other_content_ = otherFailureContent(failure, isQuillvaneSnap(environment));
}

void StartupFailurePageController::retry() {
  if (!retry_action_ || retrying_.value()) return;
  retrying_.setValue(true);
  // Either action may replace the screen, and this controller with it.
  std::function<void()> action = retry_action_;
  try {
    action();
  } catch (...) {
    logFailedAction("Retrying start-up", std::current_exception());
  }
}

void StartupFailurePageController::openHelp() {
  if (!linux_content_) return;
  detach(url_launcher_.launch(linux_content_->helpUri()), [](std::exception_ptr) {
    resolveLoggerOrFallback()->trace("[STARTUP] Could not open the help page.");
  });
}

void StartupFailurePageController::close() {
  if (!close_action_) return;
  std::function<void()> action = close_action_;
  try {
    action();
  } catch (...) {
    logFailedAction("Closing", std::current_exception());
  }
}

}  // namespace qv
