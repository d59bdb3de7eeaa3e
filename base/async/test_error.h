// The error the async runtime's tests throw through tasks and gates.
#pragma once

#include <stdexcept>

namespace qv {

struct TestError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

}  // namespace qv
