// The tray icon and its context menu, through the tray plugin. Menu items are
// given by key; the client numbers them for the plugin and maps a click back
// to its item. Without a tray host on the desktop, calls that would show
// something throw PlatformException with the code "TrayUnavailable".
// One per messenger: it is the only receiver of the plugin's events.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "base/async/stream.h"
#include "base/async/task.h"
#include "engine/channel.h"
#include "quillvane/platform/platform_channel.h"

namespace qv::platform {

inline constexpr char kTrayUnavailable[] = "TrayUnavailable";

struct TrayMenuItem {
  std::string key;
  std::string label;
  bool enabled = true;
  // A separator line; its key and label are not shown.
  bool separator = false;
};

class TrayClient {
 public:
  // A relative icon file path is taken inside the bundle's asset directory,
  // wherever the program was started from.
  explicit TrayClient(engine::Messenger& messenger, std::string assetDirectory = {});

  // An icon file path, or a theme icon name.
  Task<void> setIcon(std::string iconPath);
  Task<void> setToolTip(std::string toolTip);
  // Replaces the whole menu; clicks on items of an earlier menu are dropped.
  Task<void> setContextMenu(std::vector<TrayMenuItem> items);
  Task<void> destroy();

  EventStream<TrayMenuItem>& menuItemClicks() { return menu_item_clicks_; }

 private:
  void onMenuItemClick(const engine::Value& arguments);

  PlatformChannel channel_;
  std::string asset_directory_;
  EventStream<TrayMenuItem> menu_item_clicks_;
  std::map<int, TrayMenuItem> shown_items_;
  int next_id_ = 1;
};

}  // namespace qv::platform
