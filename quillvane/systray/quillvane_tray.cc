#include "quillvane/systray/quillvane_tray.h"

#include <cstdio>
#include <utility>

#include "base/async/detach.h"
#include "base/async/sleep.h"
#include "quillvane/app/unhandled_error.h"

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

Task<void> QuillvaneTray::init() {
  // The wait outlives a shutdown that comes first; then this tray and its
  // clients are gone.
  std::shared_ptr<bool> alive = alive_;
  co_await sleepFor(delay_);
  if (!*alive) co_return;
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
