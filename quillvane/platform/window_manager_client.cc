#include "quillvane/platform/window_manager_client.h"

#include <utility>

namespace qv::platform {
namespace {

engine::Value sizeArguments(WindowSize size) { return {{"width", size.width}, {"height", size.height}}; }

}  // namespace

WindowManagerClient::WindowManagerClient(engine::Messenger& messenger)
    : channel_(messenger, "quillvane/window_manager") {
  channel_.onEvent("onWindowClose", [this](const engine::Value&) { close_requests_.add(WindowCloseRequest{}); });
}

Task<void> WindowManagerClient::call(std::string method, engine::Value arguments) {
  co_await channel_.invoke(std::move(method), std::move(arguments));
}

Task<void> WindowManagerClient::init() { return call("init"); }

Task<void> WindowManagerClient::setPreventClose(bool isPreventClose) {
  return call("setPreventClose", {{"isPreventClose", isPreventClose}});
}

Task<bool> WindowManagerClient::isPreventClose() {
  engine::Value result = co_await channel_.invoke("isPreventClose");
  co_return readResult("isPreventClose", [&] { return result.get<bool>(); });
}

Task<void> WindowManagerClient::setAsFrameless() { return call("setAsFrameless"); }

Task<void> WindowManagerClient::setTitleBarStyle(TitleBarStyle style) {
  return call("setTitleBarStyle", {{"titleBarStyle", style == TitleBarStyle::hidden ? "hidden" : "normal"}});
}

Task<void> WindowManagerClient::setSize(WindowSize size) { return call("setSize", sizeArguments(size)); }

Task<void> WindowManagerClient::setMinimumSize(WindowSize size) { return call("setMinimumSize", sizeArguments(size)); }

Task<void> WindowManagerClient::center() { return call("center"); }

Task<void> WindowManagerClient::setBackgroundColor(Color color) {
  return call("setBackgroundColor",
              {{"red", color.red}, {"green", color.green}, {"blue", color.blue}, {"alpha", color.alpha}});
}

Task<void> WindowManagerClient::setSkipTaskbar(bool isSkipTaskbar) {
  return call("setSkipTaskbar", {{"isSkipTaskbar", isSkipTaskbar}});
}

Task<void> WindowManagerClient::show() { return call("show"); }

Task<void> WindowManagerClient::focus() { return call("focus"); }

Task<void> WindowManagerClient::hide() { return call("hide"); }

Task<bool> WindowManagerClient::isVisible() {
  engine::Value result = co_await channel_.invoke("isVisible");
  co_return readResult("isVisible", [&] { return result.get<bool>(); });
}

Task<void> WindowManagerClient::close() { return call("close"); }

Task<void> WindowManagerClient::destroy() { return call("destroy"); }

Task<WindowSize> WindowManagerClient::getSize() {
  engine::Value result = co_await channel_.invoke("getSize");
  co_return readResult("getSize", [&] {
    return WindowSize{result.at("width").get<int>(), result.at("height").get<int>()};
  });
}

Task<WindowBounds> WindowManagerClient::getBounds() {
  engine::Value result = co_await channel_.invoke("getBounds");
  co_return readResult("getBounds", [&] {
    return WindowBounds{result.at("x").get<int>(), result.at("y").get<int>(), result.at("width").get<int>(),
                        result.at("height").get<int>()};
  });
}

}  // namespace qv::platform
