#include "quillvane/screens/tracking_settings/automated_tracking_settings_runner.h"

#include <exception>

namespace qv::autotracking {

Task<void> AutomatedTrackingSettingsRunner::run(std::function<Task<void>()> action) {
  if (busy_) co_return;
  std::shared_ptr<bool> shown = shown_;
  busy_ = true;
  operation_error_.reset();
  notifyListeners();
  bool failed = false;
  try {
    co_await action();
  } catch (...) {
    failed = true;
  }
  if (!*shown) co_return;
  if (failed) operation_error_ = kActionFailedMessage;
  busy_ = false;
  notifyListeners();
}

}  // namespace qv::autotracking
