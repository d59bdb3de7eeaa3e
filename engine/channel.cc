#include "engine/channel.h"

#include <utility>

namespace qv::engine {
namespace {

MethodOutcome droppedUnanswered() {
  return MethodOutcome::failure({std::string(kNoResponse), "The call was dropped without an answer.", nullptr});
}

}  // namespace

MethodOutcome MethodOutcome::success(Value value) {
  MethodOutcome outcome;
  outcome.value_ = std::move(value);
  return outcome;
}

MethodOutcome MethodOutcome::failure(MethodError error) {
  MethodOutcome outcome;
  outcome.error_ = std::move(error);
  return outcome;
}

MethodResponder::MethodResponder(Sink sink) : sink_(std::make_shared<Sink>(std::move(sink))) {}

MethodResponder::MethodResponder(MethodResponder&& other) noexcept = default;

MethodResponder& MethodResponder::operator=(MethodResponder&& other) noexcept {
  if (this != &other) {
    if (sink_) {
      finish(droppedUnanswered());
    }
    sink_ = std::move(other.sink_);
  }
  return *this;
}

MethodResponder::~MethodResponder() {
  if (sink_) {
    finish(droppedUnanswered());
  }
}

void MethodResponder::success(Value value) { finish(MethodOutcome::success(std::move(value))); }

void MethodResponder::error(std::string code, std::string message, Value details) {
  finish(MethodOutcome::failure({std::move(code), std::move(message), std::move(details)}));
}

void MethodResponder::notImplemented() {
  finish(MethodOutcome::failure({std::string(kNotImplemented), "The method is not implemented.", nullptr}));
}

void MethodResponder::finish(MethodOutcome outcome) {
  // Taken out first: the sink may destroy whatever holds this responder.
  std::shared_ptr<Sink> sink = std::exchange(sink_, nullptr);
  if (sink && *sink) {
    (*sink)(std::move(outcome));
  }
}

MethodChannel::MethodChannel(Messenger& messenger, std::string name, ChannelSide side)
    : messenger_(messenger), messengerLifetime_(messenger.lifetime()), name_(std::move(name)), side_(side) {}

MethodChannel::~MethodChannel() {
  if (installedHandler_ && !messengerLifetime_.expired()) {
    messenger_.removeHandler(name_, side_);
  }
}

void MethodChannel::setMethodCallHandler(Handler handler) {
  if (messengerLifetime_.expired()) {
    return;
  }
  installedHandler_ = static_cast<bool>(handler);
  if (handler) {
    messenger_.setHandler(name_, side_, std::move(handler));
  } else {
    messenger_.removeHandler(name_, side_);
  }
}

void MethodChannel::invokeMethod(const std::string& method, Value arguments, ResultCallback onResult) {
  if (messengerLifetime_.expired()) {
    return;
  }
  messenger_.send(name_, side_, MethodCall{method, std::move(arguments)}, std::move(onResult));
}

}  // namespace qv::engine
