#include "quillvane/systray/quillvane_tray.h"

#include <cstdio>
#include <utility>

#include "base/async/detach.h"
#include "base/async/sleep.h"
#include "quillvane/utils/unhandled_error.h"

namespace qv {

QuillvaneTray::QuillvaneTray(std::string iconPath, platform::TrayClient& tray,
                             platform::WindowManagerClient& windowManager, std::shared_ptr<SystraySession> session, Duration delay)
    : icon_path_(std::move(iconPath)),
      tray_(tray),
      window_manager_(windowManager),
      session_(std::move(session)),
      delay_(delay) {
  clicks_ = tray_.menuItemClicks().listen([this](const platform::TrayMenuItem& item) {
    detach(onTrayMenuItemClick(item), reportErrorsAs("Tray menu item \"" + item.label + "\""));
  });
}

QuillvaneTray::~QuillvaneTray() { *alive_ = false; }

std::vector<platform::TrayMenuItem> QuillvaneTray::menuItems() {
  return {
      {"focus", "Focus"},
      {"hide", "Hide"},
      {"stopTracking", "Stop tracking"},
      {"quit", "Quit"},
  };
}

// The wait outlives a shutdown that comes first, and the task may start
// after the tray is gone: only the shared flag is read before it is known
// to live.
Task<void> QuillvaneTray::init() { return initAfterWait(alive_, this); }

Task<void> QuillvaneTray::initAfterWait(std::shared_ptr<bool> alive, QuillvaneTray* tray) {
  const Duration delay = *alive ? tray->delay_ : Duration(0);
  co_await sleepFor(delay);
  if (!*alive || (tray->closing_ && tray->closing_())) co_return;
  co_await tray->setIconAndMenu();
}

Task<void> QuillvaneTray::setIconAndMenu() {
  std::string icon = icon_path_;
  co_await tray_.setIcon(std::move(icon));
  std::exception_ptr failure;
  try {
    std::vector<platform::TrayMenuItem> items = menuItems();
    co_await tray_.setContextMenu(std::move(items));
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) logError("Systray initialization failed");
}

Task<void> QuillvaneTray::onTrayMenuItemClick(platform::TrayMenuItem item) {
  if (item.key == "stopTracking") {
    std::shared_ptr<SystrayTracking> tracking = session_->tracking();
    if (!tracking) {
      logError("Stop tracking: this session has no Epoch store.");
      co_return;
    }
    co_await tracking->systrayStopTracking();
  } else if (item.key == "quit") {
    co_await window_manager_.close();
  } else if (item.key == "focus") {
    const bool visible = co_await window_manager_.isVisible();
    if (auto logger = session_->logger()) logger->trace(visible ? "----- Window is visible" : "----- Window is not visible");
    co_await window_manager_.show();
    co_await window_manager_.focus();
  } else if (item.key == "hide") {
    co_await window_manager_.hide();
  }
}

void QuillvaneTray::logError(const std::string& message) {
  if (auto logger = session_->logger()) {
    logger->error(message);
    return;
  }
  std::fprintf(stderr, "%s\n", message.c_str());
}

}  // namespace qv
