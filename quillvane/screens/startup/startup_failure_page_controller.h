// The start-up failure screen's state and commands: which content explains
// the failure, which buttons it offers, and the one flag it holds, retrying,
// which turns on at the first "Try again" and never back off (a new failure
// mounts a new screen). Errors of the close and retry actions are logged and
// never leave a command.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "base/async/notifier.h"
#include "base/env/environment.h"
#include "quillvane/platform/url_launcher_client.h"
#include "quillvane/screens/startup/linux_credential_content.h"
#include "quillvane/startup/startup_failure.h"

namespace qv {

enum class CloseButtonStyle { filled, text };

class StartupFailurePageController {
 public:
  static constexpr char kFrameTitle[] = "Quillvane startup";
  static constexpr char kPageTitle[] = "Quillvane";
  static constexpr char kCheckingText[] = "Checking credential storage…";

  // An empty retry action means no retry is offered; `detail`, when there is
  // one, is the line on what failed shown beneath the content.
  StartupFailurePageController(StartupFailure failure, std::function<void()> closeAction,
                               std::function<void()> retryAction, const Environment& environment,
                               platform::UrlLauncherClient& urlLauncher,
                               std::string helpPage = kLinuxCredentialHelpPage,
                               std::optional<std::string> detail = std::nullopt);

  StartupFailure failure() const { return failure_; }
  bool retryOffered() const { return static_cast<bool>(retry_action_); }

  // Exactly one of the two is present.
  const std::optional<LinuxCredentialContent>& linuxContent() const { return linux_content_; }
  const std::optional<OtherFailureContent>& otherContent() const { return other_content_; }
  std::string linuxClosingNote() const { return qv::linuxClosingNote(retryOffered()); }
  const std::optional<std::string>& detail() const { return detail_; }

  ValueNotifier<bool>& retrying() { return retrying_; }
  bool showsTryAgain() const { return retryOffered(); }
  bool tryAgainEnabled() const { return !retrying_.value(); }
  bool showsCheckingRow() const { return retrying_.value(); }
  bool showsOpenHelp() const { return linux_content_.has_value(); }
  CloseButtonStyle closeStyle() const { return retryOffered() ? CloseButtonStyle::text : CloseButtonStyle::filled; }

  // "Try again": once, while no retry is running.
  void retry();
  // "Open help": the help address in the user's browser; the outcome is not
  // awaited.
  void openHelp();
  // "Close".
  void close();

 private:
  StartupFailure failure_;
  std::function<void()> close_action_;
  std::function<void()> retry_action_;
  platform::UrlLauncherClient& url_launcher_;
  std::optional<LinuxCredentialContent> linux_content_;
  std::optional<OtherFailureContent> other_content_;
  std::optional<std::string> detail_;
  ValueNotifier<bool> retrying_{false};
};

}  // namespace qv
