#include "quillvane/utils/unhandled_error.h"

#include <cstdio>
#include <memory>
#include <stdexcept>
#include <utility>

#include "quillvane/utils/app_logger.h"

namespace qv {

std::string describeError(const std::exception_ptr& error) {
  if (!error) return "unknown error";
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

void reportUnhandledError(std::string_view where, const std::exception_ptr& error) noexcept {
  try {
    const std::string line = std::string(where) + " failed: " + describeError(error);
    if (std::shared_ptr<AppLogger> logger = registeredSessionLogger()) {
      logger->error(line);
      return;
    }
    std::fprintf(stderr, "%s\n", redactLogMessage(line).c_str());
    std::fflush(stderr);
  } catch (...) {
    // Reporting must never be the thing that ends the process.
  }
}

std::function<void(std::exception_ptr)> reportErrorsAs(std::string where) {
  return [where = std::move(where)](std::exception_ptr error) { reportUnhandledError(where, error); };
}

}  // namespace qv
