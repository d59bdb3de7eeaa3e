// The update alert over the main page, without its widgets: builds the
// application's and the desktop-integration checks, follows the capture
// runtime, decides when each notice opens and closes, and runs the notices'
// buttons. The application's own update takes precedence: while it has one to
// offer, the desktop-integration notice stays closed. A required integration
// update offers "Turn off capture" instead of skipping, and no later button.
// Loop thread only. Create with create(); dispose() (or the last owner going)
// stops it, and no continuation touches the presenter afterwards.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/async/clock.h"
#include "base/async/subscription.h"
#include "base/async/task.h"
#include "base/http/http_client.h"
#include "quillvane/screens/update_alert/run_summary.h"
#include "quillvane/services/profile/preference_store.h"
#include "quillvane/services/update/appcast_configuration.h"
#include "quillvane/services/update/host_runtime_source.h"
#include "quillvane/services/update/linux_host_integration_upgrader.h"
#include "quillvane/services/update/quillvane_upgrader.h"

namespace qv::update {

inline constexpr char kDisableCaptureFailedMessage[] = "Could not turn off automated capture. Try again.";
inline constexpr Duration kDisableCaptureSnackBarDuration = std::chrono::seconds(4);
inline constexpr Duration kRequiredUpdateRefetchDelay = std::chrono::milliseconds(500);

// What the desktop-integration notice shows.
struct HostNoticeContent {
  std::string title;
  std::string body;
  std::string releaseNotesHeading;
  std::optional<std::string> releaseNotes;
  std::string prompt;
  std::string updateLabel;
  std::string ignoreLabel;
  std::optional<std::string> laterLabel;  // none while action is required
};

// The view's side: it opens and closes the dialogs the controller asks for.
class UpdateAlertPresenter {
 public:
  virtual ~UpdateAlertPresenter() = default;
  virtual void showAppUpdateDialog() = 0;
  virtual void showHostNotice() = 0;
  virtual void closeHostNotice() = 0;
  virtual void showSnackBar(const std::string& message, Duration duration) = 0;
  virtual void rebuild() {}
};

struct UpdateAlertOptions {
  std::optional<std::string> hostIntegrationActionUrlOverride;
  std::shared_ptr<HttpClient> http;
  std::shared_ptr<PreferenceStore> preferences;  // the device preferences
  const Clock* clock = &SystemClock::instance();
  UrlOpener openUrl;
  // Switches automated capture off for the attached profile.
  std::function<Task<void>()> disableCapture;
  std::string installedAppVersion;
  // Where the run summary goes (standard output when empty).
  std::function<void(const std::string&)> writeRunSummary;
  // Receives the refusal of an insecure feed or action address, for the log.
  std::function<void(const std::string&)> warn;
};

// The options that come from the configuration; the caller adds the rest.
UpdateAlertOptions updateAlertOptionsFrom(const std::optional<std::string>& hostIntegrationActionUrlOverride);

class QuillvaneUpdateAlertController : public std::enable_shared_from_this<QuillvaneUpdateAlertController> {
 public:
  static std::shared_ptr<QuillvaneUpdateAlertController> create(const AppcastConfiguration& appcast,
                                                                HostRuntimeSource& runtime,
                                                                UpdateAlertOptions options);
  ~QuillvaneUpdateAlertController();

  // The view binds itself before start(); nullptr unbinds it.
  void setPresenter(UpdateAlertPresenter* presenter) { presenter_ = presenter; }
  // Starts the initialisation; it runs on without being awaited.
  void start();
  // The initialisation itself (start() detaches it), for drivers that wait.
  Task<void> initialize();
  void dispose();

  bool initialised() const { return initialised_; }
  bool hostNoticeShowing() const { return host_notice_showing_; }
  bool appDialogShowing() const { return app_dialog_showing_; }
  HostNoticeContent hostNotice() const;

  // The dialogs' buttons.
  void onHostUpdatePressed();
  void onHostIgnorePressed();
  void onHostLaterPressed();
  void onAppUpdatePressed();
  void onAppDialogClosed();

  const QuillvaneUpgrader& applicationChecker() const { return *app_checker_; }
  LinuxHostIntegrationUpgrader& hostChecker() { return *host_checker_; }

 private:
  QuillvaneUpdateAlertController(const AppcastConfiguration& appcast, HostRuntimeSource& runtime,
                                 UpdateAlertOptions options);
  void build();

  bool captureActive() const;
  void runtimeChanged();
  void reviewPresetChanged();
  void refreshHostAlert();
  bool onHostUpdate();
  bool onHostIgnore();
  void disableCapture();
  void presentHostNoticeIfDue();
  void dismissIfNoLongerEligible();
  void closeHostNotice();

  static Task<void> saveIgnoredTask(std::shared_ptr<LinuxHostIntegrationUpgrader> checker);
  static Task<void> refreshTask(std::weak_ptr<QuillvaneUpdateAlertController> weak,
                                std::shared_ptr<LinuxHostIntegrationUpgrader> checker);
  static Task<void> delayedRefreshTask(std::weak_ptr<QuillvaneUpdateAlertController> weak, Duration delay);
  static Task<void> nextFrameTask(std::weak_ptr<QuillvaneUpdateAlertController> weak);
  static Task<void> disableCaptureTask(std::weak_ptr<QuillvaneUpdateAlertController> weak,
                                       std::function<Task<void>()> action);

  AppcastConfiguration appcast_;
  HostRuntimeSource& runtime_;
  UpdateAlertOptions options_;
  std::shared_ptr<QuillvaneUpgrader> app_checker_;
  std::shared_ptr<LinuxHostIntegrationUpgrader> host_checker_;
  UpdateAlertPresenter* presenter_ = nullptr;
  HostRuntimeState host_runtime_identity_;
  bool initialised_ = false;
  bool mounted_ = true;
  bool host_notice_showing_ = false;
  bool app_dialog_showing_ = false;
  bool app_dialog_offered_ = false;
  Subscription ui_state_subscription_;
  Subscription preset_subscription_;
  Subscription checker_subscription_;
};

}  // namespace qv::update
