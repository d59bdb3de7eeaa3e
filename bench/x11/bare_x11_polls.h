// The bare round trips the X11 sources' polls are made of, on connections
// kept open: the baselines of the X11 benchmarks.
#pragma once

#include <gio/gio.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "tracking_x11/x11_libraries.h"

namespace qv::bench {

// Wall seconds of one call.
template <class F>
double secondsOf(F&& f) {
  const auto start = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The reads of one foreground poll, in its order, as bare XCB requests: the
// active window on the root, then that window's properties.
inline void bareForegroundRoundTrips(xcb_connection_t* c, std::uint32_t root) {
  auto read = [&](std::uint32_t target, const char* name) -> std::uint32_t {
    xcb_intern_atom_reply_t* atom =
        xcb_intern_atom_reply(c, xcb_intern_atom(c, 1, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr);
    const std::uint32_t id = atom != nullptr ? atom->atom : 0;
    std::free(atom);
    xcb_get_property_reply_t* reply = xcb_get_property_reply(c, xcb_get_property(c, 0, target, id, 0, 0, 1048576), nullptr);
    std::uint32_t first = 0;
    if (reply != nullptr && reply->format == 32 && xcb_get_property_value_length(reply) >= 4) {
      std::memcpy(&first, xcb_get_property_value(reply), 4);
    }
    std::free(reply);
    return first;
  };
  const std::uint32_t window = read(root, "_NET_ACTIVE_WINDOW");
  if (window == 0) return;
  for (const char* name : {"WM_CLASS", "_NET_WM_STATE"}) read(window, name);
  std::free(xcb_intern_atom_reply(c, xcb_intern_atom(c, 1, 24, "_NET_WM_STATE_FULLSCREEN"), nullptr));
  for (const char* name : {"_NET_WM_PID", "_NET_WM_NAME", "_NET_WM_DESKTOP", "WM_CLIENT_MACHINE"}) read(window, name);
}

// The idle query and the two bus calls (GetSession, LockedHint) of an idle
// and lock poll of session `sessionId`.
inline void bareIdleAndLock(tracking::XlibDisplay* display, unsigned long root, GDBusConnection* bus,
                            const char* sessionId) {
  using tracking::xlib;
  using tracking::xss;
  tracking::XssInfo* info = xss().allocInfo();
  xss().queryInfo(display, root, info);
  xlib().free(info);
  GVariant* session = g_dbus_connection_call_sync(
      bus, "org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager", "GetSession",
      g_variant_new("(s)", sessionId), G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
  if (session == nullptr) return;
  const gchar* path = nullptr;
  g_variant_get(session, "(&o)", &path);
  GVariant* hint = g_dbus_connection_call_sync(
      bus, "org.freedesktop.login1", path, "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", "org.freedesktop.login1.Session", "LockedHint"), G_VARIANT_TYPE("(v)"),
      G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
  if (hint != nullptr) g_variant_unref(hint);
  g_variant_unref(session);
}

// A connection of its own to the message bus at `address`.
inline GDBusConnection* connectBus(const char* address) {
  return g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
}

}  // namespace qv::bench
