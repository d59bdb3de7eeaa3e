#include "quillvane/screens/session_recovery/session_recovery_page_controller.h"

#include "base/async/detach.h"
#include "quillvane/utils/app_logger.h"

namespace qv {

SessionRecoveryPageController::SessionRecoveryPageController(std::string failureText,
                                                             std::function<Task<void>()> recover)
    : failure_text_(std::move(failureText)), recover_(std::move(recover)) {}

SessionRecoveryPageController::~SessionRecoveryPageController() { *shown_ = false; }

void SessionRecoveryPageController::recover() {
  if (busy_) return;
  busy_ = true;
  failed_ = false;
  notifyListeners();
  detach(runRecovery(this, shown_), [](std::exception_ptr) {
    resolveLoggerOrFallback()->error("[DI] The return to sign-in ended unexpectedly.");
  });
}

Task<void> SessionRecoveryPageController::runRecovery(SessionRecoveryPageController* self,
                                                      std::shared_ptr<bool> shown) {
  bool failed = false;
  try {
    if (self->recover_) co_await self->recover_();
  } catch (...) {
    failed = true;
  }
  if (!*shown) co_return;
  if (failed) self->failed_ = true;
  self->busy_ = false;
  self->notifyListeners();
}

}  // namespace qv
