// The tray icon and its menu: "Focus", "Hide", "Stop tracking", "Quit", set
// 500 ms after init() starts (once the window shows). Clicks act on the window
// and on the current session; "Quit" asks the window to close, which runs
// the shutdown. No click error ever leaves the tray: each is logged.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/async/subscription.h"
#include "base/async/task.h"
#include "base/time/instant.h"
#include "quillvane/platform/tray_client.h"
#include "quillvane/platform/window_manager_client.h"
#include "quillvane/systray/systray_session.h"

namespace qv {

inline constexpr Duration kTrayDelay = std::chrono::milliseconds(500);

class QuillvaneTray {
 public:
  // The clients and the session must outlive the tray; it listens to clicks from construction on.
  QuillvaneTray(std::string iconPath, platform::TrayClient& tray, platform::WindowManagerClient& windowManager,
                std::shared_ptr<SystraySession> session, Duration delay = kTrayDelay);

  ~QuillvaneTray();
  QuillvaneTray(const QuillvaneTray&) = delete;
  QuillvaneTray& operator=(const QuillvaneTray&) = delete;

  static std::vector<platform::TrayMenuItem> menuItems();

  // Waits 500 ms, sets the icon, then the menu; a menu failure is logged as
  // "Systray initialization failed", an icon failure reaches the caller. A
  // tray destroyed during the wait (the window closed first) sets nothing.
  Task<void> init();
  // Once `closing` answers true the icon wait sets nothing: the window's
  // channels may go before this tray does.
  void skipInitWhen(std::function<bool()> closing) { closing_ = std::move(closing); }
  Task<void> onTrayMenuItemClick(platform::TrayMenuItem item);

 private:
  static Task<void> initAfterWait(std::shared_ptr<bool> alive, QuillvaneTray* tray);
  Task<void> setIconAndMenu();
  void logError(const std::string& message);

  std::string icon_path_;
  platform::TrayClient& tray_;
  platform::WindowManagerClient& window_manager_;
  std::shared_ptr<SystraySession> session_;
  Duration delay_;
  Subscription clicks_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  std::function<bool()> closing_;
};

}  // namespace qv
