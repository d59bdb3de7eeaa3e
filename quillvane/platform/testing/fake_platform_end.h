// Stands in for a plugin in tests of the application's platform clients: the
// platform end of one channel on the same messenger, answering each method
// with a scripted outcome (null by default) and recording every call. It can
// also send events to the application end, as a plugin does.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "engine/channel.h"

namespace qv::platform::testing {

class FakePlatformEnd {
 public:
  FakePlatformEnd(engine::Messenger& messenger, std::string channel)
      : channel_(messenger, std::move(channel), engine::ChannelSide::Platform) {
    channel_.setMethodCallHandler([this](const engine::MethodCall& call, engine::MethodResponder responder) {
      calls_.push_back(call);
      auto scripted = outcomes_.find(call.method);
      if (scripted == outcomes_.end()) {
        responder.success();
      } else if (scripted->second.ok()) {
        responder.success(scripted->second.value());
      } else {
        const engine::MethodError& error = scripted->second.error();
        responder.error(error.code, error.message, error.details);
      }
    });
  }

  void answer(const std::string& method, engine::Value value) {
    outcomes_.insert_or_assign(method, engine::MethodOutcome::success(std::move(value)));
  }
  void fail(const std::string& method, std::string code, std::string message, engine::Value details = nullptr) {
    outcomes_.insert_or_assign(method,
                               engine::MethodOutcome::failure({std::move(code), std::move(message), std::move(details)}));
  }

  void sendEvent(const std::string& method, engine::Value arguments = nullptr) {
    channel_.invokeMethod(method, std::move(arguments));
  }

  const std::vector<engine::MethodCall>& calls() const { return calls_; }
  const engine::MethodCall& lastCall() const { return calls_.back(); }

 private:
  engine::MethodChannel channel_;
  std::map<std::string, engine::MethodOutcome> outcomes_;
  std::vector<engine::MethodCall> calls_;
};

}  // namespace qv::platform::testing
