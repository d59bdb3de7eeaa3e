// detail: lines of a GIO input stream for any number of waiting tasks, in
// order. A line read for a task that was destroyed meanwhile is kept for the
// next reader, so abandoning a wait (a time-out) loses no line. Reads happen
// only while someone waits.
#pragma once

#include <gio/gio.h>

#include <deque>
#include <exception>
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
  // Lines end at "\n", "\r\n" or "\r".
  explicit LineReader(GInputStream* stream);

  // The next line, or none at the end of the stream; ProcessIoError on failure.
  static Task<std::optional<std::string>> next(std::shared_ptr<LineReader> reader);
  // Ends a pending read (its waiters get ProcessIoError) and all later ones.
  void stop() { g_cancellable_cancel(cancellable_.get()); }

 private:
  using Outcome = std::variant<std::optional<std::string>, std::exception_ptr>;
  struct Waiter {
    std::optional<Outcome> outcome;
    Completer<void> arrived;
    bool abandoned = false;
  };
  class WaitGuard;

  void readMore();
  // A line handed back by an abandoned waiter is older than any in ready_.
  void deliver(Outcome outcome, bool handedBack = false);
  static std::optional<std::string> unwrap(Outcome outcome);

  GObjectPtr<GDataInputStream> stream_;
  GObjectPtr<GCancellable> cancellable_;
  bool reading_ = false;
  std::deque<std::shared_ptr<Waiter>> waiters_;
  std::deque<Outcome> ready_;
};

}  // namespace qv::detail
