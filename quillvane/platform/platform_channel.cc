#include "quillvane/platform/platform_channel.h"

#include <utility>

#include "base/async/completer.h"

namespace qv::platform {

PlatformChannel::PlatformChannel(engine::Messenger& messenger, std::string name)
    : channel_(messenger, std::move(name), engine::ChannelSide::Application) {}

// Only the channel's callback holds the completer: should the answer never
// come (the view went with the call in flight), dropping the callback fails
// the waiting task instead of leaving it suspended for good.
Task<engine::Value> PlatformChannel::send(std::string method, engine::Value arguments) {
  Completer<engine::Value> completer;
  Task<engine::Value> result = completer.future();
  channel_.invokeMethod(method, std::move(arguments), [completer](engine::MethodOutcome outcome) mutable {
    if (outcome.ok()) {
      completer.complete(outcome.value());
    } else {
      const engine::MethodError& error = outcome.error();
      completer.fail(std::make_exception_ptr(PlatformException(error.code, error.message, error.details)));
    }
  });
  return result;
}

Task<engine::Value> PlatformChannel::invoke(std::string method, engine::Value arguments) {
  Task<engine::Value> result = send(std::move(method), std::move(arguments));
  co_return co_await std::move(result);
}

void PlatformChannel::onEvent(const std::string& method, EventHandler handler) {
  handlers_[method] = std::move(handler);
  if (receiving_) return;
  receiving_ = true;
  channel_.setMethodCallHandler(
      [this](const engine::MethodCall& call, engine::MethodResponder responder) { dispatch(call, std::move(responder)); });
}

void PlatformChannel::dispatch(const engine::MethodCall& call, engine::MethodResponder responder) {
  auto found = handlers_.find(call.method);
  if (found == handlers_.end()) {
    responder.notImplemented();
    return;
  }
  // Answered first: what the handler starts is the application's own business.
  responder.success();
  found->second(call.arguments);
}

PlatformException invalidResult(const std::string& method, const std::string& reason) {
  return PlatformException(kInvalidResult, "The platform's answer to " + method + " could not be read: " + reason);
}

}  // namespace qv::platform
