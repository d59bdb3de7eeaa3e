#include "tracking_kde_wayland/durable_lifecycle_acknowledgement.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/async/completer.h"
#include "base/async/run.h"
#include "base/async/sleep.h"

namespace qv::tracking {
namespace {

CaptureAgentSessionProgress progressOf(std::string eventId, CollectorEventType type) {
  CaptureAgentSessionProgress progress;
  progress.lastEventId = std::move(eventId);
  progress.lastEventType = type;
  return progress;
}

class ScopedTrace {
 public:
  explicit ScopedTrace(const char* value) {
    if (value) {
      setenv("QUILLVANE_KDE_HELPER_TRACE", value, 1);
    } else {
      unsetenv("QUILLVANE_KDE_HELPER_TRACE");
    }
  }
  ~ScopedTrace() { unsetenv("QUILLVANE_KDE_HELPER_TRACE"); }
};

Task<void> settle(const DurableLifecycleAcknowledgement& ack, const std::string& id) {
  while (ack.inFlight(id)) co_await sleepFor(std::chrono::milliseconds(1));
}

TEST(DurableLifecycleAcknowledgement, SendsOnlyDeliveriesAndOneAtATime) {
  ScopedTrace trace(nullptr);
  std::vector<std::string> sent;
  Completer<bool> answer;
  DurableLifecycleAcknowledgement ack;
  auto sender = [&](std::string id) -> Task<bool> {
    sent.push_back(id);
    return answer.future();
  };
  runTask([&]() -> Task<void> {
    ack.acknowledgeDurableLifecycle(progressOf("kde.kwin:windowActivated:1:a", CollectorEventType::focusChanged),
                                    sender);
    ack.acknowledgeDurableLifecycle(CaptureAgentSessionProgress{}, sender);
    ack.acknowledgeDurableLifecycle(progressOf("kde.kwin:delivery:lock-1", CollectorEventType::screenLocked), sender);
    ack.acknowledgeDurableLifecycle(progressOf("kde.kwin:delivery:lock-1", CollectorEventType::screenLocked), sender);
    EXPECT_EQ(sent, (std::vector<std::string>{"lock-1"}));
    answer.complete(true);
    co_await settle(ack, "lock-1");
    // Taken by the peer: the writer's later reports of the same last event
    // (every tick repeats it) send nothing more.
    for (int report = 0; report < 5; ++report) {
      ack.acknowledgeDurableLifecycle(progressOf("kde.kwin:delivery:lock-1", CollectorEventType::screenLocked),
                                      sender);
    }
    co_await settle(ack, "lock-1");
  }());
  EXPECT_EQ(sent, (std::vector<std::string>{"lock-1"}));
  EXPECT_TRUE(ack.acknowledged("lock-1"));
}

TEST(DurableLifecycleAcknowledgement, ARefusedAcknowledgementIsSentAgain) {
  ScopedTrace trace(nullptr);
  std::vector<bool> answers = {false, true};
  std::vector<std::string> sent;
  DurableLifecycleAcknowledgement ack;
  auto sender = [&](std::string id) -> Task<bool> {
    sent.push_back(id);
    const bool answer = answers[sent.size() - 1];
    co_return answer;
  };
  runTask([&]() -> Task<void> {
    for (int report = 0; report < 4; ++report) {
      ack.acknowledgeDurableLifecycle(progressOf("kde.kwin:delivery:u-1", CollectorEventType::screenUnlocked),
                                      sender);
      co_await settle(ack, "u-1");
    }
  }());
  EXPECT_EQ(sent, (std::vector<std::string>{"u-1", "u-1"}));
}

TEST(DurableLifecycleAcknowledgement, AFailingSenderIsSwallowed) {
  ScopedTrace trace(nullptr);
  DurableLifecycleAcknowledgement ack;
  runTask([&]() -> Task<void> {
    ack.acknowledgeDurableLifecycle(progressOf("kde.kwin:delivery:r1", CollectorEventType::systemResumed),
                                    [](std::string) -> Task<bool> { throw std::runtime_error("pipe closed"); });
    co_await settle(ack, "r1");
  }());
  EXPECT_FALSE(ack.inFlight("r1"));
}

struct TraceCase {
  const char* variable;
  bool accepted;
  CollectorEventType type;
  std::string expected;
};

TEST(DurableLifecycleAcknowledgement, TracesOnlyWithTheVariableSet) {
  const std::string lock = "quillvane_kde_runtime: {\"event\":\"lifecycle.lock_state\",\"stage\":";
  const std::string resume = "quillvane_kde_runtime: {\"event\":\"lifecycle.resume\",\"stage\":";
  const TraceCase cases[] = {
      {"1", true, CollectorEventType::screenLocked,
       lock + "\"journalAppend\"}\n" + lock + "\"acknowledgement\"}\n"},
      {"1", false, CollectorEventType::screenUnlocked, lock + "\"journalAppend\"}\n"},
      {"1", true, CollectorEventType::systemResumed,
       resume + "\"journalAppend\"}\n" + resume + "\"acknowledgement\"}\n"},
      {nullptr, true, CollectorEventType::screenLocked, ""},
      {"true", true, CollectorEventType::screenLocked, ""},
      {"0", true, CollectorEventType::screenLocked, ""},
  };
  for (const TraceCase& c : cases) {
    ScopedTrace trace(c.variable);
    DurableLifecycleAcknowledgement ack;
    ::testing::internal::CaptureStderr();
    runTask([&]() -> Task<void> {
      bool accepted = c.accepted;
      ack.acknowledgeDurableLifecycle(progressOf("kde.kwin:delivery:d", c.type),
                                      [accepted](std::string) -> Task<bool> { co_return accepted; });
      co_await settle(ack, "d");
    }());
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.expected) << (c.variable ? c.variable : "unset");
  }
}

}  // namespace
}  // namespace qv::tracking
