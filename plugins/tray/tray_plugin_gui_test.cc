#include "plugins/tray/tray_plugin.h"

#include <dlfcn.h>
#include <gio/gio.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/async/run.h"
#include "plugins/window_manager/testing/plugin_harness.h"
#include "quillvane/platform/tray_client.h"
#include "testing/test_paths.h"

namespace qv::plugins::tray {
namespace {

using engine::Value;
using testing::ApplicationEnd;
using testing::PluginHarness;
using testing::runUntil;

constexpr char kChannel[] = "quillvane/tray";
constexpr char kIndicatorLibrary[] = "libayatana-appindicator3.so.1";

bool indicatorLibraryLoaded() {
  void* library = dlopen(kIndicatorLibrary, RTLD_NOW | RTLD_NOLOAD);
  if (library != nullptr) dlclose(library);
  return library != nullptr;
}

// A session bus of this test program's own: whether a tray host is there is
// up to the test, whatever else runs in the session.
class PrivateSessionBus : public ::testing::Environment {
 public:
  void SetUp() override {
    // The bus start clears DISPLAY, which the test still needs.
    std::string display = g_getenv("DISPLAY") != nullptr ? g_getenv("DISPLAY") : "";
    bus_ = g_test_dbus_new(G_TEST_DBUS_NONE);
    g_test_dbus_up(bus_);
    if (!display.empty()) g_setenv("DISPLAY", display.c_str(), TRUE);
  }
  void TearDown() override {
    // Stopped without waiting for the bus connections that GTK and the
    // indicator keep to the end of the process.
    g_test_dbus_stop(bus_);
    g_object_unref(bus_);
  }

 private:
  GTestDBus* bus_ = nullptr;
};

::testing::Environment* const private_bus = ::testing::AddGlobalTestEnvironment(new PrivateSessionBus);

// A tray host's watcher on the session bus, as desktop shells run one: items
// register with it, and it says a host is there. It runs on a thread of its
// own so that it answers while the test's loop waits on other calls.
class FakeStatusNotifierWatcher {
 public:
  struct Item {
    std::string sender;
    std::string path;
  };

  FakeStatusNotifierWatcher() {
    thread_ = std::thread([this] { run(); });
    std::unique_lock<std::mutex> lock(mutex_);
    ready_changed_.wait(lock, [this] { return ready_; });
  }

  ~FakeStatusNotifierWatcher() {
    g_main_loop_quit(loop_);
    thread_.join();
  }

  std::optional<Item> registered() {
    std::lock_guard<std::mutex> lock(mutex_);
    return item_;
  }

 private:
  static constexpr char kIntrospection[] =
      "<node><interface name='org.kde.StatusNotifierWatcher'>"
      "<method name='RegisterStatusNotifierItem'><arg name='service' type='s' direction='in'/></method>"
      "<method name='RegisterStatusNotifierHost'><arg name='service' type='s' direction='in'/></method>"
      "<property name='RegisteredStatusNotifierItems' type='as' access='read'/>"
      "<property name='IsStatusNotifierHostRegistered' type='b' access='read'/>"
      "<property name='ProtocolVersion' type='i' access='read'/>"
      "<signal name='StatusNotifierItemRegistered'><arg type='s'/></signal>"
      "<signal name='StatusNotifierItemUnregistered'><arg type='s'/></signal>"
      "<signal name='StatusNotifierHostRegistered'/>"
      "</interface></node>";

  void run() {
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    loop_ = g_main_loop_new(context, FALSE);
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    g_free(address);
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
    static const GDBusInterfaceVTable vtable = {onMethodCall, onGetProperty, nullptr, {}};
    guint object = g_dbus_connection_register_object(bus, "/StatusNotifierWatcher", node->interfaces[0], &vtable,
                                                     this, nullptr, nullptr);
    guint name = g_bus_own_name_on_connection(bus, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE,
                                              onNameAcquired, nullptr, this, nullptr);
    g_main_loop_run(loop_);
    g_bus_unown_name(name);
    g_dbus_connection_unregister_object(bus, object);
    g_dbus_connection_flush_sync(bus, nullptr, nullptr);
    g_object_unref(bus);
    g_dbus_node_info_unref(node);
    g_main_loop_unref(loop_);
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
  }

  static void onNameAcquired(GDBusConnection*, const gchar*, gpointer self) {
    auto* watcher = static_cast<FakeStatusNotifierWatcher*>(self);
    std::lock_guard<std::mutex> lock(watcher->mutex_);
    watcher->ready_ = true;
    watcher->ready_changed_.notify_all();
  }

  static void onMethodCall(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
                           GVariant* parameters, GDBusMethodInvocation* invocation, gpointer self) {
    auto* watcher = static_cast<FakeStatusNotifierWatcher*>(self);
    if (g_strcmp0(method, "RegisterStatusNotifierItem") == 0) {
      const gchar* service = nullptr;
      g_variant_get(parameters, "(&s)", &service);
      std::lock_guard<std::mutex> lock(watcher->mutex_);
      // An item names its object path, or its bus name with the default path.
      watcher->item_ = service[0] == '/' ? Item{sender, service} : Item{service, "/StatusNotifierItem"};
    }
    g_dbus_method_invocation_return_value(invocation, nullptr);
    g_main_context_wakeup(g_main_context_default());
  }

  static GVariant* onGetProperty(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property,
                                 GError**, gpointer) {
    if (g_strcmp0(property, "IsStatusNotifierHostRegistered") == 0) return g_variant_new_boolean(TRUE);
    if (g_strcmp0(property, "ProtocolVersion") == 0) return g_variant_new_int32(0);
    return g_variant_new_strv(nullptr, 0);
  }

  std::thread thread_;
  GMainLoop* loop_ = nullptr;
  std::mutex mutex_;
  std::condition_variable ready_changed_;
  bool ready_ = false;
  std::optional<Item> item_;
};

// A bus call answered by code on this thread's loop, so the loop spins while
// it waits.
GVariant* callOnBus(const std::string& destination, const std::string& path, const char* interface,
                    const char* method, GVariant* parameters) {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  GVariant* reply = nullptr;
  bool done = false;
  struct Wait {
    GVariant** reply;
    bool* done;
  } wait{&reply, &done};
  g_dbus_connection_call(
      bus, destination.c_str(), path.c_str(), interface, method, parameters, nullptr, G_DBUS_CALL_FLAGS_NONE, 5000,
      nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto* w = static_cast<Wait*>(data);
        *w->reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
        *w->done = true;
      },
      &wait);
  runUntil([&] { return done; });
  g_object_unref(bus);
  return reply;
}

GVariant* itemProperty(const FakeStatusNotifierWatcher::Item& item, const char* name) {
  GVariant* reply = callOnBus(item.sender, item.path, "org.freedesktop.DBus.Properties", "Get",
                              g_variant_new("(ss)", "org.kde.StatusNotifierItem", name));
  if (reply == nullptr) return nullptr;
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  g_variant_unref(reply);
  return value;
}

struct ShownEntry {
  int id;
  std::string label;
  bool enabled;
  bool separator;
};

// The menu as the host sees it over the menu protocol.
std::vector<ShownEntry> shownMenu(const FakeStatusNotifierWatcher::Item& item) {
  GVariant* menu_path = itemProperty(item, "Menu");
  std::vector<ShownEntry> entries;
  if (menu_path == nullptr) return entries;
  std::string path = g_variant_get_string(menu_path, nullptr);
  g_variant_unref(menu_path);
  GVariant* layout = callOnBus(item.sender, path, "com.canonical.dbusmenu", "GetLayout",
                               g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)));
  if (layout == nullptr) return entries;
  GVariant* root = g_variant_get_child_value(layout, 1);
  GVariant* children = g_variant_get_child_value(root, 2);
  for (gsize i = 0; i < g_variant_n_children(children); ++i) {
    GVariant* boxed = g_variant_get_child_value(children, i);
    GVariant* child = g_variant_get_variant(boxed);
    gint32 id = 0;
    GVariant* properties = nullptr;
    g_variant_get_child(child, 0, "i", &id);
    properties = g_variant_get_child_value(child, 1);
    ShownEntry entry{id, "", true, false};
    const gchar* text = nullptr;
    if (g_variant_lookup(properties, "label", "&s", &text)) entry.label = text;
    gboolean enabled = TRUE;
    if (g_variant_lookup(properties, "enabled", "b", &enabled)) entry.enabled = enabled;
    if (g_variant_lookup(properties, "type", "&s", &text)) entry.separator = g_strcmp0(text, "separator") == 0;
    g_variant_unref(properties);
    g_variant_unref(child);
    g_variant_unref(boxed);
    entries.push_back(entry);
  }
  g_variant_unref(children);
  g_variant_unref(root);
  g_variant_unref(layout);
  return entries;
}

class TrayPluginTest : public ::testing::Test {
 protected:
  static std::string iconPath() { return qv::testing::sourceDirectory().string() + "/assets/img/icon.png"; }

  Value menu() {
    return Value{{"items",
                  {{{"id", 1}, {"label", "Focus"}},
                   {{"id", 2}, {"label", "Hide"}, {"enabled", false}},
                   {{"separator", true}},
                   {{"id", "quit"}, {"label", "Quit"}}}}};
  }

  PluginHarness harness_{"TrayPlugin", tray_plugin_register_with_registrar};
  ApplicationEnd app_{harness_.messenger(), kChannel};
};

TEST_F(TrayPluginTest, WithoutATrayHostEveryShowingCallAnswersTrayUnavailable) {
  for (const auto& [method, arguments] : std::vector<std::pair<std::string, Value>>{
           {"setIcon", {{"iconPath", iconPath()}}}, {"setContextMenu", menu()}, {"setToolTip", {{"toolTip", "Q"}}}}) {
    engine::MethodOutcome outcome = app_.call(method, arguments, std::chrono::seconds(5));
    ASSERT_FALSE(outcome.ok()) << method;
    EXPECT_EQ(outcome.error().code, "TrayUnavailable") << method;
  }
  EXPECT_TRUE(app_.call("destroy").ok());
  // Without a host the indicator library and the ones it brings stay out.
  EXPECT_FALSE(indicatorLibraryLoaded());
}

TEST_F(TrayPluginTest, BadIconsAndMenusAreRefusedBeforeAnythingIsShown) {
  EXPECT_EQ(app_.call("setIcon", {{"iconPath", "/no/such/icon.png"}}).error().code, "IconNotFound");
  EXPECT_EQ(app_.call("setIcon", {{"iconPath", "relative/icon.png"}}).error().code, "IconNotFound");
  EXPECT_EQ(app_.call("setIcon").error().code, "InvalidArgument");
  EXPECT_EQ(app_.call("setContextMenu", {{"items", {{{"label", "No id"}}}}}).error().code, "InvalidArgument");
  EXPECT_EQ(app_.call("popUpContextMenu").error().code, "NotImplemented");
}

class TrayPluginWithHostTest : public TrayPluginTest {
 protected:
  FakeStatusNotifierWatcher::Item showIcon() {
    EXPECT_TRUE(app_.call("setIcon", {{"iconPath", iconPath()}}).ok());
    EXPECT_TRUE(runUntil([&] { return watcher_.registered().has_value(); })) << "the icon never registered";
    return watcher_.registered().value_or(FakeStatusNotifierWatcher::Item{});
  }

  // Declared first, so it outlives the plugin.
  FakeStatusNotifierWatcher watcher_;
};

TEST_F(TrayPluginWithHostTest, TheIconRegistersWithTheHost) {
  FakeStatusNotifierWatcher::Item item = showIcon();
  EXPECT_TRUE(indicatorLibraryLoaded());

  GVariant* icon = itemProperty(item, "IconName");
  ASSERT_NE(icon, nullptr);
  EXPECT_EQ(std::string(g_variant_get_string(icon, nullptr)), iconPath());
  g_variant_unref(icon);
  GVariant* status = itemProperty(item, "Status");
  ASSERT_NE(status, nullptr);
  EXPECT_EQ(std::string(g_variant_get_string(status, nullptr)), "Active");
  g_variant_unref(status);
}

TEST_F(TrayPluginWithHostTest, TheHostShowsTheMenuAndAClickComesBackWithTheItemsId) {
  FakeStatusNotifierWatcher::Item item = showIcon();
  ASSERT_TRUE(app_.call("setContextMenu", menu()).ok());

  std::vector<ShownEntry> shown;
  ASSERT_TRUE(runUntil([&] {
    shown = shownMenu(item);
    return shown.size() == 4;
  })) << "menu entries: " << shown.size();
  EXPECT_EQ(shown[0].label, "Focus");
  EXPECT_FALSE(shown[1].enabled);
  EXPECT_TRUE(shown[2].separator);
  EXPECT_EQ(shown[3].label, "Quit");

  GVariant* menu_path = itemProperty(item, "Menu");
  ASSERT_NE(menu_path, nullptr);
  std::string path = g_variant_get_string(menu_path, nullptr);
  g_variant_unref(menu_path);
  GVariant* reply = callOnBus(item.sender, path, "com.canonical.dbusmenu", "Event",
                              g_variant_new("(isvu)", shown[3].id, "clicked", g_variant_new_int32(0), 0u));
  if (reply != nullptr) g_variant_unref(reply);

  ASSERT_TRUE(runUntil([&] { return app_.count("onTrayMenuItemClick") == 1; }));
  EXPECT_EQ(app_.events().back().arguments, (Value{{"id", "quit"}}));
}

// The application's tray client against the real plugin.
TEST_F(TrayPluginTest, TheClientSeesTrayUnavailableWithoutAHost) {
  platform::TrayClient client(harness_.messenger());

  try {
    runTask(client.setIcon(iconPath()));
    FAIL() << "no exception";
  } catch (const platform::PlatformException& error) {
    EXPECT_EQ(error.code(), platform::kTrayUnavailable);
  }
}

// The application names its icon relative to the bundle's assets; the
// program may have been started from any directory.
TEST_F(TrayPluginWithHostTest, TheApplicationsRelativeIconIsFoundInTheAssetDirectory) {
  platform::TrayClient client(harness_.messenger(), qv::testing::sourceDirectory().string());
  runTask(client.setIcon("assets/img/icon.png"));
  ASSERT_TRUE(runUntil([&] { return watcher_.registered().has_value(); })) << "the icon never registered";

  GVariant* icon = itemProperty(*watcher_.registered(), "IconName");
  ASSERT_NE(icon, nullptr);
  EXPECT_EQ(std::string(g_variant_get_string(icon, nullptr)), iconPath());
  g_variant_unref(icon);
}

TEST_F(TrayPluginWithHostTest, AClickOnTheHostsMenuReachesTheClientAsItsItem) {
  platform::TrayClient client(harness_.messenger());
  runTask(client.setIcon(iconPath()));
  ASSERT_TRUE(runUntil([&] { return watcher_.registered().has_value(); }));
  FakeStatusNotifierWatcher::Item item = *watcher_.registered();
  runTask(client.setContextMenu({{"focus", "Focus"}, {"hide", "Hide"}, {"stopTracking", "Stop tracking"}, {"quit", "Quit"}}));
  std::vector<ShownEntry> shown;
  ASSERT_TRUE(runUntil([&] {
    shown = shownMenu(item);
    return shown.size() == 4;
  }));
  GVariant* menu_path = itemProperty(item, "Menu");
  ASSERT_NE(menu_path, nullptr);
  std::string path = g_variant_get_string(menu_path, nullptr);
  g_variant_unref(menu_path);
  std::optional<platform::TrayMenuItem> clicked;
  Subscription subscription = client.menuItemClicks().listen([&](const platform::TrayMenuItem& i) { clicked = i; });

  GVariant* reply = callOnBus(item.sender, path, "com.canonical.dbusmenu", "Event",
                              g_variant_new("(isvu)", shown[2].id, "clicked", g_variant_new_int32(0), 0u));
  if (reply != nullptr) g_variant_unref(reply);

  ASSERT_TRUE(runUntil([&] { return clicked.has_value(); }));
  EXPECT_EQ(clicked->key, "stopTracking");
}

}  // namespace
}  // namespace qv::plugins::tray
