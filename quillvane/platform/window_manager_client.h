// The application's handle on its top-level window, through the window
// manager plugin. Every operation completes once the plugin has applied it;
// with prevent-close on, closing the window only raises a close request.
// One per messenger: it is the only receiver of the plugin's events.
#pragma once

#include "base/async/stream.h"
#include "base/async/task.h"
#include "engine/channel.h"
#include "quillvane/platform/platform_channel.h"

namespace qv::platform {

struct WindowSize {
  int width = 0;
  int height = 0;
  bool operator==(const WindowSize&) const = default;
};

struct WindowBounds {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  bool operator==(const WindowBounds&) const = default;
};

// Channels from 0 to 255; alpha 0 is fully transparent.
struct Color {
  int red = 0;
  int green = 0;
  int blue = 0;
  int alpha = 255;
};

enum class TitleBarStyle { normal, hidden };

// The user (or the window manager, or close()) asked the window to close.
struct WindowCloseRequest {};

class WindowManagerClient {
 public:
  explicit WindowManagerClient(engine::Messenger& messenger);

  // Completes once the window exists and is realized.
  Task<void> init();

  Task<void> setPreventClose(bool isPreventClose);
  Task<bool> isPreventClose();
  Task<void> setAsFrameless();
  Task<void> setTitleBarStyle(TitleBarStyle style);
  Task<void> setSize(WindowSize size);
  Task<void> setMinimumSize(WindowSize size);
  Task<void> center();
  Task<void> setBackgroundColor(Color color);
  Task<void> setSkipTaskbar(bool isSkipTaskbar);

  Task<void> show();
  Task<void> focus();
  Task<void> hide();
  Task<bool> isVisible();
  // Closes as the title bar's close button does: a close request when
  // prevent-close is on.
  Task<void> close();
  // Destroys the window for good; the main loop ends after it.
  Task<void> destroy();

  Task<WindowSize> getSize();
  Task<WindowBounds> getBounds();

  // Close requests while prevent-close is on.
  EventStream<WindowCloseRequest>& closeRequests() { return close_requests_; }

 private:
  Task<void> call(std::string method, engine::Value arguments = nullptr);

  PlatformChannel channel_;
  EventStream<WindowCloseRequest> close_requests_;
};

}  // namespace qv::platform
