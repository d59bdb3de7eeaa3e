#include "quillvane/shutdown/shutdown_log.h"

#include <utility>

#include "quillvane/di/di.h"
#include "quillvane/startup/startup_error_text.h"

namespace qv {

Task<void> ShutdownLog::run(std::function<Task<void>()> shutdown) {
  logger_ = Di::find<AppLogger>();
  std::exception_ptr failure;
  try {
    co_await shutdown();
  } catch (...) {
    failure = std::current_exception();
  }
  if (logger_) {
    if (failure) logger_->error("[SHUTDOWN] Shutdown failed: " + redactedErrorText(failure));
    logger_->flush();
  }
  if (failure) std::rethrow_exception(failure);
}

std::string ShutdownLog::recordEndAfterFailure(const std::exception_ptr& failure) {
  std::string line = "[SHUTDOWN] Closing after a failed shutdown: " + redactedErrorText(failure);
  if (logger_) {
    logger_->error(line);
    logger_->flush();
  }
  return line;
}

}  // namespace qv
