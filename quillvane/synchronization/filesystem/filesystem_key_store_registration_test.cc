// Each session's container holds a folder key store of its own.
#include <gtest/gtest.h>

#include <memory>

#include "quillvane/di/di.h"
#include "quillvane/di/di_session.h"
#include "quillvane/di/di_test_world.h"
#include "quillvane/synchronization/filesystem/filesystem_key_store.h"

namespace qv {
namespace {

TEST(FilesystemKeyStoreRegistration, EverySessionRegistersItsOwnStore) {
  test::DiTestWorld world;
  world.run(Di::setup());
  std::shared_ptr<FilesystemKeyStore> first = Di::find<FilesystemKeyStore>();
  ASSERT_TRUE(first);
  // No folder chosen: copying the stored wraps has nowhere to go and does nothing.
  world.run(first->copyStoredRecoveryWrapsToFilesystem());
  world.run(DiSession::teardownSession());
  EXPECT_FALSE(Di::find<FilesystemKeyStore>());

  world.run(Di::setup());
  std::shared_ptr<FilesystemKeyStore> second = Di::find<FilesystemKeyStore>();
  ASSERT_TRUE(second);
  EXPECT_NE(second.get(), first.get());
  world.run(DiSession::teardownSession());
}

}  // namespace
}  // namespace qv
