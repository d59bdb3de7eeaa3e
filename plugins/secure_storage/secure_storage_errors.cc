#include "plugins/secure_storage/secure_storage_errors.h"

#include <gio/gio.h>
#include <libsecret/secret.h>

namespace qv::plugins::secure_storage {
namespace {

bool noProvider(const GError* error) {
  if (error->domain == G_DBUS_ERROR) {
    switch (error->code) {
      case G_DBUS_ERROR_SERVICE_UNKNOWN:
      case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
      case G_DBUS_ERROR_NO_SERVER:
      case G_DBUS_ERROR_DISCONNECTED:
        return true;
      default:
        // A provider that the bus could not start is as absent as none.
        return error->code >= G_DBUS_ERROR_SPAWN_EXEC_FAILED && error->code <= G_DBUS_ERROR_SPAWN_NO_MEMORY;
    }
  }
  // No session bus to reach at all.
  return error->domain == G_IO_ERROR &&
         (error->code == G_IO_ERROR_NOT_FOUND || error->code == G_IO_ERROR_CONNECTION_REFUSED ||
          error->code == G_IO_ERROR_CLOSED);
}

}  // namespace

StorageFailure classifyStorageError(const GError* error) {
  std::string detail = error->message != nullptr ? error->message : "";
  if (noProvider(error)) {
    return {kNoSecretService, "No Secret Service provider is available on the session bus: " + detail};
  }
  if (error->domain == SECRET_ERROR && error->code == SECRET_ERROR_IS_LOCKED) {
    return {kKeyringLocked, "The keyring is locked: " + detail};
  }
  if (error->domain == G_IO_ERROR && error->code == G_IO_ERROR_CANCELLED) {
    return {kKeyringUnlockCancelled, "Unlocking the keyring was cancelled."};
  }
  return {kStorageError, detail};
}

}  // namespace qv::plugins::secure_storage
