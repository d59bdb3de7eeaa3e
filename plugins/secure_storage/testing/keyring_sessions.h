// The sessions the test session's keyring holds open, for every client, so a
// test can tell how many key exchanges a plugin made. -1 when the keyring
// cannot be asked.
#pragma once

#include <gio/gio.h>

namespace qv::plugins::testing {

inline int openSessions() {
  g_autoptr(GDBusConnection) bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (bus == nullptr) return -1;
  g_autoptr(GVariant) reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.secrets", "/org/freedesktop/secrets/session", "org.freedesktop.DBus.Introspectable",
      "Introspect", nullptr, G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
  if (reply == nullptr) return -1;
  const gchar* xml = nullptr;
  g_variant_get(reply, "(&s)", &xml);
  g_autoptr(GDBusNodeInfo) node = g_dbus_node_info_new_for_xml(xml, nullptr);
  if (node == nullptr) return -1;
  int count = 0;
  for (GDBusNodeInfo** child = node->nodes; child != nullptr && *child != nullptr; ++child) ++count;
  return count;
}

}  // namespace qv::plugins::testing
