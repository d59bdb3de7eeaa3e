#include "quillvane/platform/platform_channel.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/async/errors.h"
#include "base/async/run.h"
#include "engine/main_loop_messenger.h"
#include "quillvane/platform/testing/fake_platform_end.h"

namespace qv::platform {
namespace {

using engine::Value;
using testing::FakePlatformEnd;

class PlatformChannelTest : public ::testing::Test {
 protected:
  // Spins the loop until every call and answer already sent has arrived.
  void deliver() {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
  }

  engine::MainLoopMessenger messenger_;
  FakePlatformEnd plugin_{messenger_, "quillvane/test"};
  PlatformChannel channel_{messenger_, "quillvane/test"};
};

TEST_F(PlatformChannelTest, InvokeGivesThePluginsValue) {
  plugin_.answer("getThing", Value{{"a", 1}});

  Value result = runTask(channel_.invoke("getThing", Value{{"which", "first"}}));

  EXPECT_EQ(result, (Value{{"a", 1}}));
  EXPECT_EQ(plugin_.lastCall().arguments, (Value{{"which", "first"}}));
}

TEST_F(PlatformChannelTest, AnErrorAnswerBecomesAPlatformException) {
  plugin_.fail("read", "KeyringLocked", "The keyring is locked.", Value{{"domain", "secret-error"}});

  try {
    runTask(channel_.invoke("read"));
    FAIL() << "no exception";
  } catch (const PlatformException& error) {
    EXPECT_EQ(error.code(), "KeyringLocked");
    EXPECT_EQ(error.message(), "The keyring is locked.");
    EXPECT_EQ(error.details(), (Value{{"domain", "secret-error"}}));
    EXPECT_STREQ(error.what(), "PlatformException(KeyringLocked, The keyring is locked.)");
  }
}

TEST_F(PlatformChannelTest, ACallWithoutAPluginFailsWithMissingPlugin) {
  PlatformChannel lonely(messenger_, "quillvane/nobody");

  try {
    runTask(lonely.invoke("anything"));
    FAIL() << "no exception";
  } catch (const PlatformException& error) {
    EXPECT_EQ(error.code(), "MissingPlugin");
  }
}

TEST_F(PlatformChannelTest, NothingIsSentUntilTheTaskIsAwaited) {
  Task<Value> pending = channel_.invoke("later");
  deliver();
  EXPECT_TRUE(plugin_.calls().empty());

  runTask(std::move(pending));

  EXPECT_EQ(plugin_.calls().size(), 1u);
}

TEST_F(PlatformChannelTest, EventsReachTheirHandlerByName) {
  std::vector<Value> seen;
  channel_.onEvent("onPing", [&](const Value& arguments) { seen.push_back(arguments); });

  plugin_.sendEvent("onPing", Value{{"n", 1}});
  plugin_.sendEvent("onPong", Value{{"n", 2}});
  deliver();

  EXPECT_THAT(seen, ::testing::ElementsAre(Value{{"n", 1}}));
}

TEST_F(PlatformChannelTest, AnEventWithoutAHandlerIsAnsweredNotImplemented) {
  channel_.onEvent("onPing", [](const Value&) {});
  engine::MethodChannel platform(messenger_, "quillvane/test", engine::ChannelSide::Platform);
  std::optional<engine::MethodOutcome> outcome;

  platform.invokeMethod("onUnknown", nullptr, [&](engine::MethodOutcome result) { outcome = std::move(result); });
  deliver();

  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(outcome->error().code, "NotImplemented");
}

// A messenger whose view went with the call in flight: the call is dropped
// unanswered, its result callback destroyed without being run.
class DroppingMessenger final : public engine::Messenger {
 public:
  void setHandler(const std::string&, engine::ChannelSide, engine::MethodChannel::Handler) override {}
  void removeHandler(const std::string&, engine::ChannelSide) override {}
  void send(const std::string&, engine::ChannelSide, engine::MethodCall,
            engine::MethodChannel::ResultCallback onResult) override {
    onResult = nullptr;
  }
};

TEST_F(PlatformChannelTest, ACallDroppedUnansweredFailsItsTaskInsteadOfLeavingItWaiting) {
  DroppingMessenger dropping;
  PlatformChannel channel(dropping, "quillvane/gone");

  EXPECT_THROW(runTask(channel.invoke("read")), BrokenPromiseError);
}

TEST_F(PlatformChannelTest, AResultOfTheWrongShapeIsAnInvalidResult) {
  Value result = "not a number";

  try {
    readResult("getCount", [&] { return result.get<int>(); });
    FAIL() << "no exception";
  } catch (const PlatformException& error) {
    EXPECT_EQ(error.code(), kInvalidResult);
    EXPECT_THAT(error.message(), ::testing::HasSubstr("getCount"));
  }
}

}  // namespace
}  // namespace qv::platform
