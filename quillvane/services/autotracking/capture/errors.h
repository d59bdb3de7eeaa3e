// The errors of automatic tracking's profile side, told apart by kind.
#pragma once

#include <stdexcept>

namespace qv::autotracking {

// An operation not possible now, or a stored setting that could not be kept.
class AutotrackingStateError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace qv::autotracking
