// Keyring tests reach the real secure-storage plugin the way the runner's
// registrant would link it; the test programs themselves do not link the
// plugins, so the library is loaded from the bundle of the build tree.
#pragma once

#include <dlfcn.h>

#include <stdexcept>
#include <string>

#include "plugins/window_manager/testing/plugin_harness.h"
#include "testing/test_paths.h"

namespace qv::test {

inline plugins::testing::PluginHarness::Registration secureStoragePluginRegistration() {
  static void* library = dlopen((qv::testing::buildDirectory() / "bundle/lib/libsecure_storage_plugin.so").c_str(), RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    throw std::runtime_error(std::string("Build the target secure_storage_plugin first: ") + dlerror());
  }
  // secure_storage_plugin_register_with_registrar(qv::engine::PluginRegistrar*)
  void* symbol = dlsym(library, "_Z45secure_storage_plugin_register_with_registrarPN2qv6engine15PluginRegistrarE");
  if (symbol == nullptr) throw std::runtime_error(std::string("No plugin registration: ") + dlerror());
  return reinterpret_cast<plugins::testing::PluginHarness::Registration>(symbol);
}

}  // namespace qv::test
