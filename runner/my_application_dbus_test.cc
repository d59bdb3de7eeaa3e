#include "runner/my_application.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using testing::ElementsAre;
using testing::HasSubstr;
using testing::StartsWith;

void collectWarning(const gchar*, GLogLevelFlags, const gchar* message, gpointer warnings) {
  static_cast<std::vector<std::string>*>(warnings)->emplace_back(message);
}

// GApplication exports org.gtk.Application at the path made from the
// application id on this process's session-bus connection; an object already
// exported there makes the registration fail for real.
TEST(MyApplicationTest, FailedRegistrationWarnsAndEndsWithStatus1WithoutAWindow) {
  g_autoptr(GError) error = nullptr;
  g_autoptr(GDBusConnection) bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  ASSERT_NE(bus, nullptr) << error->message;
  g_autoptr(GDBusNodeInfo) node =
      g_dbus_node_info_new_for_xml("<node><interface name='org.gtk.Application'/></node>", &error);
  ASSERT_NE(node, nullptr) << error->message;
  const GDBusInterfaceVTable nothing{};
  guint squatter = g_dbus_connection_register_object(bus, "/app/quillvane/Tracker", node->interfaces[0], &nothing,
                                                     nullptr, nullptr, &error);
  ASSERT_NE(squatter, 0u) << error->message;

  std::vector<std::string> warnings;
  guint handler = g_log_set_handler(nullptr, G_LOG_LEVEL_WARNING, collectWarning, &warnings);
  MyApplication* application = my_application_new();
  char program[] = "quillvane";
  char option[] = "--log-level=debug";
  char* argv[] = {program, option, nullptr};

  int status = g_application_run(G_APPLICATION(application), 2, argv);

  g_log_remove_handler(nullptr, handler);
  EXPECT_EQ(status, 1);
  EXPECT_THAT(warnings, ElementsAre(AllOf(StartsWith("Failed to register: "), HasSubstr("/app/quillvane/Tracker"))));
  EXPECT_EQ(gtk_application_get_windows(GTK_APPLICATION(application)), nullptr);
  g_object_unref(application);
  g_dbus_connection_unregister_object(bus, squatter);
}

}  // namespace
