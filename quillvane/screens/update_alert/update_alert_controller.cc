#include "quillvane/screens/update_alert/update_alert_controller.h"

#include "base/async/detach.h"
#include "base/async/sleep.h"
#include "quillvane/services/update/app_version.h"
#include "quillvane/services/update/feed_fetch.h"
#include "quillvane/services/update/update_url.h"

namespace qv::update {

UpdateAlertOptions updateAlertOptionsFrom(const std::optional<std::string>& hostIntegrationActionUrlOverride) {
  UpdateAlertOptions options;
  options.hostIntegrationActionUrlOverride = hostIntegrationActionUrlOverride;
  options.installedAppVersion = getAppVersion();
  return options;
}

std::shared_ptr<QuillvaneUpdateAlertController> QuillvaneUpdateAlertController::create(
    const AppcastConfiguration& appcast, HostRuntimeSource& runtime, UpdateAlertOptions options) {
  std::shared_ptr<QuillvaneUpdateAlertController> controller(
      new QuillvaneUpdateAlertController(appcast, runtime, std::move(options)));
  controller->build();
  return controller;
}

QuillvaneUpdateAlertController::QuillvaneUpdateAlertController(const AppcastConfiguration& appcast,
                                                               HostRuntimeSource& runtime, UpdateAlertOptions options)
    : appcast_(appcast), runtime_(runtime), options_(std::move(options)) {
  if (!options_.http) options_.http = std::make_shared<HttpClient>();
  if (options_.clock == nullptr) options_.clock = &SystemClock::instance();
}

QuillvaneUpdateAlertController::~QuillvaneUpdateAlertController() { dispose(); }

void QuillvaneUpdateAlertController::build() {
  app_checker_ =
      std::make_shared<QuillvaneUpgrader>(options_.http, appcast_, options_.installedAppVersion, options_.openUrl);
  host_runtime_identity_ = runtime_.uiState();

  auto store = std::make_shared<LinuxHostIntegrationAppcastStore>(
      options_.http, appcast_.feedUrl(), options_.hostIntegrationActionUrlOverride, options_.installedAppVersion);
  std::weak_ptr<QuillvaneUpgrader> app = app_checker_;
  HostRuntimeSource* runtime = &runtime_;
  LinuxHostIntegrationInputs inputs;
  inputs.appUpdateAvailable = [app] {
    auto checker = app.lock();
    return checker && checker->isUpdateAvailable();
  };
  inputs.installedVersion = [runtime] { return runtime->uiState().installedVersion; };
  inputs.installedProtocol = [runtime] { return runtime->uiState().installedProtocol; };
  inputs.integrationMissing = [runtime] { return runtime->uiState().integration == IntegrationState::missing; };
  inputs.captureActive = [runtime] {
    return runtime->uiState().explicitlyEnabled && !runtime->reviewPresetChangeInProgress();
  };
  if (options_.warn) {
    if (const auto& refusal = store->overrideRefusal()) options_.warn("[UPDATE] " + *refusal);
  }
  host_checker_ = std::make_shared<LinuxHostIntegrationUpgrader>(std::move(inputs), std::move(store),
                                                                 options_.preferences, *options_.clock,
                                                                 options_.openUrl);

  std::weak_ptr<QuillvaneUpdateAlertController> weak = weak_from_this();
  ui_state_subscription_ = runtime_.onUiStateChanged([weak] {
    if (auto self = weak.lock()) self->runtimeChanged();
  });
  preset_subscription_ = runtime_.onReviewPresetChanged([weak] {
    if (auto self = weak.lock()) self->reviewPresetChanged();
  });
  checker_subscription_ = host_checker_->listen([weak] {
    auto self = weak.lock();
    if (!self || !self->mounted_) return;
    self->dismissIfNoLongerEligible();
    self->presentHostNoticeIfDue();
  });
}

void QuillvaneUpdateAlertController::start() { detach(initialize()); }

Task<void> QuillvaneUpdateAlertController::initialize() {
  auto self = shared_from_this();
  RunSummary summary;
  // One fetch serves both checks.
  std::optional<std::string> feed;
  std::string fetchFailure;
  try {
    feed = co_await fetchUpdateFeed(*self->options_.http, self->appcast_.feedUrl());
  } catch (const InsecureUpdateUrlError& error) {
    fetchFailure = error.what();
    if (self->options_.warn) self->options_.warn(std::string("[UPDATE] ") + error.what());
  } catch (const std::exception& error) {
    fetchFailure = error.what();
    if (self->options_.warn) self->options_.warn("[UPDATE] The update feed could not be read: " + fetchFailure);
  }
  if (!feed) {
    summary.appCheck = CheckResult::failed;
    self->host_checker_->initializeWithoutFeed(fetchFailure);
    summary.hostCheck = CheckResult::ready;
  } else {
    try {
      co_await self->app_checker_->initializeFromFeed(*feed);
      summary.appCheck = CheckResult::ready;
    } catch (const std::exception& error) {
      summary.appCheck = CheckResult::failed;
      if (self->options_.warn) self->options_.warn(std::string("[UPDATE] The update feed was refused: ") + error.what());
    }
    try {
      co_await self->host_checker_->initializeFromFeed(std::move(*feed));
      summary.hostCheck = CheckResult::ready;
    } catch (const std::exception&) {
      summary.hostCheck = CheckResult::failed;
    }
    if (const auto& failure = self->host_checker_->store().lastFailure(); failure && self->options_.warn) {
      self->options_.warn("[UPDATE] The desktop integration release was not read: " + *failure);
    }
  }
  summary.appUpdateAvailable = self->app_checker_->isUpdateAvailable();
  summary.hostUpdateAvailable = self->host_checker_->isUpdateAvailable();
  summary.hostActionRequired = self->host_checker_->requiresAction();
  summary.runtime = self->runtime_.uiState();
  logRunSummaryOnce(summary, self->options_.writeRunSummary);

  if (!self->mounted_) co_return;
  self->initialised_ = true;
  if (self->presenter_) self->presenter_->rebuild();
  if (self->app_checker_->isUpdateAvailable() && !self->app_dialog_offered_) {
    self->app_dialog_offered_ = true;
    self->app_dialog_showing_ = true;
    if (self->presenter_) self->presenter_->showAppUpdateDialog();
  }
  self->presentHostNoticeIfDue();
}

void QuillvaneUpdateAlertController::dispose() {
  if (!mounted_) return;
  mounted_ = false;
  ui_state_subscription_.cancel();
  preset_subscription_.cancel();
  checker_subscription_.cancel();
  presenter_ = nullptr;
}

bool QuillvaneUpdateAlertController::captureActive() const {
  return runtime_.uiState().explicitlyEnabled && !runtime_.reviewPresetChangeInProgress();
}

HostNoticeContent QuillvaneUpdateAlertController::hostNotice() const {
  const LinuxHostIntegrationUpgraderMessages messages = host_checker_->messages();
  HostNoticeContent content;
  content.title = messages.title;
  content.body = host_checker_->body();
  content.releaseNotesHeading = messages.releaseNotes;
  content.releaseNotes = host_checker_->releaseNotes();
  content.prompt = messages.prompt;
  content.updateLabel = messages.buttonTitleUpdate;
  content.ignoreLabel = messages.buttonTitleIgnore;
  if (!host_checker_->requiresAction()) content.laterLabel = messages.buttonTitleLater;
  return content;
}

void QuillvaneUpdateAlertController::runtimeChanged() {
  if (!initialised_ || !mounted_) return;
  const HostRuntimeState identity = runtime_.uiState();
  if (identity == host_runtime_identity_) return;
  host_runtime_identity_ = identity;
  dismissIfNoLongerEligible();
  if (presenter_) presenter_->rebuild();
  detach(nextFrameTask(weak_from_this()));
  refreshHostAlert();
}

void QuillvaneUpdateAlertController::reviewPresetChanged() {
  if (!initialised_ || !mounted_) return;
  dismissIfNoLongerEligible();
  if (presenter_) presenter_->rebuild();
  refreshHostAlert();
}

void QuillvaneUpdateAlertController::refreshHostAlert() { detach(refreshTask(weak_from_this(), host_checker_)); }

bool QuillvaneUpdateAlertController::onHostUpdate() {
  if (host_checker_->requiresAction()) {
    detach(delayedRefreshTask(weak_from_this(), kRequiredUpdateRefetchDelay));
  }
  return true;
}

bool QuillvaneUpdateAlertController::onHostIgnore() {
  if (host_checker_->requiresAction()) {
    disableCapture();
    return false;
  }
  return true;
}

void QuillvaneUpdateAlertController::disableCapture() {
  detach(disableCaptureTask(weak_from_this(), options_.disableCapture));
}

void QuillvaneUpdateAlertController::onHostUpdatePressed() {
  onHostUpdate();
  detach(host_checker_->sendUserToAppStore());
  closeHostNotice();
}

void QuillvaneUpdateAlertController::onHostIgnorePressed() {
  if (onHostIgnore()) detach(saveIgnoredTask(host_checker_));
  closeHostNotice();
}

void QuillvaneUpdateAlertController::onHostLaterPressed() { closeHostNotice(); }

void QuillvaneUpdateAlertController::onAppUpdatePressed() {
  detach(app_checker_->sendUserToAppStore());
  onAppDialogClosed();
}

void QuillvaneUpdateAlertController::onAppDialogClosed() { app_dialog_showing_ = false; }

void QuillvaneUpdateAlertController::presentHostNoticeIfDue() {
  if (!initialised_ || !mounted_ || host_notice_showing_) return;
  if (app_checker_->isUpdateAvailable()) return;
  if (!host_checker_->shouldDisplayUpgrade()) return;
  host_notice_showing_ = true;
  if (presenter_) presenter_->showHostNotice();
  detach(host_checker_->saveLastAlerted());
}

void QuillvaneUpdateAlertController::dismissIfNoLongerEligible() {
  if (!host_notice_showing_ || !mounted_) return;
  if (host_checker_->hasCurrentUpdateToDisplay()) return;
  closeHostNotice();
}

void QuillvaneUpdateAlertController::closeHostNotice() {
  if (!host_notice_showing_) return;
  host_notice_showing_ = false;
  if (presenter_) presenter_->closeHostNotice();
}

Task<void> QuillvaneUpdateAlertController::saveIgnoredTask(std::shared_ptr<LinuxHostIntegrationUpgrader> checker) {
  co_await checker->saveIgnored();
}

Task<void> QuillvaneUpdateAlertController::refreshTask(std::weak_ptr<QuillvaneUpdateAlertController> weak,
                                                       std::shared_ptr<LinuxHostIntegrationUpgrader> checker) {
  co_await checker->updateVersionInfo();
  auto self = weak.lock();
  if (self && self->mounted_) self->dismissIfNoLongerEligible();
}

Task<void> QuillvaneUpdateAlertController::delayedRefreshTask(std::weak_ptr<QuillvaneUpdateAlertController> weak,
                                                              Duration delay) {
  co_await sleepFor(delay);
  auto self = weak.lock();
  if (!self || !self->mounted_) co_return;
  self->refreshHostAlert();
}

Task<void> QuillvaneUpdateAlertController::nextFrameTask(std::weak_ptr<QuillvaneUpdateAlertController> weak) {
  co_await sleepFor(Duration(0));
  auto self = weak.lock();
  if (self && self->mounted_) self->host_checker_->updateStream();
}

Task<void> QuillvaneUpdateAlertController::disableCaptureTask(std::weak_ptr<QuillvaneUpdateAlertController> weak,
                                                              std::function<Task<void>()> action) {
  bool failed = false;
  try {
    if (!action) throw std::runtime_error("No capture switch-off action");
    co_await action();
  } catch (const std::exception&) {
    failed = true;
  }
  if (!failed) co_return;
  auto self = weak.lock();
  if (!self || !self->mounted_) co_return;
  if (self->presenter_) self->presenter_->showSnackBar(kDisableCaptureFailedMessage, kDisableCaptureSnackBarDuration);
  self->refreshHostAlert();
}

}  // namespace qv::update
