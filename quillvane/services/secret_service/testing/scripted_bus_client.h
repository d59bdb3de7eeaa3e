// An in-memory DBusClient for tests on virtual time: every call is answered
// by the test's `answer` function after the test's `delay`, on
// Scheduler::current(), and logged with the scheduler time it was made at.
// Signals are delivered by emit().
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/async/scheduler.h"
#include "base/async/sleep.h"
#include "quillvane/services/secret_service/dbus_client.h"

namespace qv::secret_service::testing {

class ScriptedBusClient final : public DBusClient {
 public:
  struct LoggedCall {
    Instant at;
    DBusMethodCall call;
  };

  // Gives the reply body or throws; runs once the delay has passed.
  std::function<Variant(const DBusMethodCall&)> answer = [](const DBusMethodCall&) {
    return Variant::adopt(g_variant_new("()"));
  };
  std::function<Duration(const DBusMethodCall&)> delay = [](const DBusMethodCall&) { return Duration::zero(); };

  Task<Variant> call(DBusMethodCall call) override {
    LoggedCall entry{Scheduler::current().now(), call};
    log.push_back(std::move(entry));
    co_await sleepFor(delay(call));
    co_return answer(call);
  }

  SubscriptionId subscribeSignal(DBusSignalMatch match, SignalHandler handler) override {
    const SubscriptionId id = ++lastSubscription_;
    subscriptions_[id] = {std::move(match), std::move(handler)};
    return id;
  }

  void unsubscribeSignal(SubscriptionId id) override { subscriptions_.erase(id); }

  Task<void> close() override {
    ++closeCount;
    co_return;
  }

  void emit(const std::string& objectPath, const std::string& member, const Variant& parameters) {
    auto subscriptions = subscriptions_;
    for (auto& [id, subscription] : subscriptions) {
      if (subscription.first.objectPath == objectPath && subscription.first.member == member) {
        subscription.second(parameters);
      }
    }
  }

  std::size_t activeSubscriptions() const { return subscriptions_.size(); }

  std::vector<std::string> members() const {
    std::vector<std::string> names;
    for (const LoggedCall& entry : log) names.push_back(entry.call.member);
    return names;
  }

  std::vector<LoggedCall> log;
  int closeCount = 0;

 private:
  SubscriptionId lastSubscription_ = 0;
  std::map<SubscriptionId, std::pair<DBusSignalMatch, SignalHandler>> subscriptions_;
};

// The first string argument of a call ("" when it has none).
inline std::string firstStringArgument(const DBusMethodCall& call) {
  if (!call.arguments || g_variant_n_children(call.arguments.get()) == 0) return "";
  Variant first = call.arguments.child(0);
  return first.hasType("s") ? g_variant_get_string(first.get(), nullptr) : "";
}

}  // namespace qv::secret_service::testing
