// The session's log through the shutdown. The session's logger leaves the
// container at teardown, so the shutdown holds it from before the teardown:
// the last buffered lines are written out, and a failure is logged with what
// failed, also when the process ends after it.
#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <string>

#include "base/async/task.h"
#include "quillvane/utils/app_logger.h"

namespace qv {

class ShutdownLog {
 public:
  // Runs `shutdown` (the container's application shutdown) with the logger
  // registered when it starts; its error is logged and passed on.
  Task<void> run(std::function<Task<void>()> shutdown);

  // What a close request after the failed shutdown says before the process
  // ends: logged and flushed, and returned for standard error.
  std::string recordEndAfterFailure(const std::exception_ptr& failure);

 private:
  std::shared_ptr<AppLogger> logger_;
};

}  // namespace qv
