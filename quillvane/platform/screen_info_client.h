// The monitors of the application's display and what the display is, through
// the screen info plugin.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/async/task.h"
#include "engine/channel.h"
#include "quillvane/platform/platform_channel.h"

namespace qv::platform {

struct ScreenRect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  bool operator==(const ScreenRect&) const = default;
};

struct DisplayInfo {
  int id = 0;
  std::optional<std::string> name;
  ScreenRect geometry;
  // The part not taken by panels and docks.
  ScreenRect workArea;
  int scaleFactor = 1;
  bool isPrimary = false;
};

class ScreenInfoClient {
 public:
  explicit ScreenInfoClient(engine::Messenger& messenger);

  Task<std::vector<DisplayInfo>> getAllDisplays();
  Task<std::optional<DisplayInfo>> getPrimaryDisplay();
  Task<bool> isX11();
  // No value off X11 and when no window manager announces itself.
  Task<std::optional<std::string>> windowManagerName();

 private:
  PlatformChannel channel_;
};

}  // namespace qv::platform
