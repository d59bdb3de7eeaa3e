// The readiness check against the real gnome-keyring of the test session.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <exception>
#include <functional>
#include <optional>
#include <string>

#include "base/async/combinators.h"
#include "base/async/run.h"
#include "base/env/environment.h"
#include "quillvane/services/secret_service/dbus_client.h"
#include "quillvane/services/secret_service/secret_service_errors.h"
#include "quillvane/services/secret_service/secret_service_names.h"
#include "quillvane/services/secret_service/secret_service_readiness.h"

namespace qv::secret_service {
namespace {

using namespace std::chrono_literals;

constexpr char kLogin[] = "/org/freedesktop/secrets/collection/login";
// The login keyring password scripts/test-session creates the keyring with.
constexpr char kLoginPassword[] = "quillvane-test";

Variant loginList() {
  const char* paths[] = {kLogin};
  return Variant::adopt(g_variant_new("(@ao)", g_variant_new_objv(paths, 1)));
}

DBusMethodCall serviceCall(const char* interface_name, const char* member, Variant arguments) {
  return {kSecretServiceName, kSecretServicePath, interface_name, member, std::move(arguments)};
}

Task<bool> loginLocked(DBusClient& client) {
  Variant locked = co_await getProperty(client, kSecretServiceName, kLogin, kCollectionInterface, "Locked");
  co_return g_variant_get_boolean(locked.get()) != FALSE;
}

Task<void> lockLogin(DBusClient& client) { co_await client.call(serviceCall(kServiceInterface, "Lock", loginList())); }

// gnome-keyring's own way to unlock with a known password, without a prompt.
Task<void> unlockLoginWithPassword(DBusClient& client) {
  Variant session = co_await client.call(serviceCall(
      kServiceInterface, "OpenSession", Variant::adopt(g_variant_new("(sv)", "plain", g_variant_new_string("")))));
  const std::string session_path = g_variant_get_string(session.child(1).get(), nullptr);
  const std::string password = kLoginPassword;
  GVariant* secret = g_variant_new(
      "(o@ay@ays)", session_path.c_str(), g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, "", 0, 1),
      g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, password.data(), password.size(), 1), "text/plain");
  co_await client.call(serviceCall("org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface",
                                   "UnlockWithMasterPassword",
                                   Variant::adopt(g_variant_new("(o@(oayays))", kLogin, secret))));
}

Task<bool> restoreUnlockedLogin() {
  std::shared_ptr<DBusClient> client = co_await openSessionBusClient();
  if (co_await loginLocked(*client)) co_await unlockLoginWithPassword(*client);
  bool locked = co_await loginLocked(*client);
  co_await client->close();
  co_return locked;
}

// Stands in for the desktop's unlock dialog (the keyring's system prompter)
// and answers it as a user who presses Cancel, so no window is needed.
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

  bool owned() const { return owned_; }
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

Task<void> lockThenCheck(Duration timeout) {
  std::shared_ptr<DBusClient> client = co_await openSessionBusClient();
  co_await lockLogin(*client);
  std::exception_ptr failure;
  try {
    co_await prepareLinuxSecretService(client, std::nullopt, false, {}, timeout);
  } catch (...) {
    failure = std::current_exception();
  }
  co_await client->close();
  if (failure) std::rethrow_exception(failure);
}

class KeyringReadinessTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(runTask(restoreUnlockedLogin())) << "the login keyring stays locked"; }
  // Later tests of the session expect the keyring unlocked, as the session started it.
  void TearDown() override { EXPECT_FALSE(runTask(restoreUnlockedLogin())); }
};

TEST_F(KeyringReadinessTest, UnlockedKeyringIsReady) {
  FakeEnvironment environment;
  LinuxSecretServiceHost host = LinuxSecretServiceHost::system();
  host.environment = &environment;
  EXPECT_NO_THROW(runTask(checkLinuxSecretServiceReadiness(10s, host)));
}

TEST_F(KeyringReadinessTest, UnlockPromptCancelledByTheUserIsCancelled) {
  CancellingPrompter prompter;
  ASSERT_TRUE(prompter.owned());
  EXPECT_THROW(runTask(lockThenCheck(10s)), LinuxSecretServiceUnlockCancelled);
  EXPECT_EQ(prompter.cancelled(), 1);
}

}  // namespace
}  // namespace qv::secret_service
