#include "base/http/cancellation.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace qv {
namespace {

TEST(Cancellation, CallbacksRunOnceOnCancel) {
  CancellationSource source;
  CancellationToken token = source.token();
  int calls = 0;
  CancellationRegistration first = token.onCancel([&] { ++calls; });
  CancellationRegistration second = token.onCancel([&] { calls += 10; });
  EXPECT_FALSE(token.isCancelled());
  source.cancel();
  source.cancel();
  EXPECT_TRUE(token.isCancelled());
  EXPECT_TRUE(source.isCancelled());
  EXPECT_EQ(calls, 11);
}

TEST(Cancellation, RegisteringOnACancelledTokenRunsAtOnce) {
  CancellationSource source;
  source.cancel();
  bool ran = false;
  CancellationRegistration registration = source.token().onCancel([&] { ran = true; });
  EXPECT_TRUE(ran);
}

TEST(Cancellation, DroppedRegistrationIsNotCalled) {
  CancellationSource source;
  bool ran = false;
  {
    CancellationRegistration registration = source.token().onCancel([&] { ran = true; });
  }
  source.cancel();
  EXPECT_FALSE(ran);
}

// Dropping the registration from inside its callback neither deadlocks nor
// stops the callbacks registered after it.
TEST(Cancellation, CallbackMayDropItsOwnRegistration) {
  CancellationSource source;
  std::vector<std::string> calls;
  CancellationRegistration registration;
  registration = source.token().onCancel([&] {
    calls.push_back("dropping");
    registration.reset();
    calls.push_back("dropped");
  });
  CancellationRegistration later = source.token().onCancel([&] { calls.push_back("later"); });
  source.cancel();
  source.cancel();
  EXPECT_EQ(calls, (std::vector<std::string>{"dropping", "dropped", "later"}));
}

TEST(Cancellation, DefaultTokenNeverCancels) {
  CancellationToken token;
  bool ran = false;
  CancellationRegistration registration = token.onCancel([&] { ran = true; });
  EXPECT_FALSE(token.isCancelled());
  EXPECT_FALSE(ran);
}

TEST(Cancellation, CancelFromAnotherThreadIsSeen) {
  CancellationSource source;
  std::atomic<int> calls{0};
  CancellationRegistration registration = source.token().onCancel([&] { ++calls; });
  std::thread([&] { source.cancel(); }).join();
  EXPECT_TRUE(source.token().isCancelled());
  EXPECT_EQ(calls.load(), 1);
}

}  // namespace
}  // namespace qv
