#include "quillvane/platform/tray_client.h"

#include <utility>

namespace qv::platform {
namespace {

// Built outside the coroutines: GCC 12 rejects braced JSON inside them.
engine::Value textArgument(const char* name, std::string text) { return {{name, std::move(text)}}; }

// The plugin's form of the menu; numbers the items and keeps them by number.
engine::Value menuArguments(std::vector<TrayMenuItem> items, int& next_id, std::map<int, TrayMenuItem>& numbered) {
  engine::Value entries = engine::Value::array();
  for (TrayMenuItem& item : items) {
    if (item.separator) {
      entries.push_back({{"separator", true}});
      continue;
    }
    int id = next_id++;
    entries.push_back({{"id", id}, {"label", item.label}, {"enabled", item.enabled}});
    numbered.emplace(id, std::move(item));
  }
  return {{"items", std::move(entries)}};
}

}  // namespace

TrayClient::TrayClient(engine::Messenger& messenger, std::string assetDirectory)
    : channel_(messenger, "quillvane/tray"), asset_directory_(std::move(assetDirectory)) {
  channel_.onEvent("onTrayMenuItemClick", [this](const engine::Value& arguments) { onMenuItemClick(arguments); });
}

Task<void> TrayClient::setIcon(std::string iconPath) {
  // A bare name is a theme icon; a relative file path names a bundle asset.
  const bool relativeFile = iconPath.find('/') != std::string::npos && iconPath.front() != '/';
  if (relativeFile && !asset_directory_.empty()) iconPath = asset_directory_ + "/" + iconPath;
  co_await channel_.invoke("setIcon", textArgument("iconPath", std::move(iconPath)));
}

Task<void> TrayClient::setToolTip(std::string toolTip) {
  co_await channel_.invoke("setToolTip", textArgument("toolTip", std::move(toolTip)));
}

Task<void> TrayClient::setContextMenu(std::vector<TrayMenuItem> items) {
  std::map<int, TrayMenuItem> numbered;
  engine::Value arguments = menuArguments(std::move(items), next_id_, numbered);
  co_await channel_.invoke("setContextMenu", std::move(arguments));
  shown_items_ = std::move(numbered);
}

Task<void> TrayClient::destroy() {
  co_await channel_.invoke("destroy");
  shown_items_.clear();
}

void TrayClient::onMenuItemClick(const engine::Value& arguments) {
  if (!arguments.is_object() || !arguments.contains("id") || !arguments["id"].is_number_integer()) return;
  auto found = shown_items_.find(arguments["id"].get<int>());
  if (found == shown_items_.end()) return;
  TrayMenuItem clicked = found->second;
  menu_item_clicks_.add(std::move(clicked));
}

}  // namespace qv::platform
