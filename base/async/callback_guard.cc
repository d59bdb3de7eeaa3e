#include "base/async/callback_guard.h"

#include <atomic>
#include <exception>
#include <iostream>

namespace qv::detail {
namespace {

std::atomic<ErrorTextFilter> error_text_filter{nullptr};

std::string filtered(const char* text) {
  const ErrorTextFilter filter = error_text_filter.load();
  if (filter == nullptr) return "[error text withheld]";
  try {
    return filter(text);
  } catch (...) {
    return "[error text withheld]";
  }
}

}  // namespace

void setEscapedErrorTextFilter(ErrorTextFilter filter) { error_text_filter.store(filter); }

void reportEscapedException(std::exception_ptr error, const char* what) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    std::cerr << "[ASYNC] " << what << " failed: " << filtered(e.what()) << std::endl;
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
