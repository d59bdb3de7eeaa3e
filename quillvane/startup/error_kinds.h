// The application's two generic refusals: FormatError (input of the wrong
// form) and StateError (an operation not allowed in the current state).
// Start-up failure categories recognise them and every type derived from them.
#pragma once

#include <stdexcept>

namespace qv {

class FormatError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class StateError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace qv
