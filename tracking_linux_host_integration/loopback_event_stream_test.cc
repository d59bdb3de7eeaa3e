#include "tracking_linux_host_integration/loopback_event_stream.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qv::tracking {
namespace {

struct Heard {
  std::vector<int> events;
  std::vector<std::string> errors;
  int done = 0;
};

LoopbackStreamListener<int> listenerOf(Heard& heard) {
  LoopbackStreamListener<int> listener;
  listener.onEvent = [&heard](const int& event) { heard.events.push_back(event); };
  listener.onError = [&heard](std::exception_ptr error) {
    try {
      std::rethrow_exception(error);
    } catch (const StateError& state) {
      heard.errors.push_back(state.what());
    }
  };
  listener.onDone = [&heard] { ++heard.done; };
  return listener;
}

TEST(LoopbackEventStreamTest, KeepsEventsWithinBothBoundsUntilTheListenerAttaches) {
  LoopbackEventStream<int> byCount(3, 1000);
  EXPECT_TRUE(byCount.add(1, 10));
  EXPECT_TRUE(byCount.add(2, 10));
  EXPECT_TRUE(byCount.add(3, 10));
  EXPECT_FALSE(byCount.add(4, 10));

  LoopbackEventStream<int> byBytes(100, 25);
  EXPECT_TRUE(byBytes.add(1, 10));
  EXPECT_TRUE(byBytes.add(2, 15));
  EXPECT_FALSE(byBytes.add(3, 1));

  Heard heard;
  LoopbackStreamSubscription subscription = byCount.listen(listenerOf(heard));
  EXPECT_EQ(heard.events, (std::vector<int>{1, 2, 3}));
  // A listener takes any number: the bound is for nobody listening.
  for (int event = 4; event < 10; ++event) EXPECT_TRUE(byCount.add(event, 10));
  EXPECT_EQ(heard.events.size(), 9u);
}

TEST(LoopbackEventStreamTest, ALateListenerGetsTheKeptEventsThenTheEnd) {
  LoopbackEventStream<int> stream(10, 1000);
  stream.add(7, 1);
  stream.fail("loopback stream closed");
  stream.fail("later reason");
  stream.add(8, 1);
  Heard heard;
  LoopbackStreamSubscription subscription = stream.listen(listenerOf(heard));
  EXPECT_EQ(heard.events, std::vector<int>{7});
  EXPECT_EQ(heard.errors, std::vector<std::string>{"loopback stream closed"});
  EXPECT_EQ(heard.done, 1);
  EXPECT_THROW((void)stream.listen(listenerOf(heard)), StateError);
}

TEST(LoopbackEventStreamTest, ACancelledListenerHearsNothingMore) {
  LoopbackEventStream<int> stream(10, 1000);
  Heard heard;
  LoopbackStreamSubscription subscription = stream.listen(listenerOf(heard));
  stream.add(1, 1);
  subscription.cancel();
  stream.add(2, 1);
  stream.close();
  EXPECT_EQ(heard.events, std::vector<int>{1});
  EXPECT_EQ(heard.done, 0);
}

}  // namespace
}  // namespace qv::tracking
