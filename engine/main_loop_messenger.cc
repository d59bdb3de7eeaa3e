#include "engine/main_loop_messenger.h"

#include <exception>
#include <functional>

#include "engine/json_codec.h"

namespace qv::engine {
namespace {

ChannelSide opposite(ChannelSide side) {
  return side == ChannelSide::Platform ? ChannelSide::Application : ChannelSide::Platform;
}

MethodOutcome failure(std::string_view code, std::string message) {
  return MethodOutcome::failure({std::string(code), std::move(message), nullptr});
}

}  // namespace

// Completes one call exactly once: the first outcome crosses the codec and is
// queued for the caller; later ones are ignored. While the handler runs it
// also tells an answer given by the handler from a responder destroyed by the
// handler's own exception, so that the exception, not "NoResponse", answers.
class MainLoopMessenger::Completion {
 public:
  Completion(std::weak_ptr<MainLoopQueue> queue, MethodChannel::ResultCallback onResult)
      : queue_(std::move(queue)), onResult_(std::move(onResult)) {}

  ~Completion() {
    if (!done_) {
      complete(failure(kNoResponse, "The call was dropped without an answer."));
    }
  }

  Completion(const Completion&) = delete;
  Completion& operator=(const Completion&) = delete;

  void complete(MethodOutcome outcome) {
    if (done_) {
      return;
    }
    done_ = true;
    std::shared_ptr<MainLoopQueue> queue = queue_.lock();
    if (!onResult_ || !queue) {
      return;
    }
    std::string bytes = encoded(outcome);
    queue->post([onResult = std::move(onResult_), bytes = std::move(bytes)] { onResult(codec::decodeOutcome(bytes)); });
  }

  // At a shutdown, while the loop may never run again: the caller hears of
  // the cancellation at once.
  void cancel() {
    if (done_) {
      return;
    }
    done_ = true;
    MethodChannel::ResultCallback onResult = std::move(onResult_);
    if (!onResult) {
      return;
    }
    const std::string bytes = encoded(failure(kCancelled, "The view closed before the call was answered."));
    try {
      onResult(codec::decodeOutcome(bytes));
    } catch (const std::exception& e) {
      g_warning("A channel callback failed: %s", e.what());
    } catch (...) {
      g_warning("A channel callback failed with an unknown exception");
    }
  }

  bool done() const { return done_; }

  static std::string encoded(const MethodOutcome& outcome) {
    try {
      return codec::encodeOutcome(outcome);
    } catch (const codec::CodecError& e) {
      return codec::encodeOutcome(failure(kCodecError, e.what()));
    }
  }

  void enterHandler() { unwindingBaseline_ = std::uncaught_exceptions(); }
  void leaveHandler() { unwindingBaseline_ = -1; }
  bool handlerIsUnwinding() const {
    return unwindingBaseline_ >= 0 && std::uncaught_exceptions() > unwindingBaseline_;
  }

 private:
  std::weak_ptr<MainLoopQueue> queue_;
  MethodChannel::ResultCallback onResult_;
  bool done_ = false;
  int unwindingBaseline_ = -1;
};

MainLoopMessenger::MainLoopMessenger() : queue_(MainLoopQueue::create()) {}

MainLoopMessenger::~MainLoopMessenger() { shutDown(); }

void MainLoopMessenger::shutDown() {
  if (shutDown_) return;
  shutDown_ = true;
  std::vector<std::shared_ptr<Completion>> unanswered;
  for (const std::weak_ptr<Completion>& pending : pending_) {
    if (std::shared_ptr<Completion> completion = pending.lock()) unanswered.push_back(std::move(completion));
  }
  pending_.clear();
  // A caller's callback may end the messenger itself.
  std::weak_ptr<const void> alive = lifetime();
  for (const std::shared_ptr<Completion>& completion : unanswered) {
    if (alive.expired()) break;
    completion->cancel();
  }
}

void MainLoopMessenger::setHandler(const std::string& channel, ChannelSide side, MethodChannel::Handler handler) {
  if (!handler) {
    removeHandler(channel, side);
    return;
  }
  handlers_[{channel, side}] = std::make_shared<const MethodChannel::Handler>(std::move(handler));
}

void MainLoopMessenger::removeHandler(const std::string& channel, ChannelSide side) {
  handlers_.erase({channel, side});
}

void MainLoopMessenger::send(const std::string& channel, ChannelSide from, MethodCall call,
                             MethodChannel::ResultCallback onResult) {
  if (shutDown_) return;
  auto completion = std::make_shared<Completion>(queue_, std::move(onResult));
  std::erase_if(pending_, [](const std::weak_ptr<Completion>& pending) {
    std::shared_ptr<Completion> held = pending.lock();
    return !held || held->done();
  });
  pending_.push_back(completion);
  std::string bytes;
  try {
    bytes = codec::encodeCall(call);
  } catch (const codec::CodecError& e) {
    completion->complete(failure(kCodecError, e.what()));
    return;
  }
  queue_->post([this, channel, to = opposite(from), bytes = std::move(bytes), completion] {
    deliver(channel, to, bytes, completion);
  });
}

void MainLoopMessenger::deliver(const std::string& channel, ChannelSide to, const std::string& bytes,
                                const std::shared_ptr<Completion>& completion) {
  if (completion->done()) return;  // cancelled by a shutdown
  MethodCall call = codec::decodeCall(bytes);
  auto found = handlers_.find({channel, to});
  if (found == handlers_.end()) {
    completion->complete(failure(kMissingPlugin, "No handler for " + call.method + " on channel " + channel + "."));
    return;
  }
  // Held here so that a handler may remove or replace itself while it runs.
  std::shared_ptr<const MethodChannel::Handler> handler = found->second;
  MethodResponder responder([completion](MethodOutcome outcome) {
    if (!completion->handlerIsUnwinding()) {
      completion->complete(std::move(outcome));
    }
  });
  // From here on `this` may be gone: the handler can destroy the view.
  completion->enterHandler();
  try {
    (*handler)(call, std::move(responder));
    completion->leaveHandler();
  } catch (const std::exception& e) {
    completion->leaveHandler();
    completion->complete(failure(kHandlerException, e.what()));
  } catch (...) {
    completion->leaveHandler();
    completion->complete(failure(kHandlerException, "The handler threw an unknown exception."));
  }
}

}  // namespace qv::engine
