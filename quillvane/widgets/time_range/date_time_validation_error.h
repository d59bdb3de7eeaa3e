// The reasons a time range may not be saved. Their text form is the type
// name, ": " and the message.
#pragma once

#include <stdexcept>
#include <string>

namespace qv {

class DateTimeValidationError : public std::runtime_error {
 public:
  DateTimeValidationError(const std::string& typeName, const std::string& message)
      : std::runtime_error(typeName + ": " + message), message_(message) {}

  const std::string& message() const { return message_; }

 private:
  std::string message_;
};

class NegativeDurationError final : public DateTimeValidationError {
 public:
  NegativeDurationError() : DateTimeValidationError("NegativeDurationError", "Negative duration detected") {}
};

class FutureRunningStartError final : public DateTimeValidationError {
 public:
  FutureRunningStartError()
      : DateTimeValidationError("FutureRunningStartError",
                                "Start time cannot be in the future for a running activity") {}
};

// A completed activity cannot end after now.
class FutureCompletedEndError final : public DateTimeValidationError {
 public:
  FutureCompletedEndError()
      : DateTimeValidationError("FutureCompletedEndError", "End time cannot be in the future for a completed activity") {}
};

}  // namespace qv
