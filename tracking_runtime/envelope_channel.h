// The envelopes of one capture session, in the order they were added (source
// envelopes and the host's boundaries alike). One reader takes them one at a
// time; after close() it still gets what the channel holds, then the end.
#pragma once

#include <deque>
#include <optional>
#include <utility>

#include "base/async/completer.h"
#include "base/async/task.h"
#include "tracking_contracts/collector_event.h"

namespace qv::tracking {

class EnvelopeChannel {
 public:
  void add(CollectorEventEnvelope envelope) {
    if (closed_) return;
    queue_.push_back(std::move(envelope));
    wake();
  }
  void close() {
    closed_ = true;
    wake();
  }
  bool isClosed() const { return closed_; }

  // The next envelope, or nothing once the channel is closed and drained.
  Task<std::optional<CollectorEventEnvelope>> next() {
    while (queue_.empty() && !closed_) {
      waiter_.emplace();
      Task<void> arrival = waiter_->future();
      co_await std::move(arrival);
    }
    if (queue_.empty()) co_return std::nullopt;
    CollectorEventEnvelope envelope = std::move(queue_.front());
    queue_.pop_front();
    co_return envelope;
  }

 private:
  void wake() {
    if (!waiter_) return;
    Completer<void> waiter = std::move(*waiter_);
    waiter_.reset();
    waiter.complete();
  }

  std::deque<CollectorEventEnvelope> queue_;
  bool closed_ = false;
  std::optional<Completer<void>> waiter_;
};

}  // namespace qv::tracking
