// Errors raised by the async runtime itself. Each carries a full sentence as
// its message; callers catch them by type.
#pragma once

#include <stdexcept>
#include <string>

namespace qv {

// A wait ran past its limit (withTimeout); the inner work was cancelled.
class TimeoutError : public std::runtime_error {
 public:
  TimeoutError() : std::runtime_error("The operation timed out.") {}
  explicit TimeoutError(const std::string& message) : std::runtime_error(message) {}
};

// The producer of a result went away without completing it (a Completer was
// destroyed, a stream died under a pending next()).
class BrokenPromiseError : public std::runtime_error {
 public:
  BrokenPromiseError()
      : std::runtime_error("The operation was abandoned before it completed.") {}
};

// A driven task can never finish: nothing is left that could wake it, or it
// ran past the virtual-time horizon of runTaskVirtual.
class TaskStalledError : public std::runtime_error {
 public:
  explicit TaskStalledError(const std::string& message) : std::runtime_error(message) {}
};

// A Completer was completed or failed a second time.
class AlreadyCompletedError : public std::logic_error {
 public:
  AlreadyCompletedError() : std::logic_error("The operation was already completed.") {}
};

}  // namespace qv
