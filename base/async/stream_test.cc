#include "base/async/stream.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/async/errors.h"
#include "base/async/test_support.h"
#include "base/async/virtual_scheduler.h"

namespace qv {
namespace {

TEST(BehaviorStream, ReplaysTheLatestValueToANewListener) {
  BehaviorStream<int> stream(1);
  stream.add(2);
  std::vector<int> seen;
  Subscription subscription = stream.listen([&](const int& v) { seen.push_back(v); });
  stream.add(3);
  EXPECT_EQ(seen, (std::vector<int>{2, 3}));
  EXPECT_EQ(stream.value(), 3);
}

TEST(BehaviorStream, WithoutAValueNothingIsReplayed) {
  BehaviorStream<int> stream;
  std::vector<int> seen;
  Subscription subscription = stream.listen([&](const int& v) { seen.push_back(v); });
  EXPECT_TRUE(seen.empty());
  EXPECT_FALSE(stream.hasValue());
  EXPECT_THROW(static_cast<void>(stream.value()), std::logic_error);
  stream.add(5);
  EXPECT_EQ(seen, (std::vector<int>{5}));
}

TEST(BehaviorStream, AValueAddedDuringTheReplayReachesTheNewListenerInOrder) {
  BehaviorStream<int> stream(1);
  std::vector<int> seen;
  Subscription subscription = stream.listen([&](const int& v) {
    seen.push_back(v);
    if (v == 1) stream.add(2);
  });
  EXPECT_EQ(seen, (std::vector<int>{1, 2}));
}

TEST(EventStream, DeliversOnlyEventsAfterSubscribing) {
  EventStream<std::string> stream;
  stream.add("before");
  std::vector<std::string> seen;
  Subscription subscription = stream.listen([&](const std::string& v) { seen.push_back(v); });
  stream.add("after");
  EXPECT_EQ(seen, (std::vector<std::string>{"after"}));
}

// Two listeners, where the first may act on the second's subscription or on
// its own during an emission.
TEST(EventStream, UnsubscribingDuringEmissionIsSafeAndTakesEffectAtOnce) {
  struct Case {
    const char* name;
    bool firstCancelsSecond;
    bool firstCancelsItself;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"cancel a later listener", true, false, {"first 1", "first 2"}},
      {"cancel itself", false, true, {"first 1", "second 1", "second 2"}},
  };
  for (const Case& c : cases) {
    EventStream<int> stream;
    std::vector<std::string> seen;
    Subscription second;
    Subscription first;
    first = stream.listen([&](const int& v) {
      seen.push_back("first " + std::to_string(v));
      if (c.firstCancelsSecond) second.cancel();
      if (c.firstCancelsItself) first.cancel();
    });
    second = stream.listen([&](const int& v) { seen.push_back("second " + std::to_string(v)); });
    stream.add(1);
    stream.add(2);
    EXPECT_EQ(seen, c.expected) << c.name;
  }
}

TEST(EventStream, ListenerAddedDuringEmissionStartsWithTheNextEvent) {
  EventStream<int> stream;
  std::vector<std::string> seen;
  Subscription late;
  Subscription first = stream.listen([&](const int&) {
    if (!late.isActive()) late = stream.listen([&](const int& w) { seen.push_back("late " + std::to_string(w)); });
  });
  stream.add(1);
  stream.add(2);
  EXPECT_EQ(seen, (std::vector<std::string>{"late 2"}));
}

TEST(EventStream, ListenerMayDestroyTheStreamDuringEmission) {
  auto stream = std::make_unique<EventStream<int>>();
  std::vector<int> seen;
  Subscription destroyer = stream->listen([&](const int&) { stream.reset(); });
  Subscription after = stream->listen([&](const int& v) { seen.push_back(v); });
  stream->add(7);
  EXPECT_EQ(stream, nullptr);
  EXPECT_EQ(seen, (std::vector<int>{7}));
}

TEST(EventStream, SubscriptionOutlivingItsStreamIsHarmless) {
  Subscription subscription;
  {
    EventStream<int> stream;
    subscription = stream.listen([](const int&) {});
    EXPECT_TRUE(stream.hasListener());
  }
  EXPECT_FALSE(subscription.isActive());
  subscription.cancel();
}

Task<void> awaitNext(Task<int> next, std::vector<std::string>& log) {
  try {
    log.push_back("got " + std::to_string(co_await std::move(next)));
  } catch (const BrokenPromiseError&) {
    log.push_back("stream gone");
  }
}

TEST(EventStream, NextWaitsForTheNextEventOrFailsWhenTheStreamDies) {
  VirtualScheduler scheduler;
  ScopedScheduler use(scheduler);
  std::vector<std::string> log;
  auto stream = std::make_unique<BehaviorStream<int>>(1);
  testing::Spawned first(awaitNext(stream->next(), log));
  stream->add(2);
  stream->add(3);
  scheduler.runUntilIdle();
  EXPECT_FALSE(stream->hasListener());
  testing::Spawned second(awaitNext(stream->next(), log));
  stream.reset();
  scheduler.runUntilIdle();
  EXPECT_EQ(log, (std::vector<std::string>{"got 2", "stream gone"}));
}

TEST(ValueNotifier, NotifiesOnlyWhenTheValueChanges) {
  ValueNotifier<std::string> notifier("a");
  int calls = 0;
  Subscription subscription = notifier.addListener([&] { ++calls; });
  notifier.setValue("a");
  EXPECT_EQ(calls, 0);
  notifier.setValue("b");
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(notifier.value(), "b");
  subscription.cancel();
  notifier.setValue("c");
  EXPECT_EQ(calls, 1);
  EXPECT_FALSE(notifier.hasListeners());
}

TEST(ChangeNotifier, ListenerMayDestroyTheNotifier) {
  struct Controller : ChangeNotifier {};
  auto controller = std::make_unique<Controller>();
  int calls = 0;
  Subscription closer = controller->addListener([&] { controller.reset(); });
  Subscription counter = controller->addListener([&] { ++calls; });
  controller->notifyListeners();
  EXPECT_EQ(controller, nullptr);
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace qv
