// A staged set-up import that fails at any one of its storage writes leaves
// what the next run needs: the run after it completes the import.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "quillvane/services/keys/testing/failure_text.h"
#include "quillvane/services/keys/testing/key_manager_world.h"
#include "quillvane/services/keys/testing/staged_setup.h"

namespace qv::keys::test {
namespace {

using crypto::SecretKey;

constexpr char kUser[] = "user-1";
const SecretKey kUmk(crypto::Bytes(32, 0x51));
const SecretKey kDek(crypto::Bytes(32, 0x61));
const SecretKey kCode(crypto::asBytes("1234-5678-9abc-def0"));

struct ImportWorld {
  ImportWorld() {
    EpochKeyManagerOptions options;
    options.personalSetupImportGuard = [](std::string, std::string, std::string) -> Task<void> { co_return; };
    world = std::make_unique<KeyManagerWorld>(options, failing);
    world->signIn(kUser);
  }
  std::string import(EpochKeyManager& manager, const StagedSetup& staged) {
    return failureOf(manager.importPersonalAccessSetupStaging(kUser, staged.dekWrap, std::nullopt, kCode, "req-1",
                                                       staged.keypair, staged.umkWrap));
  }

  std::shared_ptr<FailingWritesStorage> failing =
      std::make_shared<FailingWritesStorage>(std::make_shared<qv::test::InMemorySecureStorage>());
  std::unique_ptr<KeyManagerWorld> world;
};

TEST(StagedSetupImportRerunTest, ARerunAfterAFailedWriteCompletesTheImport) {
  std::size_t writes = 0;
  {
    ImportWorld dry;
    std::unique_ptr<EpochKeyManager> maker = dry.world->newManager();
    const StagedSetup staged = runTask(stageSetup(*maker, kUmk, "umk-s", kDek, "dek-s", kCode, kUser));
    dry.failing->arm(std::nullopt);
    std::unique_ptr<EpochKeyManager> manager = dry.world->newManager();
    ASSERT_EQ(dry.import(*manager, staged), "(no failure)");
    writes = dry.failing->writes();
  }
  ASSERT_GE(writes, 2u);

  for (std::size_t failAt = 1; failAt <= writes; ++failAt) {
    SCOPED_TRACE("write " + std::to_string(failAt) + " of " + std::to_string(writes) + " fails");
    ImportWorld world;
    std::unique_ptr<EpochKeyManager> maker = world.world->newManager();
    const StagedSetup staged = runTask(stageSetup(*maker, kUmk, "umk-s", kDek, "dek-s", kCode, kUser));
    std::unique_ptr<EpochKeyManager> manager = world.world->newManager();
    world.failing->arm(failAt);
    EXPECT_EQ(world.import(*manager, staged), "injected secure-storage write failure");
    // A failed run keeps no UMK that is not durable.
    const bool durable = runTask(manager->hasDurableUmk("umk-s"));
    EXPECT_EQ(EpochKeyManagerTestAccess(*manager).umkKeysById().contains("umk-s"), durable);

    world.failing->arm(std::nullopt);
    EXPECT_EQ(world.import(*manager, staged), "(no failure)");
    EXPECT_EQ(manager->getPersonalDek("dek-s"), kDek);

    // What a new session finds.
    std::unique_ptr<EpochKeyManager> next = world.world->newManager();
    EXPECT_EQ(runTask(next->resolveUmk("umk-s"))->key, kUmk);
    const crypto::DekResolutionResult dek = runTask(next->resolvePersonalDekById("dek-s"));
    EXPECT_EQ(dek.status, crypto::DekResolutionStatus::ok);
    EXPECT_EQ(dek.key, kDek);
  }
}

}  // namespace
}  // namespace qv::keys::test
