#include "base/async/callback_guard.h"

#include <exception>
#include <iostream>

namespace qv::detail {

void reportEscapedException(std::exception_ptr error, const char* what) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    std::cerr << "[ASYNC] " << what << " failed: " << e.what() << std::endl;
  } catch (...) {
    std::cerr << "[ASYNC] " << what << " failed with a non-standard exception" << std::endl;
  }
}

void runGuarded(const std::function<void()>& fn, const char* what) {
  try {
    fn();
  } catch (...) {
    reportEscapedException(std::current_exception(), what);
  }
}

}  // namespace qv::detail
