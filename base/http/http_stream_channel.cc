#include "base/http/http_stream_channel.h"

#include <utility>

#include "base/async/task.h"
#include "base/http/http_errors.h"

namespace qv::detail {

void HttpStreamChannel::wakeLocked(std::unique_lock<std::mutex>& lock) {
  if (!wanted_) return;
  wanted_ = false;
  Scheduler* scheduler = scheduler_;
  lock.unlock();
  scheduler->postExpected([self = shared_from_this()] {
    if (std::coroutine_handle<> waiter = std::exchange(self->waiter_, nullptr)) resumeFrom(waiter);
  });
}

void HttpStreamChannel::deliverHead(Head head) {
  std::unique_lock lock(mutex_);
  if (ended_ || head_) return;
  head_ = std::move(head);
  wakeLocked(lock);
}

bool HttpStreamChannel::deliverChunk(const char* data, std::size_t size) {
  std::unique_lock lock(mutex_);
  if (ended_) return true;
  if (buffered_ >= kHighWater) {
    paused_ = true;
    return false;
  }
  chunks_.emplace_back(data, size);
  buffered_ += size;
  wakeLocked(lock);
  return true;
}

void HttpStreamChannel::finish(std::exception_ptr error) {
  std::unique_lock lock(mutex_);
  if (ended_) return;
  ended_ = true;
  error_ = std::move(error);
  wakeLocked(lock);
}

bool HttpStreamChannel::headReady() {
  std::lock_guard lock(mutex_);
  return headReadyLocked();
}

bool HttpStreamChannel::chunkOrEndReady() {
  std::lock_guard lock(mutex_);
  return chunkOrEndReadyLocked();
}

bool HttpStreamChannel::ended() {
  std::lock_guard lock(mutex_);
  return ended_ && chunks_.empty();
}

std::optional<HttpStreamChannel::Head> HttpStreamChannel::takeHead() {
  std::lock_guard lock(mutex_);
  if (head_ && !head_taken_) {
    head_taken_ = true;
    return std::move(*head_);
  }
  if (error_) std::rethrow_exception(error_);
  return std::nullopt;
}

std::optional<std::string> HttpStreamChannel::takeChunk(bool& resume) {
  std::lock_guard lock(mutex_);
  resume = false;
  if (!chunks_.empty()) {
    std::string chunk = std::move(chunks_.front());
    chunks_.pop_front();
    buffered_ -= chunk.size();
    if (paused_ && buffered_ < kLowWater) {
      paused_ = false;
      resume = true;
    }
    return chunk;
  }
  if (error_) std::rethrow_exception(error_);
  return std::nullopt;
}

bool HttpStreamChannel::suspendUnless(bool (HttpStreamChannel::*ready)(), Scheduler& scheduler,
                                      std::coroutine_handle<> waiter) {
  std::lock_guard lock(mutex_);
  const bool now = ready == &HttpStreamChannel::headReady ? headReadyLocked() : chunkOrEndReadyLocked();
  if (now) return false;
  // A wait given up earlier still has its post announced: it serves this one.
  if (!wanted_) {
    scheduler.expectPost();
    scheduler_ = &scheduler;
    wanted_ = true;
  }
  waiter_ = waiter;
  return true;
}

}  // namespace qv::detail
