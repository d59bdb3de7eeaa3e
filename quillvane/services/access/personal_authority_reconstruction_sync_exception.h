// The refusal of the personal authority reconstruction while it holds
// ordinary sync and personal writes. Work that meets it waits; it is never
// a failure to show.
#pragma once

#include <stdexcept>

namespace qv {

class PersonalAuthorityReconstructionSyncException : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace qv
