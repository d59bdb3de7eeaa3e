#include "quillvane/platform/screen_info_client.h"

namespace qv::platform {
namespace {

ScreenRect rectFrom(const engine::Value& value) {
  return ScreenRect{value.at("x").get<int>(), value.at("y").get<int>(), value.at("width").get<int>(),
                    value.at("height").get<int>()};
}

DisplayInfo displayFrom(const engine::Value& value) {
  DisplayInfo display;
  display.id = value.at("id").get<int>();
  if (value.contains("name") && !value["name"].is_null()) display.name = value["name"].get<std::string>();
  display.geometry = rectFrom(value);
  display.workArea = rectFrom(value.at("workArea"));
  display.scaleFactor = value.at("scaleFactor").get<int>();
  display.isPrimary = value.at("isPrimary").get<bool>();
  return display;
}

}  // namespace

ScreenInfoClient::ScreenInfoClient(engine::Messenger& messenger) : channel_(messenger, "quillvane/screen_info") {}

Task<std::vector<DisplayInfo>> ScreenInfoClient::getAllDisplays() {
  engine::Value result = co_await channel_.invoke("getAllDisplays");
  co_return readResult("getAllDisplays", [&] {
    if (!result.is_array()) throw invalidResult("getAllDisplays", "the answer is not a list");
    std::vector<DisplayInfo> displays;
    for (const engine::Value& entry : result) displays.push_back(displayFrom(entry));
    return displays;
  });
}

Task<std::optional<DisplayInfo>> ScreenInfoClient::getPrimaryDisplay() {
  engine::Value result = co_await channel_.invoke("getPrimaryDisplay");
  co_return readResult("getPrimaryDisplay", [&]() -> std::optional<DisplayInfo> {
    if (result.is_null()) return std::nullopt;
    return displayFrom(result);
  });
}

Task<bool> ScreenInfoClient::isX11() {
  engine::Value result = co_await channel_.invoke("isX11");
  co_return readResult("isX11", [&] { return result.get<bool>(); });
}

Task<std::optional<std::string>> ScreenInfoClient::windowManagerName() {
  engine::Value result = co_await channel_.invoke("windowManagerName");
  co_return readResult("windowManagerName", [&]() -> std::optional<std::string> {
    if (result.is_null()) return std::nullopt;
    return result.get<std::string>();
  });
}

}  // namespace qv::platform
