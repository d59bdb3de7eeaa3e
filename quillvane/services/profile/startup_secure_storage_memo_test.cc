#include "quillvane/services/profile/startup_secure_storage_memo.h"

#include <gtest/gtest.h>

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/async/combinators.h"
#include "base/async/completer.h"
#include "base/async/run.h"
#include "quillvane/platform/platform_exception.h"
#include "quillvane/services/profile/testing/forwarding_secure_storage.h"
#include "quillvane/services/profile/testing/secure_storage_contract.h"
#include "testing/fakes/in_memory_secure_storage.h"

namespace qv {
namespace {

// Inside a start the memo still keeps every promise of a device store.
struct RememberingDevice {
  std::shared_ptr<SecureStorage> store() {
    memo->begin();
    return memo;
  }
  std::shared_ptr<StartupSecureStorageMemo> memo =
      std::make_shared<StartupSecureStorageMemo>(std::make_shared<test::InMemorySecureStorage>());
};

}  // namespace

namespace test {
INSTANTIATE_TYPED_TEST_SUITE_P(RememberingInAStart, SecureStorageContract, ::testing::Types<RememberingDevice>);
}  // namespace test

namespace {

using std::optional;
using std::string;

// Holds each read until released, then answers what the key held when the
// read reached it: a keyring round trip that another call overtakes.
class HeldReads final : public qv::test::ForwardingSecureStorage {
 public:
  using ForwardingSecureStorage::ForwardingSecureStorage;

  Task<optional<string>> read(string key) override {
    optional<string> value = co_await inner().read(std::move(key));
    Task<void> released = release_.future();
    co_await std::move(released);
    co_return value;
  }

  void release() { release_.complete(); }

 private:
  Completer<void> release_;
};

class StartupSecureStorageMemoTest : public ::testing::Test {
 protected:
  optional<string> read(const string& key) { return runTask(memo->read(key)); }
  // The reads that reached the keyring so far.
  std::size_t keyringCalls() const { return keyring->callCount(); }

  std::shared_ptr<test::InMemorySecureStorage> keyring =
      std::make_shared<test::InMemorySecureStorage>(std::map<string, string>{{"registry", "v1"}});
  std::shared_ptr<StartupSecureStorageMemo> memo = std::make_shared<StartupSecureStorageMemo>(keyring);
};

TEST_F(StartupSecureStorageMemoTest, InAStartEachKeyIsReadFromTheKeyringOnce) {
  memo->begin();
  EXPECT_EQ(read("registry"), optional<string>("v1"));
  EXPECT_EQ(read("never-written"), std::nullopt);
  const std::size_t first = keyringCalls();

  EXPECT_EQ(read("registry"), optional<string>("v1"));
  EXPECT_EQ(read("never-written"), std::nullopt);
  EXPECT_EQ(keyringCalls(), first);
}

TEST_F(StartupSecureStorageMemoTest, OutsideAStartEveryReadReachesTheKeyring) {
  struct Row {
    const char* when;
    std::function<void(StartupSecureStorageMemo&)> setUp;
  };
  const std::vector<Row> rows = {
      {"before the first start", [](StartupSecureStorageMemo&) {}},
      {"after a start ended",
       [](StartupSecureStorageMemo& memo) {
         memo.begin();
         runTask(memo.read("registry"));
         memo.end();
       }},
  };
  for (const Row& row : rows) {
    keyring = std::make_shared<test::InMemorySecureStorage>(std::map<string, string>{{"registry", "v1"}});
    memo = std::make_shared<StartupSecureStorageMemo>(keyring);
    row.setUp(*memo);
    const std::size_t before = keyringCalls();
    read("registry");
    read("registry");
    EXPECT_EQ(keyringCalls(), before + 2) << row.when;
  }
}

TEST_F(StartupSecureStorageMemoTest, ANewStartForgetsWhatTheLastOneRead) {
  memo->begin();
  read("registry");
  runTask(keyring->write("registry", "v2"));
  memo->begin();

  EXPECT_EQ(read("registry"), optional<string>("v2"));
}

TEST_F(StartupSecureStorageMemoTest, WritesAndRemovalsReachTheKeyringAndAnswerLaterReads) {
  memo->begin();
  read("registry");
  runTask(memo->write("registry", "v2"));
  runTask(memo->write("token", "t"));
  runTask(memo->remove("registry"));
  const std::size_t after = keyringCalls();

  EXPECT_EQ(read("registry"), std::nullopt);
  EXPECT_EQ(read("token"), optional<string>("t"));
  EXPECT_EQ(keyringCalls(), after);
  EXPECT_EQ(keyring->entries(), (std::map<string, string>{{"token", "t"}}));
}

TEST_F(StartupSecureStorageMemoTest, AFailedCallIsNotRememberedAndFailsAsTheKeyringDid) {
  const auto locked = std::make_exception_ptr(platform::PlatformException("KeyringLocked", "The keyring is locked."));
  struct Row {
    const char* call;
    std::function<Task<void>(SecureStorage&)> failing;
  };
  const std::vector<Row> rows = {
      {"read", [](SecureStorage& store) -> Task<void> { co_await store.read("registry"); }},
      {"write", [](SecureStorage& store) { return store.write("registry", "lost"); }},
      {"remove", [](SecureStorage& store) { return store.remove("registry"); }},
  };
  for (const Row& row : rows) {
    keyring = std::make_shared<test::InMemorySecureStorage>(std::map<string, string>{{"registry", "v1"}});
    memo = std::make_shared<StartupSecureStorageMemo>(keyring);
    memo->begin();
    keyring->failWith(locked);
    EXPECT_THROW(runTask(row.failing(*memo)), platform::PlatformException) << row.call;
    EXPECT_THROW(read("registry"), platform::PlatformException) << row.call << ": the locked keyring answers";

    keyring->clearFailure();
    const std::size_t before = keyringCalls();
    EXPECT_EQ(read("registry"), optional<string>("v1")) << row.call;
    EXPECT_EQ(keyringCalls(), before + 1) << row.call;
  }
}

TEST_F(StartupSecureStorageMemoTest, AReadOvertakenByAWriteIsNotKept) {
  auto held = std::make_shared<HeldReads>(keyring);
  memo = std::make_shared<StartupSecureStorageMemo>(held);
  memo->begin();

  std::vector<Task<void>> calls;
  calls.push_back([](std::shared_ptr<StartupSecureStorageMemo> memo) -> Task<void> {
    optional<string> stale = co_await memo->read("registry");
    EXPECT_EQ(stale, optional<string>("v1"));
  }(memo));
  calls.push_back([](std::shared_ptr<StartupSecureStorageMemo> memo, std::shared_ptr<HeldReads> held) -> Task<void> {
    co_await memo->write("registry", "v2");
    held->release();
  }(memo, held));
  runTask(whenAll(std::move(calls)));

  EXPECT_EQ(read("registry"), optional<string>("v2"));
}

}  // namespace
}  // namespace qv
