#include "engine/main_loop_messenger.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace qv::engine {
namespace {

constexpr const char* kChannel = "test/channel";

// Runs every delivery that is due, without blocking.
void drain() {
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
}

class MessengerTest : public testing::Test {
 protected:
  std::optional<MethodOutcome> call(MethodChannel& from, const std::string& method, Value arguments = nullptr) {
    std::optional<MethodOutcome> outcome;
    from.invokeMethod(method, std::move(arguments), [&outcome](MethodOutcome result) { outcome = std::move(result); });
    drain();
    return outcome;
  }

  void echoOnApplicationEnd() {
    application.setMethodCallHandler(
        [](const MethodCall& call, MethodResponder responder) { responder.success(call.arguments); });
  }

  MainLoopMessenger messenger;
  MethodChannel platform{messenger, kChannel, ChannelSide::Platform};
  MethodChannel application{messenger, kChannel, ChannelSide::Application};
};

TEST_F(MessengerTest, SuccessCarriesTheHandlersValueBack) {
  application.setMethodCallHandler([](const MethodCall& call, MethodResponder responder) {
    responder.success({{"method", call.method}, {"arguments", call.arguments}});
  });

  std::optional<MethodOutcome> outcome = call(platform, "describe", {{"id", 7}});

  ASSERT_TRUE(outcome.has_value());
  ASSERT_TRUE(outcome->ok());
  EXPECT_EQ(outcome->value(), (Value{{"method", "describe"}, {"arguments", {{"id", 7}}}}));
}

TEST_F(MessengerTest, ErrorCarriesCodeMessageAndDetails) {
  platform.setMethodCallHandler([](const MethodCall&, MethodResponder responder) {
    responder.error("KeyringLocked", "The keyring is locked.", {{"attempts", 2}});
  });

  std::optional<MethodOutcome> outcome = call(application, "read", {{"key", "k"}});

  ASSERT_TRUE(outcome.has_value());
  ASSERT_FALSE(outcome->ok());
  EXPECT_EQ(outcome->error().code, "KeyringLocked");
  EXPECT_EQ(outcome->error().message, "The keyring is locked.");
  EXPECT_EQ(outcome->error().details, (Value{{"attempts", 2}}));
}

struct UnansweredCase {
  std::string name;
  std::function<void(MethodChannel&)> install;
  std::string code;
  std::string message;  // empty: not checked
};

TEST_F(MessengerTest, CallsTheHandlerDoesNotAnswerCompleteWithAnError) {
  std::vector<std::unique_ptr<MethodResponder>> kept;
  const std::vector<UnansweredCase> cases = {
      {"no handler", [](MethodChannel&) {}, "MissingPlugin", "No handler for probe on channel test/channel."},
      {"handler removed",
       [](MethodChannel& end) {
         end.setMethodCallHandler([](const MethodCall&, MethodResponder r) { r.success(); });
         end.setMethodCallHandler({});
       },
       "MissingPlugin", ""},
      {"responder dropped", [](MethodChannel& end) { end.setMethodCallHandler([](const MethodCall&, MethodResponder) {}); },
       "NoResponse", ""},
      {"handler throws",
       [](MethodChannel& end) {
         end.setMethodCallHandler(
             [](const MethodCall&, MethodResponder) { throw std::runtime_error("disk on fire"); });
       },
       "HandlerException", "disk on fire"},
      {"handler throws a non-exception",
       [](MethodChannel& end) { end.setMethodCallHandler([](const MethodCall&, MethodResponder) { throw 42; }); },
       "HandlerException", ""},
      {"handler keeps the responder and throws",
       [&kept](MethodChannel& end) {
         end.setMethodCallHandler([&kept](const MethodCall&, MethodResponder r) {
           kept.push_back(std::make_unique<MethodResponder>(std::move(r)));
           throw std::runtime_error("late failure");
         });
       },
       "HandlerException", "late failure"},
      {"method not implemented",
       [](MethodChannel& end) { end.setMethodCallHandler([](const MethodCall&, MethodResponder r) { r.notImplemented(); }); },
       "NotImplemented", ""},
  };

  for (const UnansweredCase& row : cases) {
    SCOPED_TRACE(row.name);
    MainLoopMessenger fresh;
    MethodChannel caller(fresh, kChannel, ChannelSide::Application);
    MethodChannel callee(fresh, kChannel, ChannelSide::Platform);
    row.install(callee);

    std::optional<MethodOutcome> outcome = call(caller, "probe");

    ASSERT_TRUE(outcome.has_value());
    ASSERT_FALSE(outcome->ok());
    EXPECT_EQ(outcome->error().code, row.code);
    if (!row.message.empty()) {
      EXPECT_EQ(outcome->error().message, row.message);
    }
  }
}

TEST_F(MessengerTest, AnswerBeforeAThrowStands) {
  int results = 0;
  std::optional<MethodOutcome> outcome;
  application.setMethodCallHandler([](const MethodCall&, MethodResponder responder) {
    responder.success("done");
    throw std::runtime_error("after the answer");
  });

  platform.invokeMethod("work", nullptr, [&](MethodOutcome result) {
    ++results;
    outcome = std::move(result);
  });
  drain();

  EXPECT_EQ(results, 1);
  ASSERT_TRUE(outcome && outcome->ok());
  EXPECT_EQ(outcome->value(), "done");
}

TEST_F(MessengerTest, EventsFromThePlatformEndReachTheApplication) {
  std::vector<MethodCall> events;
  application.setMethodCallHandler([&events](const MethodCall& call, MethodResponder responder) {
    events.push_back(call);
    responder.success();
  });

  platform.invokeMethod("onCloseRequested", nullptr);
  platform.invokeMethod("onTrayMenuItemClick", {{"id", "quit"}});
  drain();

  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].method, "onCloseRequested");
  EXPECT_EQ(events[1].method, "onTrayMenuItemClick");
  EXPECT_EQ(events[1].arguments, (Value{{"id", "quit"}}));
}

TEST_F(MessengerTest, NumbersKeepTheirKindAcrossTheChannel) {
  echoOnApplicationEnd();
  const std::vector<Value> values = {
      1,     1.0, -3, 2.5, 0.1 + 0.2, 9007199254740993LL, 18446744073709551615ULL, -0.0,
      "1.0", true, nullptr, Value::array(), Value::object(), {{"nested", {1, 2.0, {{"deep", 3}}}}},
  };

  for (const Value& sent : values) {
    SCOPED_TRACE(sent.dump());
    std::optional<MethodOutcome> outcome = call(platform, "echo", sent);
    ASSERT_TRUE(outcome && outcome->ok());
    const Value& received = outcome->value();
    EXPECT_EQ(received.dump(), sent.dump());
    EXPECT_EQ(received.is_number_float(), sent.is_number_float());
    EXPECT_EQ(received.is_number_integer(), sent.is_number_integer());
  }
}

TEST_F(MessengerTest, HandlerAndResultAlwaysRunLaterOnTheLoop) {
  bool handlerRan = false;
  bool resultArrived = false;
  bool resultArrivedInsideHandler = false;
  application.setMethodCallHandler([&](const MethodCall&, MethodResponder responder) {
    handlerRan = true;
    responder.success(1);
    resultArrivedInsideHandler = resultArrived;
  });

  platform.invokeMethod("now", nullptr, [&](MethodOutcome) { resultArrived = true; });
  EXPECT_FALSE(handlerRan);
  EXPECT_FALSE(resultArrived);

  drain();
  EXPECT_TRUE(handlerRan);
  EXPECT_TRUE(resultArrived);
  EXPECT_FALSE(resultArrivedInsideHandler);
}

TEST_F(MessengerTest, MissingPluginIsReportedLaterToo) {
  bool resultArrived = false;
  application.invokeMethod("nobody", nullptr, [&](MethodOutcome) { resultArrived = true; });
  EXPECT_FALSE(resultArrived);
  drain();
  EXPECT_TRUE(resultArrived);
}

TEST_F(MessengerTest, CallsAndResultsKeepTheOrderTheyWereSentIn) {
  std::vector<int> handled;
  std::vector<int> answered;
  echoOnApplicationEnd();
  platform.setMethodCallHandler([&handled](const MethodCall& call, MethodResponder responder) {
    handled.push_back(call.arguments.get<int>());
    responder.success(call.arguments);
  });

  for (int i = 0; i < 5; ++i) {
    application.invokeMethod("n", i, [&answered](MethodOutcome outcome) { answered.push_back(outcome.value().get<int>()); });
  }
  drain();

  EXPECT_EQ(handled, (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_EQ(answered, (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST_F(MessengerTest, ALaterAnswerCompletesTheCallOnce) {
  std::optional<MethodResponder> pending;
  int results = 0;
  application.setMethodCallHandler(
      [&pending](const MethodCall&, MethodResponder responder) { pending.emplace(std::move(responder)); });

  platform.invokeMethod("slow", nullptr, [&results](MethodOutcome outcome) {
    ++results;
    EXPECT_EQ(outcome.value(), "finally");
  });
  drain();
  EXPECT_EQ(results, 0);

  pending->success("finally");
  pending->success("again");
  pending.reset();
  drain();
  EXPECT_EQ(results, 1);
}

TEST_F(MessengerTest, TextThatIsNotUtf8CompletesWithCodecError) {
  application.setMethodCallHandler(
      [](const MethodCall&, MethodResponder responder) { responder.success(std::string("bad \xff result")); });

  std::optional<MethodOutcome> badArguments = call(platform, "write", std::string("bad \xff argument"));
  std::optional<MethodOutcome> badResult = call(platform, "read");

  ASSERT_TRUE(badArguments && !badArguments->ok());
  EXPECT_EQ(badArguments->error().code, "CodecError");
  ASSERT_TRUE(badResult && !badResult->ok());
  EXPECT_EQ(badResult->error().code, "CodecError");
}

TEST_F(MessengerTest, ACallOnlyChannelObjectLeavesAnotherObjectsHandlerInPlace) {
  echoOnApplicationEnd();
  { MethodChannel callOnly(messenger, kChannel, ChannelSide::Application); }

  std::optional<MethodOutcome> outcome = call(platform, "echo", "still here");

  ASSERT_TRUE(outcome && outcome->ok());
  EXPECT_EQ(outcome->value(), "still here");
}

TEST_F(MessengerTest, AThrowingResultCallbackDoesNotStopLaterDeliveries) {
  echoOnApplicationEnd();
  std::optional<MethodOutcome> second;
  platform.invokeMethod("first", 1, [](MethodOutcome) { throw std::runtime_error("caller bug"); });
  platform.invokeMethod("second", 2, [&second](MethodOutcome outcome) { second = std::move(outcome); });
  drain();

  ASSERT_TRUE(second && second->ok());
  EXPECT_EQ(second->value(), 2);
}

// The view, and with it the messenger, can go away at any point: in the middle
// of a call, or from inside a handler (a plugin destroying the window).
class MessengerLifetimeTest : public testing::Test {
 protected:
  std::unique_ptr<MainLoopMessenger> messenger = std::make_unique<MainLoopMessenger>();
  std::unique_ptr<MethodChannel> platform =
      std::make_unique<MethodChannel>(*messenger, kChannel, ChannelSide::Platform);
  std::unique_ptr<MethodChannel> application =
      std::make_unique<MethodChannel>(*messenger, kChannel, ChannelSide::Application);

  void destroyMessenger() {
    platform.reset();
    application.reset();
    messenger.reset();
  }
};

// What each call's callback heard, in the order it heard it.
using Heard = std::vector<std::pair<std::string, std::string>>;

MethodChannel::ResultCallback recordInto(Heard& heard, std::string call) {
  return [&heard, call = std::move(call)](MethodOutcome outcome) {
    heard.emplace_back(call, outcome.ok() ? outcome.value().dump() : outcome.error().code);
  };
}

// The loop may never run again once the view goes: every caller still
// waiting hears at once that its call was cancelled, whether the call is held
// by a handler, still queued, or answered with the answer still queued; and
// nothing after that.
TEST_F(MessengerLifetimeTest, AShutdownCancelsEveryCallWhoseCallerStillWaitsAtOnce) {
  std::optional<MethodResponder> kept;
  Heard heard;
  platform->setMethodCallHandler([&kept](const MethodCall& call, MethodResponder responder) {
    if (call.method == "held") {
      kept.emplace(std::move(responder));
    } else {
      responder.success(call.method);
    }
  });
  application->invokeMethod("held", nullptr, recordInto(heard, "held"));
  drain();
  application->invokeMethod("answered", nullptr, recordInto(heard, "answered"));
  ASSERT_TRUE(g_main_context_iteration(nullptr, FALSE));  // delivered, its answer queued
  application->invokeMethod("queued", nullptr, recordInto(heard, "queued"));
  ASSERT_TRUE(heard.empty());

  messenger->shutDown();
  EXPECT_EQ(heard, (Heard{{"held", "Cancelled"}, {"answered", "Cancelled"}, {"queued", "Cancelled"}}));

  kept->success("too late");
  kept.reset();
  application->invokeMethod("after", nullptr, recordInto(heard, "after"));
  drain();
  destroyMessenger();
  drain();
  EXPECT_EQ(heard.size(), 3u) << "an answer after the shutdown, a queued one again, or a call sent after it, was heard";
}

// Answers handed over before the shutdown are not heard a second time.
TEST_F(MessengerLifetimeTest, AShutdownLeavesCallsAlreadyHeardAlone) {
  Heard heard;
  platform->setMethodCallHandler([](const MethodCall& call, MethodResponder responder) { responder.success(call.method); });
  application->invokeMethod("heard", nullptr, recordInto(heard, "heard"));
  drain();
  ASSERT_EQ(heard, (Heard{{"heard", "\"heard\""}}));
  messenger->shutDown();
  EXPECT_EQ(heard, (Heard{{"heard", "\"heard\""}}));
}

TEST_F(MessengerLifetimeTest, AHandlerMayDestroyTheMessengerItRunsOn) {
  Heard heard;
  platform->setMethodCallHandler([this](const MethodCall&, MethodResponder responder) {
    destroyMessenger();
    responder.success("gone");
  });
  application->invokeMethod("destroy", nullptr, recordInto(heard, "destroy"));
  application->invokeMethod("after", nullptr, recordInto(heard, "after"));

  drain();

  EXPECT_EQ(heard, (Heard{{"destroy", "Cancelled"}, {"after", "Cancelled"}}));
  EXPECT_EQ(messenger, nullptr);
}

TEST_F(MessengerLifetimeTest, AChannelThatOutlivesItsMessengerSendsNothing) {
  bool anyResult = false;
  platform->setMethodCallHandler([](const MethodCall&, MethodResponder responder) { responder.success("late"); });
  messenger.reset();

  application->invokeMethod("after the view", nullptr, [&anyResult](MethodOutcome) { anyResult = true; });
  application->setMethodCallHandler([](const MethodCall&, MethodResponder) {});
  drain();
  platform.reset();
  application.reset();

  EXPECT_FALSE(anyResult);
}

}  // namespace
}  // namespace qv::engine
