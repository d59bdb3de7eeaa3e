#include "tracking_kde_wayland/buffered_event_stream.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "base/async/stream.h"

namespace qv::tracking {
namespace {

struct Ev {
  std::string name;
  std::optional<std::string> delivery{};
};

// What one listener saw: event names, "error:<text>" and "done".
class Recorder {
 public:
  BufferedEventStream<Ev>::Listener listener() {
    return [this](const StreamItem<Ev>& item) {
      if (item.event) {
        seen.push_back(item.event->name);
      } else if (item.error) {
        try {
          std::rethrow_exception(item.error);
        } catch (const std::exception& e) {
          seen.push_back(std::string("error:") + e.what());
        }
      } else {
        seen.push_back("done");
      }
    };
  }
  std::vector<std::string> seen;
};

class BufferedStream : public ::testing::Test {
 protected:
  void add(std::string name, std::optional<std::string> delivery = std::nullopt) {
    source.add(StreamItem<Ev>::of(Ev{std::move(name), std::move(delivery)}));
  }

  EventStream<StreamItem<Ev>> source;
  BufferedEventStream<Ev> stream{[this](auto listener) { return source.listen(std::move(listener)); },
                                 [](const Ev& e) { return e.delivery; }};
};

using Seen = std::vector<std::string>;

TEST_F(BufferedStream, KeepsEventsUntilTheFirstListener) {
  add("a");
  add("b");
  Recorder run;
  Subscription listening = stream.listen(run.listener());
  EXPECT_EQ(run.seen, (Seen{"a", "b"}));
  add("c");
  EXPECT_EQ(run.seen, (Seen{"a", "b", "c"}));
}

TEST_F(BufferedStream, OffersUnacknowledgedDeliveriesToTheNextRunFirst) {
  Recorder first;
  {
    Subscription listening = stream.listen(first.listener());
    add("lock", "d1");
    add("unlock", "d2");
    add("focus");
    stream.acknowledge("d1");
  }
  add("resume", "d3");
  add("focus2");
  Recorder second;
  Subscription listening = stream.listen(second.listener());
  EXPECT_EQ(first.seen, (Seen{"lock", "unlock", "focus"}));
  EXPECT_EQ(second.seen, (Seen{"unlock", "resume", "focus2"}));
}

TEST_F(BufferedStream, APendingRedeliveryIsDeliveredOnce) {
  {
    Recorder first;
    Subscription listening = stream.listen(first.listener());
    add("lock", "d1");
  }
  // The peer sends d1 again (it never got the acknowledgement).
  add("lock again", "d1");
  Recorder second;
  Subscription listening = stream.listen(second.listener());
  EXPECT_EQ(second.seen, (Seen{"lock again"}));
  EXPECT_EQ(stream.unacknowledgedCount(), 1u);
}

TEST_F(BufferedStream, AStoredErrorFollowsTheBufferedEventsAndEndsTheSource) {
  add("a", "d1");
  source.add(StreamItem<Ev>::failure(std::make_exception_ptr(std::runtime_error("pipe broke"))));
  add("after the error");
  Recorder run;
  Subscription listening = stream.listen(run.listener());
  EXPECT_EQ(run.seen, (Seen{"a", "error:pipe broke"}));
  add("later");
  EXPECT_EQ(run.seen, (Seen{"a", "error:pipe broke"}));
}

TEST_F(BufferedStream, AnEndWhileNobodyListensReachesTheNextListener) {
  add("a");
  source.add(StreamItem<Ev>::end());
  Recorder run;
  Subscription listening = stream.listen(run.listener());
  EXPECT_EQ(run.seen, (Seen{"a", "done"}));
}

TEST(BufferedStreamInitial, InitialEventsComeFirstAndCountAsDeliveries) {
  EventStream<StreamItem<Ev>> source;
  BufferedEventStream<Ev> stream([&](auto listener) { return source.listen(std::move(listener)); },
                                 [](const Ev& e) { return e.delivery; }, {Ev{"handshake lock", "d0"}});
  source.add(StreamItem<Ev>::of(Ev{"focus"}));
  Recorder first;
  { Subscription listening = stream.listen(first.listener()); }
  Recorder second;
  Subscription listening = stream.listen(second.listener());
  EXPECT_EQ(first.seen, (Seen{"handshake lock", "focus"}));
  EXPECT_EQ(second.seen, (Seen{"handshake lock"}));
  stream.dispose();
  EXPECT_EQ(second.seen, (Seen{"handshake lock", "done"}));
  source.add(StreamItem<Ev>::of(Ev{"after dispose"}));
  EXPECT_EQ(second.seen, (Seen{"handshake lock", "done"}));
}

TEST_F(BufferedStream, OneEventPastTheBoundWhileNobodyListensFailsTheStream) {
  for (std::size_t i = 0; i < kMaxBufferedKdeEvents; ++i) add("e" + std::to_string(i));
  add("over");
  add("later");
  Recorder run;
  Subscription listening = stream.listen(run.listener());
  ASSERT_EQ(run.seen.size(), kMaxBufferedKdeEvents + 1);
  EXPECT_EQ(run.seen.front(), "e0");
  EXPECT_EQ(run.seen[kMaxBufferedKdeEvents - 1], "e" + std::to_string(kMaxBufferedKdeEvents - 1));
  EXPECT_EQ(run.seen.back(), "error:KDE event buffer exceeded 1024");
  // Nothing after the failure is read.
  add("after");
  EXPECT_EQ(run.seen.size(), kMaxBufferedKdeEvents + 1);
}

TEST_F(BufferedStream, ADiscardedDeliveryIsNotOfferedAgain) {
  add("lock", "d-1");
  add("unlock", "d-2");
  {
    Recorder first;
    Subscription listening = stream.listen(first.listener());
    EXPECT_EQ(first.seen, (Seen{"lock", "unlock"}));
  }
  stream.discard("d-1");
  Recorder next;
  Subscription listening = stream.listen(next.listener());
  EXPECT_EQ(next.seen, (Seen{"unlock"}));
}

}  // namespace
}  // namespace qv::tracking
