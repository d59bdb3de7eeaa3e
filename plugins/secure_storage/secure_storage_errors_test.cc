#include "plugins/secure_storage/secure_storage_errors.h"

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <libsecret/secret.h>

#include <ostream>
#include <string>

namespace qv::plugins::secure_storage {
namespace {

struct ErrorCase {
  GQuark domain;
  int code;
  std::string expected;
};

void PrintTo(const ErrorCase& c, std::ostream* out) { *out << g_quark_to_string(c.domain) << "/" << c.code; }

class ClassifyStorageErrorTest : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(ClassifyStorageErrorTest, MapsToItsStableCode) {
  const ErrorCase& c = GetParam();
  GError* error = g_error_new_literal(c.domain, c.code, "original text");

  StorageFailure failure = classifyStorageError(error);

  EXPECT_EQ(failure.code, c.expected);
  g_error_free(error);
}

INSTANTIATE_TEST_SUITE_P(
    Errors, ClassifyStorageErrorTest,
    ::testing::Values(ErrorCase{G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN, kNoSecretService},
                      ErrorCase{G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER, kNoSecretService},
                      ErrorCase{G_DBUS_ERROR, G_DBUS_ERROR_SPAWN_CHILD_EXITED, kNoSecretService},
                      ErrorCase{G_DBUS_ERROR, G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND, kNoSecretService},
                      ErrorCase{G_IO_ERROR, G_IO_ERROR_NOT_FOUND, kNoSecretService},
                      ErrorCase{G_IO_ERROR, G_IO_ERROR_CONNECTION_REFUSED, kNoSecretService},
                      ErrorCase{SECRET_ERROR, SECRET_ERROR_IS_LOCKED, kKeyringLocked},
                      ErrorCase{G_IO_ERROR, G_IO_ERROR_CANCELLED, kKeyringUnlockCancelled},
                      ErrorCase{G_DBUS_ERROR, G_DBUS_ERROR_ACCESS_DENIED, kStorageError},
                      ErrorCase{G_DBUS_ERROR, G_DBUS_ERROR_TIMEOUT, kStorageError},
                      ErrorCase{SECRET_ERROR, SECRET_ERROR_PROTOCOL, kStorageError},
                      ErrorCase{SECRET_ERROR, SECRET_ERROR_NO_SUCH_OBJECT, kStorageError}));

TEST(ClassifyStorageErrorTest, AStorageErrorKeepsTheOriginalMessage) {
  GError* error = g_error_new_literal(SECRET_ERROR, SECRET_ERROR_PROTOCOL, "Received invalid secret from the service");

  EXPECT_EQ(classifyStorageError(error).message, "Received invalid secret from the service");
  g_error_free(error);
}

}  // namespace
}  // namespace qv::plugins::secure_storage
