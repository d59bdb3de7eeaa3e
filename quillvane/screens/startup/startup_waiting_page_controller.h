// What a waiting screen shows; fixed at construction. The named uses are the
// four places the application waits: a slow start, a session transition, a
// running shutdown and a failed one.
#pragma once

#include <optional>
#include <string>

#include "quillvane/theme/theme_mode.h"

namespace qv {

class StartupWaitingPageController {
 public:
  static constexpr char kFrameTitle[] = "Quillvane startup";
  static constexpr char kPageTitle[] = "Quillvane";

  StartupWaitingPageController(ThemeMode themeMode, std::string message, bool profileHint, bool progressBar)
      : theme_mode_(themeMode), message_(std::move(message)), profile_hint_(profileHint), progress_bar_(progressBar) {}

  // Start-up slower than 400 ms.
  static StartupWaitingPageController openingQuillvane() {
    return {ThemeMode::system, "Opening Quillvane", true, true};
  }
  static StartupWaitingPageController openingProfile(ThemeMode themeMode) {
    return {themeMode, "Opening profile", false, true};
  }
  static StartupWaitingPageController closing(ThemeMode themeMode) {
    return {themeMode, "Closing Quillvane", false, true};
  }
  static StartupWaitingPageController closeFailed(ThemeMode themeMode) {
    return {themeMode, "Quillvane could not close", false, false};
  }

  ThemeMode themeMode() const { return theme_mode_; }
  const std::string& message() const { return message_; }
  bool showsProfileHint() const { return profile_hint_; }
  bool showsProgressBar() const { return progress_bar_; }

  std::optional<std::string> profileHint() const {
    if (!profile_hint_) return std::nullopt;
    return "Opening your profile…";
  }
  std::optional<std::string> keyringNote() const {
    if (!profile_hint_) return std::nullopt;
    return "If your desktop asks to unlock your keyring or wallet, enter its password to continue.";
  }
  // What assistive technology reads for the progress bar.
  std::optional<std::string> progressLabel() const {
    if (!progress_bar_) return std::nullopt;
    return profile_hint_ ? "Opening your profile…" : message_;
  }

 private:
  ThemeMode theme_mode_;
  std::string message_;
  bool profile_hint_;
  bool progress_bar_;
};

}  // namespace qv
