// The screen info plugin over the channel "quillvane/screen_info": the
// monitors of the view's display (geometry, work area, scale factor, primary
// flag), whether the display is X11, and the X11 window manager's name.
//
// Methods: getAllDisplays (also getScreens) → [{id, name, x, y, width,
// height, workArea: {x, y, width, height}, scaleFactor, isPrimary}];
// getPrimaryDisplay → one of them; isX11 → bool; windowManagerName → text or
// null.
#include "plugins/screen_info/screen_info_plugin.h"

#include <gdk/gdk.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "engine/channel.h"

namespace qv::plugins::screen_info {
namespace {

using engine::MethodResponder;
using engine::Value;

constexpr char kChannelName[] = "quillvane/screen_info";

Value rectangle(const GdkRectangle& area) {
  return Value{{"x", area.x}, {"y", area.y}, {"width", area.width}, {"height", area.height}};
}

GdkMonitor* primaryMonitor(GdkDisplay* display) {
  GdkMonitor* primary = gdk_display_get_primary_monitor(display);
  // Backends without a primary monitor get the first one as primary.
  return primary != nullptr ? primary : gdk_display_get_monitor(display, 0);
}

Value describe(GdkDisplay* display, int index) {
  GdkMonitor* monitor = gdk_display_get_monitor(display, index);
  GdkRectangle geometry;
  GdkRectangle work_area;
  gdk_monitor_get_geometry(monitor, &geometry);
  gdk_monitor_get_workarea(monitor, &work_area);
  const char* model = gdk_monitor_get_model(monitor);
  Value screen = rectangle(geometry);
  screen["id"] = index;
  screen["name"] = model != nullptr ? Value(model) : Value(nullptr);
  screen["workArea"] = rectangle(work_area);
  screen["scaleFactor"] = gdk_monitor_get_scale_factor(monitor);
  screen["isPrimary"] = monitor == primaryMonitor(display);
  return screen;
}

class ScreenInfoPlugin final : public engine::Plugin {
 public:
  explicit ScreenInfoPlugin(engine::PluginRegistrar& registrar)
      : registrar_(registrar), channel_(registrar.messenger(), kChannelName, engine::ChannelSide::Platform) {
    channel_.setMethodCallHandler(
        [this](const engine::MethodCall& call, MethodResponder responder) { handle(call, std::move(responder)); });
  }

 private:
  void handle(const engine::MethodCall& call, MethodResponder responder) {
    GdkDisplay* display = currentDisplay();
    if (display == nullptr) {
      responder.error("NoDisplay", "There is no display to describe.");
      return;
    }
    if (call.method == "getAllDisplays" || call.method == "getScreens") {
      responder.success(allDisplays(display));
    } else if (call.method == "getPrimaryDisplay") {
      responder.success(primaryDisplay(display));
    } else if (call.method == "isX11") {
      responder.success(static_cast<bool>(GDK_IS_X11_DISPLAY(display)));
    } else if (call.method == "windowManagerName") {
      responder.success(windowManagerName(display));
    } else {
      responder.notImplemented();
    }
  }

  GdkDisplay* currentDisplay() {
    GtkWidget* view = registrar_.view();
    if (view != nullptr && gtk_widget_has_screen(view)) return gtk_widget_get_display(view);
    return gdk_display_get_default();
  }

  static Value allDisplays(GdkDisplay* display) {
    Value screens = Value::array();
    int count = gdk_display_get_n_monitors(display);
    for (int index = 0; index < count; ++index) screens.push_back(describe(display, index));
    return screens;
  }

  static Value primaryDisplay(GdkDisplay* display) {
    GdkMonitor* primary = primaryMonitor(display);
    int count = gdk_display_get_n_monitors(display);
    for (int index = 0; index < count; ++index) {
      if (gdk_display_get_monitor(display, index) == primary) return describe(display, index);
    }
    return nullptr;
  }

  // GDK answers "unknown" when no window manager announces itself; that is
  // reported as no name.
  static Value windowManagerName(GdkDisplay* display) {
    if (!GDK_IS_X11_DISPLAY(display)) return nullptr;
    const char* name = gdk_x11_screen_get_window_manager_name(gdk_display_get_default_screen(display));
    if (name == nullptr || std::strcmp(name, "unknown") == 0) return nullptr;
    return name;
  }

  engine::PluginRegistrar& registrar_;
  engine::MethodChannel channel_;
};

}  // namespace
}  // namespace qv::plugins::screen_info

void screen_info_plugin_register_with_registrar(qv::engine::PluginRegistrar* registrar) {
  registrar->addPlugin(std::make_unique<qv::plugins::screen_info::ScreenInfoPlugin>(*registrar));
}
