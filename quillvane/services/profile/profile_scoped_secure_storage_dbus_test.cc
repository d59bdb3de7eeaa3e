// The secure-store contract against the session's real keyring, through the
// real secure storage plugin and the application's client.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "plugins/window_manager/testing/plugin_harness.h"
#include "quillvane/services/profile/plugin_secure_storage.h"
#include "quillvane/services/profile/testing/secure_storage_contract.h"

namespace qv {
namespace {

using plugins::testing::PluginHarness;

// The plugin library is loaded from the bundle as the runner's registrant
// would link it; the test program itself does not link the plugins.
PluginHarness::Registration secureStoragePluginRegistration() {
  static void* library = dlopen(QV_BUILD_DIR "/bundle/lib/libsecure_storage_plugin.so", RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    throw std::runtime_error(std::string("Build the target secure_storage_plugin first: ") + dlerror());
  }
  // secure_storage_plugin_register_with_registrar(qv::engine::PluginRegistrar*)
  void* symbol = dlsym(library, "_Z45secure_storage_plugin_register_with_registrarPN2qv6engine15PluginRegistrarE");
  if (symbol == nullptr) throw std::runtime_error(std::string("No plugin registration: ") + dlerror());
  return reinterpret_cast<PluginHarness::Registration>(symbol);
}

class KeyringDevice {
 public:
  std::shared_ptr<SecureStorage> store() { return storage_; }

 private:
  PluginHarness harness_{"SecureStoragePlugin", secureStoragePluginRegistration(), PluginHarness::Surface::Headless};
  std::shared_ptr<PluginSecureStorage> storage_ = std::make_shared<PluginSecureStorage>(harness_.messenger());
};

}  // namespace

namespace test {
INSTANTIATE_TYPED_TEST_SUITE_P(Keyring, SecureStorageContract, ::testing::Types<KeyringDevice>);
}  // namespace test
}  // namespace qv
