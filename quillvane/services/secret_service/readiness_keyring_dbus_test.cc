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
#include "testing/fakes/login_keyring.h"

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
  test::CancellingPrompter prompter;
  ASSERT_TRUE(prompter.owned());
  EXPECT_THROW(runTask(lockThenCheck(10s)), LinuxSecretServiceUnlockCancelled);
  EXPECT_EQ(prompter.cancelled(), 1);
}

}  // namespace
}  // namespace qv::secret_service
