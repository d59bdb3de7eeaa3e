#include "quillvane/services/profile/current_secure_storage.h"

#include <utility>

namespace qv {
namespace {

struct Stores {
  std::shared_ptr<SecureStorage> device;
  std::shared_ptr<SecureStorage> current;
};

Stores& stores() {
  static Stores instance;
  return instance;
}

std::shared_ptr<SecureStorage> installed(const std::shared_ptr<SecureStorage>& store) {
  if (!store) throw SecureStorageNotInstalledError();
  return store;
}

}  // namespace

void installDeviceSecureStorage(std::shared_ptr<SecureStorage> store) {
  stores().current = store;
  stores().device = std::move(store);
}

std::shared_ptr<SecureStorage> deviceSecureStorage() { return installed(stores().device); }

std::shared_ptr<SecureStorage> secureStorage() { return installed(stores().current); }

void setSecureStorage(std::shared_ptr<SecureStorage> store) { stores().current = std::move(store); }

void resetSecureStorage() { stores().current = stores().device; }

}  // namespace qv
