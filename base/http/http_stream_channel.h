// detail: the hand-over of a streamed answer from the curl worker to the loop.
// The worker delivers the head, then chunks, then the end (or a failure);
// the loop takes them as they come. A loop task that waits announces one
// post (expectPost) and the worker posts exactly once for it, at the next
// event; an event without a waiter is only queued. Past the high-water mark
// the worker pauses the transfer until the loop has drained below the
// low-water mark, so a slow reader does not make the queue grow.
#pragma once

#include <coroutine>
#include <cstddef>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/async/scheduler.h"
#include "base/http/http_headers.h"

namespace qv::detail {

class HttpStreamChannel : public std::enable_shared_from_this<HttpStreamChannel> {
 public:
  static constexpr std::size_t kHighWater = std::size_t{1} << 20;
  static constexpr std::size_t kLowWater = std::size_t{256} << 10;

  struct Head {
    int status = 0;
    HttpHeaders headers;
    std::string url;
  };

  // Worker thread.
  void deliverHead(Head head);
  // False when the transfer must pause instead (the chunk is not taken).
  bool deliverChunk(const char* data, std::size_t size);
  // A null error is a clean end. Only the first end counts.
  void finish(std::exception_ptr error);

  // Loop thread. What a waiting reader may take now.
  bool headReady();
  bool chunkOrEndReady();
  std::optional<Head> takeHead();
  // A chunk, else none at the end; rethrows the failure once the queued
  // chunks are taken. `resume` is set when the paused transfer may go on.
  std::optional<std::string> takeChunk(bool& resume);
  bool ended();

  // Loop thread: suspends `waiter` until `ready` holds; false when it
  // already holds (then nothing is awaited).
  bool suspendUnless(bool (HttpStreamChannel::*ready)(), Scheduler& scheduler, std::coroutine_handle<> waiter);
  // The waiting coroutine went away; the announced post still comes.
  void forgetWaiter() { waiter_ = nullptr; }

 private:
  bool headReadyLocked() const { return head_.has_value() || ended_; }
  bool chunkOrEndReadyLocked() const { return !chunks_.empty() || ended_; }
  void wakeLocked(std::unique_lock<std::mutex>& lock);

  std::mutex mutex_;
  std::optional<Head> head_;
  bool head_taken_ = false;
  std::deque<std::string> chunks_;
  std::size_t buffered_ = 0;
  bool paused_ = false;
  bool ended_ = false;
  std::exception_ptr error_;
  bool wanted_ = false;
  Scheduler* scheduler_ = nullptr;

  std::coroutine_handle<> waiter_;  // loop thread only
};

}  // namespace qv::detail
