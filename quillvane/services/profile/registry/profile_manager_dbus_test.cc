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
#include "quillvane/services/profile/testing/secure_storage_plugin_loader.h"

namespace qv {
namespace {

using plugins::testing::PluginHarness;

using ::qv::test::secureStoragePluginRegistration;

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
