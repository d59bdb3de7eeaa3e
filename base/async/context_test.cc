#include "base/async/context.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "base/async/combinators.h"
#include "base/async/completer.h"
#include "base/async/detach.h"
#include "base/async/run.h"
#include "base/async/sleep.h"
#include "base/async/stream.h"
#include "base/async/virtual_scheduler.h"

namespace qv {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

const ContextKey<std::string> kProfile("profile");
const ContextKey<int> kGeneration("generation");

std::string profileNow() { return currentValue(kProfile).value_or("<none>"); }

class ContextTest : public ::testing::Test {
 protected:
  VirtualScheduler scheduler;
  ScopedScheduler use{scheduler};
};

Task<std::vector<std::string>> readAcrossWaits(Duration step, int rounds) {
  std::vector<std::string> seen;
  for (int i = 0; i < rounds; ++i) {
    seen.push_back(profileNow());
    co_await sleepFor(step);
  }
  seen.push_back(profileNow());
  co_return seen;
}

TEST_F(ContextTest, ValueIsSeenAcrossWaits) {
  const auto seen = runTaskVirtual(scheduler, withContext(kProfile, std::string("alice"), readAcrossWaits(seconds(1), 3)));
  EXPECT_EQ(seen, (std::vector<std::string>(4, "alice")));
  EXPECT_EQ(profileNow(), "<none>");
}

TEST_F(ContextTest, InterleavedTasksEachSeeOnlyTheirOwnValue) {
  std::vector<Task<std::vector<std::string>>> tasks;
  tasks.push_back(withContext(kProfile, std::string("alice"), readAcrossWaits(milliseconds(1000), 5)));
  tasks.push_back(withContext(kProfile, std::string("bob"), readAcrossWaits(milliseconds(700), 7)));
  tasks.push_back(readAcrossWaits(milliseconds(300), 10));
  const auto seen = runTaskVirtual(scheduler, whenAll(std::move(tasks)));
  EXPECT_EQ(seen[0], (std::vector<std::string>(6, "alice")));
  EXPECT_EQ(seen[1], (std::vector<std::string>(8, "bob")));
  EXPECT_EQ(seen[2], (std::vector<std::string>(11, "<none>")));
}

Task<std::string> shadowed() {
  const std::string before = profileNow();
  const auto inner = co_await withContext(kProfile, std::string("inner"), readAcrossWaits(seconds(1), 1));
  co_await sleepFor(seconds(1));
  co_return before + "/" + inner.back() + "/" + profileNow() + "/" + std::to_string(*currentValue(kGeneration));
}

TEST_F(ContextTest, ChildContextShadowsAndEndsWithItsTask) {
  auto task = withContext(kProfile, std::string("outer"), withContext(kGeneration, 7, shadowed()));
  EXPECT_EQ(runTaskVirtual(scheduler, std::move(task)), "outer/inner/outer/7");
}

TEST_F(ContextTest, KeysOfDifferentTypesNeverCollide) {
  const ContextKey<int> other("other");
  const ContextKey<std::string> sameName("profile");
  ContextScope scope(kGeneration, 3);
  EXPECT_EQ(currentValue(kGeneration), 3);
  EXPECT_EQ(currentValue(other), std::nullopt);
  EXPECT_EQ(currentValue(kProfile), std::nullopt);
  EXPECT_EQ(currentValue(sameName), std::nullopt);
}

Task<void> recordLater(std::vector<std::string>& log) {
  co_await sleepFor(seconds(1));
  log.push_back(profileNow());
}

TEST_F(ContextTest, DetachedTaskKeepsTheContextItWasStartedIn) {
  std::vector<std::string> log;
  {
    ContextScope scope(kProfile, std::string("zone"));
    detach(recordLater(log));
  }
  detach(recordLater(log));
  EXPECT_EQ(profileNow(), "<none>");
  scheduler.advance(seconds(1));
  EXPECT_EQ(log, (std::vector<std::string>{"zone", "<none>"}));
  EXPECT_EQ(profileNow(), "<none>");
}

Task<std::string> awaitCompleterThenRead(Completer<int> completer) {
  co_await completer.future();
  co_return profileNow();
}

Task<void> completeUnderOtherValue(Completer<int> completer) {
  co_await sleepFor(seconds(1));
  completer.complete(1);
}

Task<std::string> resumedByAnotherTask() {
  Completer<int> completer;
  std::vector<Task<std::string>> waiting;
  waiting.push_back(withContext(kProfile, std::string("waiter"), awaitCompleterThenRead(completer)));
  std::vector<Task<void>> completing;
  completing.push_back(withContext(kProfile, std::string("completer"), completeUnderOtherValue(completer)));
  auto result = whenAll(std::move(waiting));
  co_await whenAll(std::move(completing));
  co_return (co_await std::move(result)).front();
}

TEST_F(ContextTest, TaskResumedByAnotherTasksCompletionSeesItsOwnValue) {
  EXPECT_EQ(runTaskVirtual(scheduler, resumedByAnotherTask()), "waiter");
}

struct Sources {
  EventStream<int> stream;
  ChangeNotifier notifier;
  std::vector<Subscription> subscriptions;
  std::vector<std::string> log;
};

Task<void> noteAfterWait(std::vector<std::string>& log) {
  co_await sleepFor(milliseconds(500));
  log.push_back("started by a listener: " + profileNow());
}

// Subscribes under the running task's context; the emitter emits after a
// second, while the other subscriber is still waiting.
Task<void> subscribeThenWait(Sources& sources, bool emit) {
  sources.subscriptions.push_back(sources.stream.listen([&sources](const int&) {
    sources.log.push_back("stream listener: " + profileNow());
    detach(noteAfterWait(sources.log));
  }));
  sources.subscriptions.push_back(
      sources.notifier.addListener([&sources] { sources.log.push_back("notifier listener: " + profileNow()); }));
  co_await sleepFor(seconds(1));
  if (emit) {
    sources.stream.add(1);
    sources.notifier.notifyListeners();
    sources.log.push_back("emitter: " + profileNow());
  }
  co_await sleepFor(seconds(1));
}

TEST_F(ContextTest, ListenerRunsInTheContextItWasSubscribedIn) {
  Sources sources;
  std::vector<Task<void>> tasks;
  tasks.push_back(withContext(kProfile, std::string("alice"), subscribeThenWait(sources, false)));
  tasks.push_back(withContext(kProfile, std::string("bob"), subscribeThenWait(sources, true)));

  runTaskVirtual(scheduler, whenAll(std::move(tasks)));

  EXPECT_EQ(sources.log, (std::vector<std::string>{"stream listener: alice", "stream listener: bob",
                                                   "notifier listener: alice", "notifier listener: bob",
                                                   "emitter: bob", "started by a listener: alice",
                                                   "started by a listener: bob"}));
  EXPECT_EQ(profileNow(), "<none>");
}

}  // namespace
}  // namespace qv
