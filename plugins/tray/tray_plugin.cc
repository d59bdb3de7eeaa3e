// The tray plugin over the channel "quillvane/tray": a status-notifier icon
// (libayatana-appindicator3, opened once a tray host is found) with a context
// menu. Menu activations reach the application as "onTrayMenuItemClick"
// {"id": <the item's id>}. Before it shows anything it asks the session bus
// whether a tray host runs; without one, every call that would show something
// answers "TrayUnavailable".
//
// Methods: setIcon {iconPath} (a file path or a theme icon name); setToolTip
// {toolTip} (shown by hosts as the item's title); setContextMenu {items:
// [{id, label, enabled?} | {separator: true}]}; destroy. Errors:
// "TrayUnavailable", "IconNotFound", "InvalidArgument". The indicator API
// reports no clicks on the icon itself (hosts open the menu), so there is no
// icon event.
#include "plugins/tray/tray_plugin.h"

#include <dlfcn.h>
#include <gio/gio.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "engine/channel.h"

namespace qv::plugins::tray {
namespace {

using engine::MethodResponder;
using engine::Value;

constexpr char kChannelName[] = "quillvane/tray";
constexpr char kIndicatorId[] = "quillvane-tracker";
constexpr char kWatcherName[] = "org.kde.StatusNotifierWatcher";
constexpr char kWatcherPath[] = "/StatusNotifierWatcher";
constexpr int kBusTimeoutMs = 2000;
constexpr char kItemIdKey[] = "qv-tray-item-id";
constexpr char kIndicatorLibrary[] = "libayatana-appindicator3.so.1";

struct CallError {
  std::string code;
  std::string message;
};

CallError invalidArgument(const std::string& message) { return {"InvalidArgument", message}; }

std::string requiredText(const Value& arguments, const char* name) {
  if (!arguments.is_object() || !arguments.contains(name) || !arguments[name].is_string()) {
    throw invalidArgument(std::string("The argument \"") + name + "\" must be a string.");
  }
  return arguments[name].get<std::string>();
}

struct MenuItem {
  Value id;
  std::string label;
  bool enabled = true;
  bool separator = false;
};

std::vector<MenuItem> menuItems(const Value& arguments) {
  if (!arguments.is_object() || !arguments.contains("items") || !arguments["items"].is_array()) {
    throw invalidArgument("The argument \"items\" must be a list of menu items.");
  }
  std::vector<MenuItem> items;
  for (const Value& entry : arguments["items"]) {
    if (!entry.is_object()) throw invalidArgument("Every menu item must be an object.");
    MenuItem item;
    item.separator = entry.value("separator", false);
    if (!item.separator) {
      if (!entry.contains("id") || !(entry["id"].is_number_integer() || entry["id"].is_string())) {
        throw invalidArgument("Every menu item needs an \"id\" that is an integer or a string.");
      }
      item.id = entry["id"];
      item.label = requiredText(entry, "label");
      item.enabled = entry.value("enabled", true);
    }
    items.push_back(std::move(item));
  }
  return items;
}

// A theme icon name is taken as it is; a path must name a readable file.
void checkIcon(const std::string& icon) {
  if (icon.empty()) throw invalidArgument("The tray icon must not be empty.");
  if (icon.find('/') == std::string::npos) return;
  if (!g_path_is_absolute(icon.c_str()) || !g_file_test(icon.c_str(), G_FILE_TEST_IS_REGULAR)) {
    throw CallError{"IconNotFound", "The tray icon file \"" + icon + "\" does not exist."};
  }
}

// The indicator library with its five entry points. It and the four
// libraries it brings stay unloaded while no tray host runs (the desktop's
// default in many sessions); once opened it is never closed.
struct IndicatorApi {
  AppIndicator* (*create)(const gchar*, const gchar*, AppIndicatorCategory);
  void (*setIconFull)(AppIndicator*, const gchar*, const gchar*);
  void (*setTitle)(AppIndicator*, const gchar*);
  void (*setStatus)(AppIndicator*, AppIndicatorStatus);
  void (*setMenu)(AppIndicator*, GtkMenu*);
};

template <class F>
bool bind(void* library, const char* name, F& slot) {
  slot = reinterpret_cast<F>(dlsym(library, name));
  return slot != nullptr;
}

// Null, with the reason in `failure`, when the library or an entry point is
// missing; a failed open is tried again by the next call.
const IndicatorApi* indicatorApi(std::string& failure) {
  static IndicatorApi api{};
  static bool loaded = false;
  if (loaded) return &api;
  void* library = dlopen(kIndicatorLibrary, RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    const char* reason = dlerror();
    failure = std::string("The tray library could not be loaded: ") + (reason != nullptr ? reason : kIndicatorLibrary);
    return nullptr;
  }
  IndicatorApi found{};
  if (!bind(library, "app_indicator_new", found.create) ||
      !bind(library, "app_indicator_set_icon_full", found.setIconFull) ||
      !bind(library, "app_indicator_set_title", found.setTitle) ||
      !bind(library, "app_indicator_set_status", found.setStatus) ||
      !bind(library, "app_indicator_set_menu", found.setMenu)) {
    failure = std::string("The tray library ") + kIndicatorLibrary + " lacks an entry point it should have.";
    return nullptr;
  }
  api = found;
  loaded = true;
  return &api;
}

// A call waiting for the answer whether a tray host runs.
struct HostCheck {
  GCancellable* cancellable;
  MethodResponder responder;
  std::function<void(MethodResponder&)> apply;
  GDBusConnection* bus = nullptr;

  ~HostCheck() {
    if (bus != nullptr) g_object_unref(bus);
    g_object_unref(cancellable);
  }
};

class TrayPlugin final : public engine::Plugin {
 public:
  explicit TrayPlugin(engine::PluginRegistrar& registrar)
      : channel_(registrar.messenger(), kChannelName, engine::ChannelSide::Platform),
        cancellable_(g_cancellable_new()) {
    channel_.setMethodCallHandler(
        [this](const engine::MethodCall& call, MethodResponder responder) { handle(call, std::move(responder)); });
  }

  ~TrayPlugin() override {
    g_cancellable_cancel(cancellable_);
    g_object_unref(cancellable_);
    removeIndicator();
  }

 private:
  void handle(const engine::MethodCall& call, MethodResponder responder) {
    try {
      if (call.method == "setIcon") {
        std::string icon = requiredText(call.arguments, "iconPath");
        checkIcon(icon);
        whenHostRuns(std::move(responder), [this, icon](MethodResponder& answer) {
          icon_ = icon;
          if (!ensureIndicator(answer)) return;
          api_->setIconFull(indicator_, icon_.c_str(), title_.c_str());
          answer.success();
        });
      } else if (call.method == "setToolTip") {
        std::string text = requiredText(call.arguments, "toolTip");
        whenHostRuns(std::move(responder), [this, text](MethodResponder& answer) {
          // The indicator has no tooltip of its own; hosts show the title.
          title_ = text;
          if (!ensureIndicator(answer)) return;
          api_->setTitle(indicator_, title_.c_str());
          answer.success();
        });
      } else if (call.method == "setContextMenu") {
        std::vector<MenuItem> items = menuItems(call.arguments);
        whenHostRuns(std::move(responder), [this, items](MethodResponder& answer) {
          if (!ensureIndicator(answer)) return;
          setMenu(buildMenu(items));
          answer.success();
        });
      } else if (call.method == "destroy") {
        removeIndicator();
        responder.success();
      } else {
        responder.notImplemented();
      }
    } catch (const CallError& error) {
      responder.error(error.code, error.message);
    }
  }

  // Host detection: the watcher's name on the session bus, then whether a
  // host has registered with it.
  void whenHostRuns(MethodResponder responder, std::function<void(MethodResponder&)> apply) {
    auto* check = new HostCheck{G_CANCELLABLE(g_object_ref(cancellable_)), std::move(responder), std::move(apply)};
    g_bus_get(G_BUS_TYPE_SESSION, cancellable_, onBus, check);
  }

  static bool cancelled(HostCheck& check, GError* error) {
    bool stop = g_cancellable_is_cancelled(check.cancellable);
    if (error != nullptr) g_error_free(error);
    return stop;
  }

  static void unavailable(HostCheck& check) {
    check.responder.error("TrayUnavailable", "No tray host is running on the session bus.");
  }

  static void onBus(GObject*, GAsyncResult* result, gpointer data) {
    std::unique_ptr<HostCheck> check(static_cast<HostCheck*>(data));
    GError* error = nullptr;
    check->bus = g_bus_get_finish(result, &error);
    if (check->bus == nullptr) {
      if (!cancelled(*check, error)) unavailable(*check);
      return;
    }
    HostCheck* next = check.release();
    g_dbus_connection_call(next->bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                           "NameHasOwner", g_variant_new("(s)", kWatcherName), G_VARIANT_TYPE("(b)"),
                           G_DBUS_CALL_FLAGS_NONE, kBusTimeoutMs, next->cancellable, onWatcherOwner, next);
  }

  static void onWatcherOwner(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<HostCheck> check(static_cast<HostCheck*>(data));
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
    if (reply == nullptr) {
      if (!cancelled(*check, error)) unavailable(*check);
      return;
    }
    gboolean has_owner = FALSE;
    g_variant_get(reply, "(b)", &has_owner);
    g_variant_unref(reply);
    if (!has_owner) {
      unavailable(*check);
      return;
    }
    HostCheck* next = check.release();
    g_dbus_connection_call(next->bus, kWatcherName, kWatcherPath, "org.freedesktop.DBus.Properties", "Get",
                           g_variant_new("(ss)", kWatcherName, "IsStatusNotifierHostRegistered"),
                           G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, kBusTimeoutMs, next->cancellable,
                           onHostRegistered, next);
  }

  static void onHostRegistered(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<HostCheck> check(static_cast<HostCheck*>(data));
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
    if (reply == nullptr && cancelled(*check, error)) return;
    bool registered = false;
    if (reply != nullptr) {
      GVariant* value = nullptr;
      g_variant_get(reply, "(v)", &value);
      registered = g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value);
      g_variant_unref(value);
      g_variant_unref(reply);
    }
    if (!registered) {
      unavailable(*check);
      return;
    }
    if (g_cancellable_is_cancelled(check->cancellable)) return;
    check->apply(check->responder);
  }

  // False, with "TrayUnavailable" answered, when the indicator library is
  // not there to show anything with.
  bool ensureIndicator(MethodResponder& answer) {
    if (indicator_ != nullptr) return true;
    std::string failure;
    api_ = indicatorApi(failure);
    if (api_ == nullptr) {
      answer.error("TrayUnavailable", failure);
      return false;
    }
    indicator_ = api_->create(kIndicatorId, icon_.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    if (!title_.empty()) api_->setTitle(indicator_, title_.c_str());
    // The indicator is only exported once it has a menu.
    if (menu_ == nullptr) setMenu(gtk_menu_new());
    api_->setStatus(indicator_, APP_INDICATOR_STATUS_ACTIVE);
    return true;
  }

  void removeIndicator() {
    if (indicator_ != nullptr) {
      api_->setStatus(indicator_, APP_INDICATOR_STATUS_PASSIVE);
      g_object_unref(indicator_);
      indicator_ = nullptr;
    }
    if (menu_ != nullptr) {
      gtk_widget_destroy(menu_);
      g_object_unref(menu_);
      menu_ = nullptr;
    }
  }

  GtkWidget* buildMenu(const std::vector<MenuItem>& items) {
    GtkWidget* menu = gtk_menu_new();
    for (const MenuItem& item : items) {
      GtkWidget* entry = nullptr;
      if (item.separator) {
        entry = gtk_separator_menu_item_new();
      } else {
        entry = gtk_menu_item_new_with_label(item.label.c_str());
        gtk_widget_set_sensitive(entry, item.enabled);
        g_object_set_data_full(G_OBJECT(entry), kItemIdKey, new Value(item.id),
                               [](gpointer id) { delete static_cast<Value*>(id); });
        g_signal_connect(entry, "activate", G_CALLBACK(onItemActivated), this);
      }
      gtk_menu_shell_append(GTK_MENU_SHELL(menu), entry);
    }
    gtk_widget_show_all(menu);
    return menu;
  }

  void setMenu(GtkWidget* menu) {
    g_object_ref_sink(menu);
    api_->setMenu(indicator_, GTK_MENU(menu));
    if (menu_ != nullptr) {
      gtk_widget_destroy(menu_);
      g_object_unref(menu_);
    }
    menu_ = menu;
  }

  static void onItemActivated(GtkMenuItem* item, gpointer self) {
    const auto* id = static_cast<const Value*>(g_object_get_data(G_OBJECT(item), kItemIdKey));
    static_cast<TrayPlugin*>(self)->channel_.invokeMethod("onTrayMenuItemClick", Value{{"id", *id}});
  }

  engine::MethodChannel channel_;
  GCancellable* cancellable_;
  const IndicatorApi* api_ = nullptr;  // set with the first indicator
  AppIndicator* indicator_ = nullptr;
  GtkWidget* menu_ = nullptr;
  std::string icon_;
  std::string title_ = "Quillvane";
};

}  // namespace
}  // namespace qv::plugins::tray

void tray_plugin_register_with_registrar(qv::engine::PluginRegistrar* registrar) {
  registrar->addPlugin(std::make_unique<qv::plugins::tray::TrayPlugin>(*registrar));
}
