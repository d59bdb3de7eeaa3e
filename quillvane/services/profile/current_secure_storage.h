// The process-wide secure stores: the device store (installed once, when the
// plugins are up) and the current store, which is the device store until a
// session set-up puts its profile's scoped view in place. Services take the
// current store when they are constructed. Loop thread only.
#pragma once

#include <memory>
#include <stdexcept>

#include "quillvane/services/profile/secure_storage.h"

namespace qv {

// Asked for a store before installDeviceSecureStorage ran.
class SecureStorageNotInstalledError : public std::logic_error {
 public:
  SecureStorageNotInstalledError() : std::logic_error("The device secure storage is not installed.") {}
};

// Installs the device store and makes it the current store as well.
void installDeviceSecureStorage(std::shared_ptr<SecureStorage> store);

// Throw SecureStorageNotInstalledError before the installation.
std::shared_ptr<SecureStorage> deviceSecureStorage();
std::shared_ptr<SecureStorage> secureStorage();

// Makes `store` the current store; the session set-up passes its profile's view.
void setSecureStorage(std::shared_ptr<SecureStorage> store);
// The current store becomes the device store again (around session transitions).
void resetSecureStorage();

}  // namespace qv
