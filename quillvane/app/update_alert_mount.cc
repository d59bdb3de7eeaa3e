#include "quillvane/app/update_alert_mount.h"

#include <cstdio>
#include <utility>

#include "quillvane/app/capture_switch.h"
#include "quillvane/di/di.h"
#include "quillvane/utils/app_logger.h"

namespace qv {

namespace {

void logWarning(const std::string& message) {
  if (auto logger = Di::find<AppLogger>()) {
    logger->warning(message);
    return;
  }
  std::fprintf(stderr, "%s\n", message.c_str());
  std::fflush(stderr);
}

// Looked up when the button is pressed: the session may have changed since the alert was built.
Task<void> turnOffCapture() {
  std::shared_ptr<CaptureSwitch> capture = Di::find<CaptureSwitch>();
  if (!capture) {
    logWarning(kNoCaptureSwitchMessage);
    co_return;
  }
  co_await capture->setCaptureEnabled(false);
}

}  // namespace

UpdateAlertFactory makeUpdateAlertFactory(UpdateAlertSources sources) {
  return [sources = std::move(sources)] {
    update::UpdateAlertOptions options = update::updateAlertOptionsFrom(sources.hostIntegrationActionUrlOverride);
    options.preferences = sources.preferences;
    options.openUrl = sources.openUrl;
    options.disableCapture = turnOffCapture;
    options.warn = logWarning;
    options.writeRunSummary = sources.writeRunSummary;
    return update::QuillvaneUpdateAlertController::create(update::AppcastConfiguration(sources.appcastUrl),
                                                          *sources.runtime, std::move(options));
  };
}

UpdateAlertedPage::UpdateAlertedPage(std::shared_ptr<update::QuillvaneUpdateAlertController> controller,
                                     std::unique_ptr<Gtk::Widget> page)
    : page_(std::move(page)) {
  alert_ = std::make_unique<update::QuillvaneUpdateAlert>(controller, *page_);
  add(*alert_);
  alert_->show();
  controller->start();
}

UpdateAlertedPage::~UpdateAlertedPage() {
  remove();
  // The alert (and with it the controller's checks) goes before the page it holds.
  alert_.reset();
}

}  // namespace qv
