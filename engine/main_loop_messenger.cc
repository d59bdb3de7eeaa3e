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

// Where a call's outcome goes: the caller's callback, until it has heard its
// outcome (handed over by the queue, or cancelled at a shutdown). Shared by
// the call's completion and the queued hand-over, so that a shutdown finds
// an answer already queued and ends its caller's wait too.
struct MainLoopMessenger::Recipient {
  MethodChannel::ResultCallback onResult;
  bool settled = false;

  void hear(MethodOutcome outcome) {
    if (settled) return;
    settled = true;
    MethodChannel::ResultCallback callback = std::move(onResult);
    if (callback) callback(std::move(outcome));
  }
};

// Completes one call exactly once: the first outcome crosses the codec and is
// queued for the caller; later ones are ignored. While the handler runs it
// also tells an answer given by the handler from a responder destroyed by the
// handler's own exception, so that the exception, not "NoResponse", answers.
class MainLoopMessenger::Completion {
 public:
  Completion(std::weak_ptr<MainLoopQueue> queue, std::shared_ptr<Recipient> recipient)
      : queue_(std::move(queue)), recipient_(std::move(recipient)) {}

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
    if (recipient_->settled || !recipient_->onResult || !queue) {
      return;
    }
    std::string bytes = encoded(outcome);
    queue->post([recipient = recipient_, bytes = std::move(bytes)] { recipient->hear(codec::decodeOutcome(bytes)); });
  }

  // Whether the call needs delivering still: not answered, nor cancelled.
  bool open() const { return !done_ && !recipient_->settled; }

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
  std::shared_ptr<Recipient> recipient_;
  bool done_ = false;
  int unwindingBaseline_ = -1;
};

MainLoopMessenger::MainLoopMessenger() : queue_(MainLoopQueue::create()) {}

MainLoopMessenger::~MainLoopMessenger() { shutDown(); }

void MainLoopMessenger::shutDown() {
  if (shutDown_) return;
  shutDown_ = true;
  std::vector<std::shared_ptr<Recipient>> waiting;
  for (const std::weak_ptr<Recipient>& pending : pending_) {
    std::shared_ptr<Recipient> recipient = pending.lock();
    if (recipient && !recipient->settled) waiting.push_back(std::move(recipient));
  }
  pending_.clear();
  // An answer already queued is cancelled as well: the queue goes with the
  // messenger, and the task it would wake must not carry on into new work
  // while the program ends. A caller's callback may end the messenger itself.
  std::weak_ptr<const void> alive = lifetime();
  for (const std::shared_ptr<Recipient>& recipient : waiting) {
    if (alive.expired()) break;
    try {
      recipient->hear(codec::decodeOutcome(
          Completion::encoded(failure(kCancelled, "The view closed before the call was answered."))));
    } catch (const std::exception& e) {
      g_warning("A channel callback failed: %s", e.what());
    } catch (...) {
      g_warning("A channel callback failed with an unknown exception");
    }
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
  auto recipient = std::make_shared<Recipient>(Recipient{std::move(onResult)});
  auto completion = std::make_shared<Completion>(queue_, recipient);
  std::erase_if(pending_, [](const std::weak_ptr<Recipient>& pending) {
    std::shared_ptr<Recipient> held = pending.lock();
    return !held || held->settled;
  });
  if (recipient->onResult) pending_.push_back(recipient);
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
  if (!completion->open()) return;  // cancelled by a shutdown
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
