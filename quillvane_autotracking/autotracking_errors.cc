#include "quillvane_autotracking/autotracking_errors.h"

#include <utility>

namespace qv::autotracking {

RangeError::RangeError(std::string name, std::int64_t value, std::int64_t start, std::int64_t end, std::string message)
    : ArgumentError(name, message, std::to_string(value)),
      value_(value),
      start_(start),
      end_(end),
      text_("RangeError (" + name + "): " + message + ": Not in inclusive range " + std::to_string(start) + ".." +
            std::to_string(end) + ": " + std::to_string(value)) {}

}  // namespace qv::autotracking
