// The window's close handling: every close request of the window manager
// (title bar, window manager, the tray's "Quit") asks the shutdown
// coordinator, and the window is destroyed only after a shutdown that
// succeeded. A close arriving while one is handled is ignored.
#pragma once

#include "base/async/subscription.h"
#include "base/async/task.h"
#include "quillvane/platform/window_manager_client.h"
#include "quillvane/shutdown/application_shutdown.h"

namespace qv {

// Requests the shutdown; on success turns prevent-close off and destroys the
// window, on failure leaves it showing the failed screen.
Task<void> closeApplicationWindow(ApplicationShutdown& shutdown, platform::WindowManagerClient& windowManager);

class QuillvaneWindowLifecycle {
 public:
  // Both must outlive this object; it listens from construction on.
  QuillvaneWindowLifecycle(ApplicationShutdown& shutdown, platform::WindowManagerClient& windowManager);

  QuillvaneWindowLifecycle(const QuillvaneWindowLifecycle&) = delete;
  QuillvaneWindowLifecycle& operator=(const QuillvaneWindowLifecycle&) = delete;

  Task<void> onWindowClose();
  bool isHandlingClose() const { return handling_close_; }

 private:
  ApplicationShutdown& shutdown_;
  platform::WindowManagerClient& window_manager_;
  bool handling_close_ = false;
  Subscription close_requests_;
};

}  // namespace qv
