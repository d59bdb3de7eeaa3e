// The refusal of the pending local recovery hold: personal key material and
// sync stay untouched until the recovery is completed or rolled back. Work
// that meets it waits; it is never a failure to show.
#pragma once

#include <stdexcept>

namespace qv {

class LocalRecoveryPendingException : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace qv
