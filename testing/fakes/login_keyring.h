// The test session's login keyring (gnome-keyring on the private bus): lock
// and unlock its login collection with the session's known password, and
// stand in for the desktop's unlock dialog. Header-only, over plain GDBus, so
// plugin and application tests can both use it. Tests that lock the
// collection live in *_dbus_test.cc files (they share one keyring) and leave
// it unlocked when they end.
#pragma once

#include <gio/gio.h>

#include <stdexcept>
#include <string>

namespace qv::test {

inline constexpr char kLoginCollection[] = "/org/freedesktop/secrets/collection/login";
// The password scripts/test-session creates the login keyring with.
inline constexpr char kLoginPassword[] = "quillvane-test";

namespace detail {

inline GVariant* callSecretService(const char* path, const char* interface_name, const char* member,
                                   GVariant* arguments) {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (bus == nullptr) throw std::runtime_error("No session bus.");
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.secrets", path, interface_name, member,
                                                arguments, nullptr, G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &error);
  g_object_unref(bus);
  if (reply == nullptr) {
    std::string message = std::string(member) + " failed: " + error->message;
    g_error_free(error);
    throw std::runtime_error(message);
  }
  return reply;
}

}  // namespace detail

inline bool loginCollectionLocked() {
  GVariant* reply = detail::callSecretService(kLoginCollection, "org.freedesktop.DBus.Properties", "Get",
                                              g_variant_new("(ss)", "org.freedesktop.Secret.Collection", "Locked"));
  GVariant* boxed = nullptr;
  g_variant_get(reply, "(v)", &boxed);
  const bool locked = g_variant_get_boolean(boxed) != FALSE;
  g_variant_unref(boxed);
  g_variant_unref(reply);
  return locked;
}

inline void lockLoginCollection() {
  const char* paths[] = {kLoginCollection};
  g_variant_unref(detail::callSecretService("/org/freedesktop/secrets", "org.freedesktop.Secret.Service", "Lock",
                                            g_variant_new("(@ao)", g_variant_new_objv(paths, 1))));
}

// gnome-keyring's own way to unlock with a known password, without a prompt.
inline void unlockLoginCollection() {
  if (!loginCollectionLocked()) return;
  GVariant* session = detail::callSecretService("/org/freedesktop/secrets", "org.freedesktop.Secret.Service",
                                                "OpenSession", g_variant_new("(sv)", "plain", g_variant_new_string("")));
  const gchar* session_path = nullptr;
  g_variant_get(session, "(v&o)", nullptr, &session_path);
  const std::string password = kLoginPassword;
  GVariant* secret = g_variant_new(
      "(o@ay@ays)", session_path, g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, "", 0, 1),
      g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, password.data(), password.size(), 1), "text/plain");
  g_variant_unref(detail::callSecretService("/org/freedesktop/secrets",
                                            "org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface",
                                            "UnlockWithMasterPassword",
                                            g_variant_new("(o@(oayays))", kLoginCollection, secret)));
  g_variant_unref(session);
}

// Stands in for the desktop's unlock dialog (the keyring's system prompter)
// and answers it as a user who presses Cancel, so no window is needed. (Not
// Dismiss: gnome-keyring 42.1 crashes when an open unlock prompt is
// dismissed.) Its calls are served on the default main context.
class CancellingPrompter {
 public:
  CancellingPrompter() {
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    auto flags = static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                   G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
    connection_ = g_dbus_connection_new_for_address_sync(address, flags, nullptr, nullptr, nullptr);
    g_free(address);
    node_ = g_dbus_node_info_new_for_xml(kInterface, nullptr);
    static const GDBusInterfaceVTable vtable = {&CancellingPrompter::onCall, nullptr, nullptr, {}};
    registration_ = g_dbus_connection_register_object(connection_, "/org/gnome/keyring/Prompter",
                                                      node_->interfaces[0], &vtable, this, nullptr, nullptr);
    GVariant* reply = g_dbus_connection_call_sync(
        connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", "org.gnome.keyring.SystemPrompter", 4u), G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    if (reply != nullptr) {
      guint32 answer = 0;
      g_variant_get(reply, "(u)", &answer);
      owned_ = answer == 1;  // primary owner
      g_variant_unref(reply);
    }
  }
  ~CancellingPrompter() {
    g_dbus_connection_unregister_object(connection_, registration_);
    g_dbus_connection_close_sync(connection_, nullptr, nullptr);
    g_object_unref(connection_);
    g_dbus_node_info_unref(node_);
  }
  CancellingPrompter(const CancellingPrompter&) = delete;
  CancellingPrompter& operator=(const CancellingPrompter&) = delete;

  bool owned() const { return owned_; }
  // How many prompts were answered with Cancel.
  int cancelled() const { return cancelled_; }

 private:
  static constexpr char kInterface[] =
      "<node><interface name='org.gnome.keyring.internal.Prompter'>"
      "<method name='BeginPrompting'><arg type='o' direction='in'/></method>"
      "<method name='PerformPrompt'><arg type='o' direction='in'/><arg type='s' direction='in'/>"
      "<arg type='a{sv}' direction='in'/><arg type='s' direction='in'/></method>"
      "<method name='StopPrompting'><arg type='o' direction='in'/></method>"
      "</interface></node>";

  static void onCall(GDBusConnection* connection, const gchar* sender, const gchar*, const gchar*,
                     const gchar* method, GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<CancellingPrompter*>(data);
    const gchar* callback = nullptr;
    g_variant_get_child(parameters, 0, "&o", &callback);
    const std::string member = method;
    const std::string callback_path = callback;
    g_dbus_method_invocation_return_value(invocation, nullptr);
    // Ready to show the dialog (""), then the user's answer to it ("no": Cancel).
    const char* reply = nullptr;
    if (member == "BeginPrompting") reply = "";
    if (member == "PerformPrompt") {
      reply = "no";
      ++self->cancelled_;
    }
    if (reply == nullptr) return;
    g_dbus_connection_call(connection, sender, callback_path.c_str(), "org.gnome.keyring.internal.Prompter.Callback",
                           "PromptReady",
                           g_variant_new("(s@a{sv}s)", reply, g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0), ""),
                           nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
  }

  GDBusConnection* connection_;
  GDBusNodeInfo* node_;
  guint registration_;
  bool owned_ = false;
  int cancelled_ = 0;
};

}  // namespace qv::test
