#include "quillvane/shutdown/window_lifecycle.h"

#include <exception>

#include "base/async/detach.h"
#include "quillvane/utils/unhandled_error.h"

namespace qv {

Task<void> closeApplicationWindow(ApplicationShutdown& shutdown, platform::WindowManagerClient& windowManager) {
  const bool closed = co_await shutdown.request();
  if (!closed) co_return;
  co_await windowManager.setPreventClose(false);
  co_await windowManager.destroy();
}

QuillvaneWindowLifecycle::QuillvaneWindowLifecycle(ApplicationShutdown& shutdown,
                                                   platform::WindowManagerClient& windowManager)
    : shutdown_(shutdown), window_manager_(windowManager) {
  close_requests_ = window_manager_.closeRequests().listen([this](const platform::WindowCloseRequest&) {
    detach(onWindowClose(), reportErrorsAs("Closing the window"));
  });
}

Task<void> QuillvaneWindowLifecycle::onWindowClose() {
  if (handling_close_) co_return;
  handling_close_ = true;
  std::exception_ptr failure;
  try {
    co_await closeApplicationWindow(shutdown_, window_manager_);
  } catch (...) {
    failure = std::current_exception();
  }
  handling_close_ = false;
  if (failure) std::rethrow_exception(failure);
}

}  // namespace qv
