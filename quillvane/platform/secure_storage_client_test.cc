#include "quillvane/platform/secure_storage_client.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include "base/async/detach.h"
#include "base/async/run.h"
#include "engine/engine.h"
#include "engine/main_loop_messenger.h"
#include "quillvane/platform/testing/fake_platform_end.h"

namespace qv::platform {
namespace {

using engine::Value;
using testing::FakePlatformEnd;

class SecureStorageClientTest : public ::testing::Test {
 protected:
  engine::MainLoopMessenger messenger_;
  FakePlatformEnd plugin_{messenger_, "quillvane/secure_storage"};
  SecureStorageClient client_{messenger_};
};

// Reads a token and writes how the read ended: "answered", a platform
// error's code, or "another failure".
Task<void> readTokenInto(std::shared_ptr<SecureStorageClient> client, std::optional<std::string>& outcome) {
  try {
    co_await client->read("access_token");
    outcome = "answered";
  } catch (const PlatformException& error) {
    outcome = error.code();
  } catch (...) {
    outcome = "another failure";
  }
}

// A read the keyring never answers, in flight while the view closes: the
// waiting task hears "Cancelled" and runs to its end once the program's last
// loop turns run, instead of staying suspended with all it holds.
TEST(SecureStorageClientShutdownTest, AReadInFlightWhenTheViewClosesEndsCancelled) {
  auto messenger = std::make_unique<engine::MainLoopMessenger>();
  std::optional<engine::MethodResponder> unanswered;
  engine::MethodChannel keyring(*messenger, "quillvane/secure_storage", engine::ChannelSide::Platform);
  keyring.setMethodCallHandler(
      [&unanswered](const engine::MethodCall&, engine::MethodResponder responder) { unanswered.emplace(std::move(responder)); });
  auto client = std::make_shared<SecureStorageClient>(*messenger);
  std::optional<std::string> ended;
  detach(readTokenInto(client, ended));
  while (!unanswered) g_main_context_iteration(nullptr, TRUE);

  messenger->shutDown();
  qv_engine_finish_pending_work();

  EXPECT_EQ(ended, std::optional<std::string>("Cancelled"));
  unanswered.reset();
}

// A read the keyring has answered, its answer queued but not yet handed over
// while the view closes: the waiting task hears "Cancelled" too, and nothing
// it held is left behind once the view and its queue are gone.
TEST(SecureStorageClientShutdownTest, AReadWhoseAnswerIsQueuedWhenTheViewClosesEndsCancelled) {
  auto messenger = std::make_unique<engine::MainLoopMessenger>();
  bool answered = false;
  auto keyring = std::make_unique<engine::MethodChannel>(*messenger, "quillvane/secure_storage",
                                                         engine::ChannelSide::Platform);
  keyring->setMethodCallHandler([&answered](const engine::MethodCall&, engine::MethodResponder responder) {
    responder.success("secret");
    answered = true;
  });
  auto client = std::make_shared<SecureStorageClient>(*messenger);
  std::optional<std::string> ended;
  detach(readTokenInto(client, ended));
  // The turn that delivers the call queues its answer for a later one.
  while (!answered) g_main_context_iteration(nullptr, TRUE);
  ASSERT_FALSE(ended.has_value());

  messenger->shutDown();
  client.reset();
  keyring.reset();
  messenger.reset();
  qv_engine_finish_pending_work();

  EXPECT_EQ(ended, std::optional<std::string>("Cancelled"));
#if defined(__SANITIZE_ADDRESS__)
  EXPECT_EQ(__lsan_do_recoverable_leak_check(), 0) << "the shutdown left allocations behind";
#endif
}

TEST_F(SecureStorageClientTest, ReadGivesTheTextOrNothing) {
  plugin_.answer("read", "secret");
  EXPECT_EQ(runTask(client_.read("access_token")), std::optional<std::string>("secret"));
  EXPECT_EQ(plugin_.lastCall().arguments, (Value{{"key", "access_token"}}));

  plugin_.answer("read", nullptr);
  EXPECT_EQ(runTask(client_.read("access_token")), std::nullopt);
}

TEST_F(SecureStorageClientTest, WriteRemoveAndContainsSendTheirCalls) {
  runTask(client_.write("k", "v"));
  EXPECT_EQ(plugin_.lastCall().method, "write");
  EXPECT_EQ(plugin_.lastCall().arguments, (Value{{"key", "k"}, {"value", "v"}}));

  runTask(client_.remove("k"));
  EXPECT_EQ(plugin_.lastCall().method, "delete");
  EXPECT_EQ(plugin_.lastCall().arguments, (Value{{"key", "k"}}));

  plugin_.answer("containsKey", true);
  EXPECT_TRUE(runTask(client_.containsKey("k")));
}

TEST_F(SecureStorageClientTest, ReadAllGivesEveryEntry) {
  plugin_.answer("readAll", {{"a", "1"}, {"profile/p_1/access_token", "ü"}});

  std::map<std::string, std::string> expected = {{"a", "1"}, {"profile/p_1/access_token", "ü"}};
  EXPECT_EQ(runTask(client_.readAll()), expected);
}

TEST_F(SecureStorageClientTest, KeyringErrorsKeepTheirCodes) {
  for (const char* code : {"KeyringLocked", "KeyringUnlockCancelled", "NoSecretService", "StorageError"}) {
    plugin_.fail("read", code, "message");
    try {
      runTask(client_.read("k"));
      FAIL() << "no exception for " << code;
    } catch (const PlatformException& error) {
      EXPECT_EQ(error.code(), code);
    }
  }
}

}  // namespace
}  // namespace qv::platform
