// The engine's failures beside the capture records' own (FormatError,
// ArgumentError, StateError of tracking_contracts/errors.h): a value outside
// an inclusive range names the field, the value and both bounds.
#pragma once

#include <cstdint>
#include <string>

#include "tracking_contracts/errors.h"

namespace qv::autotracking {

using tracking::ArgumentError;
using tracking::FormatError;
using tracking::StateError;

// An ArgumentError whose invalid value lies outside [start, end]; what() is
// "RangeError (name): message: Not in inclusive range start..end: value".
class RangeError : public ArgumentError {
 public:
  RangeError(std::string name, std::int64_t value, std::int64_t start, std::int64_t end, std::string message);

  std::int64_t value() const { return value_; }
  std::int64_t start() const { return start_; }
  std::int64_t end() const { return end_; }
  const char* what() const noexcept override { return text_.c_str(); }

 private:
  std::int64_t value_;
  std::int64_t start_;
  std::int64_t end_;
  std::string text_;
};

}  // namespace qv::autotracking
