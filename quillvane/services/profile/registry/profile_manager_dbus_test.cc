// The registry over the session's real keyring, through the secure storage
// plugin: two managers writing at once lose nothing.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/async/combinators.h"
#include "base/async/run.h"
#include "plugins/window_manager/testing/plugin_harness.h"
#include "quillvane/services/profile/plugin_secure_storage.h"
#include "quillvane/services/profile/profile_storage_inventory.h"
#include "quillvane/services/profile/registry/profile_manager.h"

namespace qv {
namespace {

using plugins::testing::PluginHarness;

PluginHarness::Registration secureStoragePluginRegistration() {
  static void* library = dlopen(QV_BUILD_DIR "/bundle/lib/libsecure_storage_plugin.so", RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    throw std::runtime_error(std::string("Build the target secure_storage_plugin first: ") + dlerror());
  }
  void* symbol = dlsym(library, "_Z45secure_storage_plugin_register_with_registrarPN2qv6engine15PluginRegistrarE");
  if (symbol == nullptr) throw std::runtime_error(std::string("No plugin registration: ") + dlerror());
  return reinterpret_cast<PluginHarness::Registration>(symbol);
}

Task<void> resolveAll(ProfileManager& manager, std::vector<std::string> principals) {
  for (auto& principal : principals) co_await manager.resolveOrCreateProfileId(principal);
}

TEST(ProfileManagerKeyringTest, ConcurrentManagersKeepEveryMappingInTheKeyring) {
  PluginHarness harness("SecureStoragePlugin", secureStoragePluginRegistration(), PluginHarness::Surface::Headless);
  auto keyring = std::make_shared<PluginSecureStorage>(harness.messenger());
  runTask(keyring->remove(kLocalProfileRegistryKey));

  ProfileManager first(keyring);
  ProfileManager second(keyring);
  std::vector<Task<void>> work;
  work.push_back(resolveAll(first, {"alice", "carol"}));
  work.push_back(resolveAll(second, {"bob", "dave"}));
  runTask(whenAll(std::move(work)));
  const std::string bootstrap = runTask(second.ensureBootstrapProfileId());
  runTask(first.markActiveProfile(bootstrap));

  LocalProfileRegistry reread = runTask(ProfileManager(keyring).load());
  EXPECT_EQ(reread.profileIdByCanonicalPrincipalId().size(), 4u);
  EXPECT_EQ(reread.bootstrapProfileId(), bootstrap);
  EXPECT_EQ(reread.activeProfileId(), bootstrap);
  runTask(keyring->remove(kLocalProfileRegistryKey));
}

}  // namespace
}  // namespace qv
