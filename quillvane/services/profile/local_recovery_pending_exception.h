// The refusal of the pending local recovery hold: personal key material and
// sync stay untouched until the recovery is completed or rolled back. Work
// that meets it waits; it is never a failure to show. It carries the safe
// message of the blocker found; what() is its text form,
// "LocalRecoveryPendingException(<message>)".
#pragma once

#include <stdexcept>
#include <string>
#include <utility>

namespace qv {

class LocalRecoveryPendingException : public std::runtime_error {
 public:
  explicit LocalRecoveryPendingException(std::string message)
      : std::runtime_error("LocalRecoveryPendingException(" + message + ")"), message_(std::move(message)) {}

  // The safe message, fit to show and to log.
  const std::string& message() const { return message_; }

 private:
  std::string message_;
};

}  // namespace qv
