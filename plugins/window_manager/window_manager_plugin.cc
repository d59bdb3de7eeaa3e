// The window manager plugin: the application's handle on its top-level window
// over the channel "quillvane/window_manager". Every operation acts on the
// window directly and answers at once; only "init" waits, until the window is
// realized. Nothing waits for an answer of the desktop's window manager, so a
// display without one (plain Xvfb) never stalls a call.
//
// Methods (arguments → result): init → null once realized;
// setPreventClose {isPreventClose}; isPreventClose → bool; setAsFrameless;
// setTitleBarStyle {titleBarStyle: "hidden"|"normal"}; setSize and
// setMinimumSize {width, height}; center; setBackgroundColor {red, green,
// blue, alpha} (0-255); setSkipTaskbar {isSkipTaskbar}; show; focus; hide;
// isVisible → bool; close; destroy; getSize → {width, height}; getBounds →
// {x, y, width, height}. Event: "onWindowClose" when a close is prevented.
// Errors: "InvalidArgument", "NoWindow".
#include "plugins/window_manager/window_manager_plugin.h"

#include <gtk/gtk.h>

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/channel.h"

namespace qv::plugins::window_manager {
namespace {

using engine::MethodResponder;
using engine::Value;

constexpr char kChannelName[] = "quillvane/window_manager";

// A refusal of one call, answered with its code.
struct CallError {
  std::string code;
  std::string message;
};

CallError invalidArgument(const std::string& name, const char* expected) {
  return {"InvalidArgument", "The argument \"" + name + "\" must be " + expected + "."};
}

const Value& member(const Value& arguments, const std::string& name, const char* expected) {
  if (!arguments.is_object() || !arguments.contains(name)) throw invalidArgument(name, expected);
  return arguments[name];
}

int intArgument(const Value& arguments, const std::string& name) {
  const Value& value = member(arguments, name, "an integer");
  if (!value.is_number_integer()) throw invalidArgument(name, "an integer");
  return value.get<int>();
}

int sizeArgument(const Value& arguments, const std::string& name) {
  int value = intArgument(arguments, name);
  if (value < 0) throw invalidArgument(name, "a size of zero or more");
  return value;
}

int channelArgument(const Value& arguments, const std::string& name) {
  int value = intArgument(arguments, name);
  if (value < 0 || value > 255) throw invalidArgument(name, "an integer from 0 to 255");
  return value;
}

bool boolArgument(const Value& arguments, const std::string& name) {
  const Value& value = member(arguments, name, "a boolean");
  if (!value.is_boolean()) throw invalidArgument(name, "a boolean");
  return value.get<bool>();
}

std::string stringArgument(const Value& arguments, const std::string& name) {
  const Value& value = member(arguments, name, "a string");
  if (!value.is_string()) throw invalidArgument(name, "a string");
  return value.get<std::string>();
}

struct Size {
  int width = 0;
  int height = 0;
  bool operator==(const Size&) const = default;
};

class WindowManagerPlugin final : public engine::Plugin {
 public:
  explicit WindowManagerPlugin(engine::PluginRegistrar& registrar);
  ~WindowManagerPlugin() override;

 private:
  using Method = void (WindowManagerPlugin::*)(const Value&, MethodResponder&);

  void handle(const engine::MethodCall& call, MethodResponder responder);

  // The window operations, one per channel method.
  void init(const Value&, MethodResponder& responder);
  void setPreventClose(const Value& arguments, MethodResponder& responder);
  void isPreventClose(const Value&, MethodResponder& responder);
  void setAsFrameless(const Value&, MethodResponder& responder);
  void setTitleBarStyle(const Value& arguments, MethodResponder& responder);
  void setSize(const Value& arguments, MethodResponder& responder);
  void setMinimumSize(const Value& arguments, MethodResponder& responder);
  void center(const Value&, MethodResponder& responder);
  void setBackgroundColor(const Value& arguments, MethodResponder& responder);
  void setSkipTaskbar(const Value& arguments, MethodResponder& responder);
  void show(const Value&, MethodResponder& responder);
  void focus(const Value&, MethodResponder& responder);
  void hide(const Value&, MethodResponder& responder);
  void isVisible(const Value&, MethodResponder& responder);
  void close(const Value&, MethodResponder& responder);
  void destroy(const Value&, MethodResponder& responder);
  void getSize(const Value&, MethodResponder& responder);
  void getBounds(const Value&, MethodResponder& responder);

  // Window tracking: the plugin follows the view's top-level window and lets
  // go of it when it is destroyed.
  GtkWindow* requireWindow();
  void attach(GtkWindow* window);
  void detach();
  void answerPendingInits();
  void applyDecorations();
  Size currentSize();

  static void onHierarchyChanged(GtkWidget* view, GtkWidget* previous, gpointer self);
  static gboolean onDeleteEvent(GtkWidget* window, GdkEvent* event, gpointer self);
  static void onRealize(GtkWidget* window, gpointer self);
  static void onDestroy(GtkWidget* window, gpointer self);
  static gboolean onConfigure(GtkWidget* window, GdkEvent* event, gpointer self);

  static const std::map<std::string, Method>& methods();

  engine::PluginRegistrar& registrar_;
  engine::MethodChannel channel_;
  GtkWidget* view_ = nullptr;      // weak
  GtkWindow* window_ = nullptr;    // weak, cleared on destroy
  std::vector<MethodResponder> pending_inits_;
  bool prevent_close_ = false;
  bool frameless_ = false;
  bool title_bar_hidden_ = false;
  std::optional<Size> minimum_size_;
  // The last size asked for until the window reports it, so that centring
  // right after a resize uses the new size.
  std::optional<Size> requested_size_;
  GtkCssProvider* background_ = nullptr;
};

const std::map<std::string, WindowManagerPlugin::Method>& WindowManagerPlugin::methods() {
  static const std::map<std::string, Method> table = {
      {"init", &WindowManagerPlugin::init},
      {"setPreventClose", &WindowManagerPlugin::setPreventClose},
      {"isPreventClose", &WindowManagerPlugin::isPreventClose},
      {"setAsFrameless", &WindowManagerPlugin::setAsFrameless},
      {"setTitleBarStyle", &WindowManagerPlugin::setTitleBarStyle},
      {"setSize", &WindowManagerPlugin::setSize},
      {"setMinimumSize", &WindowManagerPlugin::setMinimumSize},
      {"center", &WindowManagerPlugin::center},
      {"setBackgroundColor", &WindowManagerPlugin::setBackgroundColor},
      {"setSkipTaskbar", &WindowManagerPlugin::setSkipTaskbar},
      {"show", &WindowManagerPlugin::show},
      {"focus", &WindowManagerPlugin::focus},
      {"hide", &WindowManagerPlugin::hide},
      {"isVisible", &WindowManagerPlugin::isVisible},
      {"close", &WindowManagerPlugin::close},
      {"destroy", &WindowManagerPlugin::destroy},
      {"getSize", &WindowManagerPlugin::getSize},
      {"getBounds", &WindowManagerPlugin::getBounds},
  };
  return table;
}

WindowManagerPlugin::WindowManagerPlugin(engine::PluginRegistrar& registrar)
    : registrar_(registrar),
      channel_(registrar.messenger(), kChannelName, engine::ChannelSide::Platform) {
  channel_.setMethodCallHandler(
      [this](const engine::MethodCall& call, MethodResponder responder) { handle(call, std::move(responder)); });
  view_ = registrar.view();
  if (view_ != nullptr) {
    g_object_add_weak_pointer(G_OBJECT(view_), reinterpret_cast<gpointer*>(&view_));
    g_signal_connect(view_, "hierarchy-changed", G_CALLBACK(onHierarchyChanged), this);
  }
  attach(registrar.window());
}

WindowManagerPlugin::~WindowManagerPlugin() {
  detach();
  if (view_ != nullptr) {
    g_signal_handlers_disconnect_by_data(view_, this);
    g_object_remove_weak_pointer(G_OBJECT(view_), reinterpret_cast<gpointer*>(&view_));
  }
  if (background_ != nullptr) g_object_unref(background_);
}

void WindowManagerPlugin::handle(const engine::MethodCall& call, MethodResponder responder) {
  auto found = methods().find(call.method);
  if (found == methods().end()) {
    responder.notImplemented();
    return;
  }
  try {
    (this->*found->second)(call.arguments, responder);
  } catch (const CallError& error) {
    responder.error(error.code, error.message);
  }
}

GtkWindow* WindowManagerPlugin::requireWindow() {
  if (window_ == nullptr) attach(registrar_.window());
  if (window_ == nullptr) throw CallError{"NoWindow", "The application view is not inside a window."};
  return window_;
}

void WindowManagerPlugin::attach(GtkWindow* window) {
  if (window == nullptr || window_ != nullptr) return;
  window_ = window;
  g_signal_connect(window, "delete-event", G_CALLBACK(onDeleteEvent), this);
  g_signal_connect(window, "realize", G_CALLBACK(onRealize), this);
  g_signal_connect(window, "destroy", G_CALLBACK(onDestroy), this);
  g_signal_connect(window, "configure-event", G_CALLBACK(onConfigure), this);
}

void WindowManagerPlugin::detach() {
  if (window_ != nullptr) g_signal_handlers_disconnect_by_data(window_, this);
  window_ = nullptr;
  requested_size_.reset();
  std::vector<MethodResponder> waiting = std::move(pending_inits_);
  for (MethodResponder& responder : waiting) {
    responder.error("NoWindow", "The window was destroyed before it was ready.");
  }
}

void WindowManagerPlugin::answerPendingInits() {
  std::vector<MethodResponder> waiting = std::move(pending_inits_);
  for (MethodResponder& responder : waiting) responder.success();
}

void WindowManagerPlugin::onHierarchyChanged(GtkWidget*, GtkWidget*, gpointer self) {
  auto* plugin = static_cast<WindowManagerPlugin*>(self);
  plugin->attach(plugin->registrar_.window());
  if (plugin->window_ != nullptr && gtk_widget_get_realized(GTK_WIDGET(plugin->window_))) {
    plugin->answerPendingInits();
  }
}

gboolean WindowManagerPlugin::onDeleteEvent(GtkWidget*, GdkEvent*, gpointer self) {
  auto* plugin = static_cast<WindowManagerPlugin*>(self);
  if (!plugin->prevent_close_) return FALSE;
  plugin->channel_.invokeMethod("onWindowClose", nullptr);
  return TRUE;
}

void WindowManagerPlugin::onRealize(GtkWidget*, gpointer self) {
  static_cast<WindowManagerPlugin*>(self)->answerPendingInits();
}

void WindowManagerPlugin::onDestroy(GtkWidget*, gpointer self) {
  static_cast<WindowManagerPlugin*>(self)->detach();
}

gboolean WindowManagerPlugin::onConfigure(GtkWidget*, GdkEvent*, gpointer self) {
  auto* plugin = static_cast<WindowManagerPlugin*>(self);
  if (plugin->requested_size_) {
    int width = 0;
    int height = 0;
    gtk_window_get_size(plugin->window_, &width, &height);
    if (*plugin->requested_size_ == Size{width, height}) plugin->requested_size_.reset();
  }
  return FALSE;
}

Size WindowManagerPlugin::currentSize() {
  if (requested_size_) return *requested_size_;
  Size size;
  gtk_window_get_size(window_, &size.width, &size.height);
  return size;
}

void WindowManagerPlugin::applyDecorations() {
  GtkWidget* title_bar = gtk_window_get_titlebar(window_);
  if (title_bar != nullptr) gtk_widget_set_visible(title_bar, !title_bar_hidden_);
  // A hidden title bar of a window without its own (client-side) title bar
  // can only go with the server-side frame.
  bool decorated = !frameless_ && !(title_bar_hidden_ && title_bar == nullptr);
  gtk_window_set_decorated(window_, decorated);
}

void WindowManagerPlugin::init(const Value&, MethodResponder& responder) {
  GtkWindow* window = registrar_.window();
  attach(window);
  if (window_ != nullptr && gtk_widget_get_realized(GTK_WIDGET(window_))) {
    responder.success();
    return;
  }
  pending_inits_.push_back(std::move(responder));
}

void WindowManagerPlugin::setPreventClose(const Value& arguments, MethodResponder& responder) {
  bool prevent = boolArgument(arguments, "isPreventClose");
  prevent_close_ = prevent;
  responder.success();
}

void WindowManagerPlugin::isPreventClose(const Value&, MethodResponder& responder) {
  responder.success(prevent_close_);
}

void WindowManagerPlugin::setAsFrameless(const Value&, MethodResponder& responder) {
  requireWindow();
  frameless_ = true;
  applyDecorations();
  responder.success();
}

void WindowManagerPlugin::setTitleBarStyle(const Value& arguments, MethodResponder& responder) {
  std::string style = stringArgument(arguments, "titleBarStyle");
  if (style != "hidden" && style != "normal") throw invalidArgument("titleBarStyle", "\"hidden\" or \"normal\"");
  requireWindow();
  title_bar_hidden_ = style == "hidden";
  applyDecorations();
  responder.success();
}

void WindowManagerPlugin::setSize(const Value& arguments, MethodResponder& responder) {
  Size size{sizeArgument(arguments, "width"), sizeArgument(arguments, "height")};
  GtkWindow* window = requireWindow();
  if (minimum_size_) {
    size.width = std::max(size.width, minimum_size_->width);
    size.height = std::max(size.height, minimum_size_->height);
  }
  size.width = std::max(size.width, 1);
  size.height = std::max(size.height, 1);
  requested_size_ = size;
  gtk_window_resize(window, size.width, size.height);
  responder.success();
}

void WindowManagerPlugin::setMinimumSize(const Value& arguments, MethodResponder& responder) {
  Size size{sizeArgument(arguments, "width"), sizeArgument(arguments, "height")};
  GtkWindow* window = requireWindow();
  minimum_size_ = size;
  GdkGeometry geometry{};
  geometry.min_width = size.width;
  geometry.min_height = size.height;
  gtk_window_set_geometry_hints(window, nullptr, &geometry, GDK_HINT_MIN_SIZE);
  if (requested_size_) {
    requested_size_->width = std::max(requested_size_->width, size.width);
    requested_size_->height = std::max(requested_size_->height, size.height);
  }
  responder.success();
}

void WindowManagerPlugin::center(const Value&, MethodResponder& responder) {
  GtkWindow* window = requireWindow();
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window));
  GdkWindow* surface = gtk_widget_get_window(GTK_WIDGET(window));
  GdkMonitor* monitor = surface != nullptr ? gdk_display_get_monitor_at_window(display, surface)
                                           : gdk_display_get_primary_monitor(display);
  if (monitor == nullptr) monitor = gdk_display_get_monitor(display, 0);
  if (monitor == nullptr) throw CallError{"NoScreen", "The display has no monitor to centre the window on."};
  GdkRectangle area;
  gdk_monitor_get_workarea(monitor, &area);
  Size size = currentSize();
  gtk_window_move(window, area.x + (area.width - size.width) / 2, area.y + (area.height - size.height) / 2);
  responder.success();
}

void WindowManagerPlugin::setBackgroundColor(const Value& arguments, MethodResponder& responder) {
  int red = channelArgument(arguments, "red");
  int green = channelArgument(arguments, "green");
  int blue = channelArgument(arguments, "blue");
  int alpha = channelArgument(arguments, "alpha");
  GtkWindow* window = requireWindow();
  GtkWidget* widget = GTK_WIDGET(window);
  // An alpha channel needs a visual with one; that can only be chosen before
  // the window is realized.
  if (alpha < 255 && !gtk_widget_get_realized(widget)) {
    GdkVisual* visual = gdk_screen_get_rgba_visual(gtk_widget_get_screen(widget));
    if (visual != nullptr) gtk_widget_set_visual(widget, visual);
  }
  if (background_ == nullptr) {
    background_ = gtk_css_provider_new();
    gtk_style_context_add_provider(gtk_widget_get_style_context(widget), GTK_STYLE_PROVIDER(background_),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  }
  char opacity[G_ASCII_DTOSTR_BUF_SIZE];
  g_ascii_formatd(opacity, sizeof opacity, "%.4f", alpha / 255.0);
  std::string css = "window { background-color: rgba(" + std::to_string(red) + ", " + std::to_string(green) + ", " +
                    std::to_string(blue) + ", " + opacity + "); }";
  gtk_css_provider_load_from_data(background_, css.c_str(), -1, nullptr);
  responder.success();
}

void WindowManagerPlugin::setSkipTaskbar(const Value& arguments, MethodResponder& responder) {
  bool skip = boolArgument(arguments, "isSkipTaskbar");
  gtk_window_set_skip_taskbar_hint(requireWindow(), skip);
  responder.success();
}

void WindowManagerPlugin::show(const Value&, MethodResponder& responder) {
  GtkWindow* window = requireWindow();
  gtk_widget_show(GTK_WIDGET(window));
  gtk_window_deiconify(window);
  responder.success();
}

void WindowManagerPlugin::focus(const Value&, MethodResponder& responder) {
  gtk_window_present(requireWindow());
  responder.success();
}

void WindowManagerPlugin::hide(const Value&, MethodResponder& responder) {
  gtk_widget_hide(GTK_WIDGET(requireWindow()));
  responder.success();
}

void WindowManagerPlugin::isVisible(const Value&, MethodResponder& responder) {
  responder.success(static_cast<bool>(gtk_widget_get_visible(GTK_WIDGET(requireWindow()))));
}

void WindowManagerPlugin::close(const Value&, MethodResponder& responder) {
  GtkWindow* window = requireWindow();
  responder.success();
  // The same path as the title bar's close button: with prevent-close on this
  // becomes an "onWindowClose" event.
  gtk_window_close(window);
}

void WindowManagerPlugin::destroy(const Value&, MethodResponder& responder) {
  GtkWindow* window = requireWindow();
  responder.success();
  // Destroying the window destroys the view and this plugin with it, so it
  // happens after this call has returned.
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        gtk_widget_destroy(GTK_WIDGET(data));
        return G_SOURCE_REMOVE;
      },
      g_object_ref(window), g_object_unref);
}

void WindowManagerPlugin::getSize(const Value&, MethodResponder& responder) {
  int width = 0;
  int height = 0;
  gtk_window_get_size(requireWindow(), &width, &height);
  responder.success(Value{{"width", width}, {"height", height}});
}

void WindowManagerPlugin::getBounds(const Value&, MethodResponder& responder) {
  GtkWindow* window = requireWindow();
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  gtk_window_get_position(window, &x, &y);
  gtk_window_get_size(window, &width, &height);
  responder.success(Value{{"x", x}, {"y", y}, {"width", width}, {"height", height}});
}

}  // namespace
}  // namespace qv::plugins::window_manager

void window_manager_plugin_register_with_registrar(qv::engine::PluginRegistrar* registrar) {
  registrar->addPlugin(std::make_unique<qv::plugins::window_manager::WindowManagerPlugin>(*registrar));
}
