#include "quillvane/services/profile/profile_scoped_secure_storage.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "base/async/run.h"
#include "quillvane/config/app_config_errors.h"
#include "quillvane/platform/platform_exception.h"
#include "quillvane/services/profile/current_secure_storage.h"
#include "quillvane/services/profile/testing/secure_storage_contract.h"
#include "testing/fakes/in_memory_secure_storage.h"

namespace qv {
namespace {

struct InMemoryDevice {
  std::shared_ptr<SecureStorage> store() { return storage; }
  std::shared_ptr<test::InMemorySecureStorage> storage = std::make_shared<test::InMemorySecureStorage>();
};

}  // namespace

namespace test {
INSTANTIATE_TYPED_TEST_SUITE_P(InMemory, SecureStorageContract, ::testing::Types<InMemoryDevice>);
}  // namespace test

namespace {

const std::string kProfileA = "p_0f8fad5b-d9cb-469f-a165-70867728950e";

TEST(ProfileScopedSecureStorageTest, KeyringErrorsPassThroughUnchanged) {
  auto device = std::make_shared<test::InMemorySecureStorage>();
  device->failWith(std::make_exception_ptr(platform::PlatformException("KeyringLocked", "The keyring is locked.")));
  ProfileScopedSecureStorage store(kProfileA, device);

  auto expectLocked = [](auto&& call) {
    try {
      call();
      ADD_FAILURE() << "no error";
    } catch (const platform::PlatformException& error) {
      EXPECT_EQ(error.code(), "KeyringLocked");
    }
  };
  expectLocked([&] { runTask(store.read("access_token")); });
  expectLocked([&] { runTask(store.write("access_token", "t")); });
  expectLocked([&] { runTask(store.remove("access_token")); });
  expectLocked([&] { runTask(store.readAll()); });
  EXPECT_TRUE(device->entries().empty());
}

TEST(ProfileScopedSecureStorageTest, OnlyValidProfileIdsGetANamespace) {
  auto device = std::make_shared<test::InMemorySecureStorage>();
  for (const std::string id : {"p_0F8FAD5B-D9CB-469F-A165-70867728950E", "p_0f8fad5b-d9cb-169f-a165-70867728950e",
                               "p_0f8fad5b-d9cb-469f-a165-70867728950e/symmetric_key-", "", "p_"}) {
    EXPECT_THROW(ProfileScopedSecureStorage(id, device), InvalidProfileIdError) << id;
  }
}

TEST(CurrentSecureStorageTest, SessionStoreReplacesAndFallsBackToTheDeviceStore) {
  auto device = std::make_shared<test::InMemorySecureStorage>();
  installDeviceSecureStorage(device);
  EXPECT_EQ(secureStorage(), device);

  auto scoped = std::make_shared<ProfileScopedSecureStorage>(kProfileA, device);
  setSecureStorage(scoped);
  EXPECT_EQ(secureStorage(), scoped);
  EXPECT_EQ(deviceSecureStorage(), device);

  resetSecureStorage();
  EXPECT_EQ(secureStorage(), device);
}

}  // namespace
}  // namespace qv
