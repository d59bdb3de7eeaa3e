// detail: lines of a GIO input stream for any number of waiting tasks, in
// order. A line read for a task that was destroyed meanwhile is kept for the
// next reader, so abandoning a wait (a time-out) loses no line. Reads happen
// only while someone waits.
#pragma once

#include <gio/gio.h>

#include <cstddef>
#include <deque>
#include <exception>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "base/async/completer.h"
#include "base/async/task.h"
#include "base/process/gio_operation.h"

namespace qv::detail {

class LineReader : public std::enable_shared_from_this<LineReader> {
 public:
  // Bytes asked of the stream per read.
  static constexpr std::size_t kChunkBytes = 64 * 1024;

  // Lines end at "\n", "\r\n" or "\r".
  explicit LineReader(GInputStream* stream);

  // The next line, or none at the end of the stream; ProcessIoError on
  // failure, ProcessLineTooLongError for a line over the limit (the line is
  // skipped, the next read goes on after it).
  static Task<std::optional<std::string>> next(std::shared_ptr<LineReader> reader);
  // Ends a pending read (its waiters get ProcessIoError) and all later ones.
  void stop() { g_cancellable_cancel(cancellable_.get()); }

  // The most bytes a line may have (without its end); longer lines are never
  // held past it. Unbounded by default.
  void setLineLimit(std::size_t bytes) { limit_ = bytes; }
  // The most memory held at once for unread bytes and the line being read.
  std::size_t peakHeldBytes() const { return peakHeld_; }

 private:
  using Outcome = std::variant<std::optional<std::string>, std::exception_ptr>;
  struct Waiter {
    std::optional<Outcome> outcome;
    Completer<void> arrived;
    bool abandoned = false;
  };
  class WaitGuard;

  void readMore();
  void finishRead(GAsyncResult* result);
  // Hands outcomes to waiters while they can be cut from what was read, and
  // reads more when a waiter is left.
  void pump();
  // The next outcome from the bytes read so far, or none when more are needed.
  std::optional<Outcome> cut();
  void append(const char* bytes, std::size_t count);
  Outcome finishLine();
  void noteHeld();
  void dropAbandoned();
  // A line handed back by an abandoned waiter is older than any in ready_.
  void deliver(Outcome outcome, bool handedBack = false);
  static std::optional<std::string> unwrap(Outcome outcome);

  GObjectPtr<GInputStream> stream_;
  GObjectPtr<GCancellable> cancellable_;
  std::unique_ptr<char[]> chunk_;
  bool reading_ = false;
  std::deque<std::shared_ptr<Waiter>> waiters_;
  std::deque<Outcome> ready_;

  std::size_t limit_ = std::numeric_limits<std::size_t>::max();
  std::string unread_;          // read from the stream, not yet cut
  std::size_t unreadStart_ = 0;
  std::string line_;            // the line so far, while within the limit
  std::size_t lineBytes_ = 0;   // its length, also past the limit
  bool afterCr_ = false;        // a "\n" next ends nothing: it closes a "\r\n"
  bool ended_ = false;
  std::size_t peakHeld_ = 0;
};

}  // namespace qv::detail
