// The one way the capture settings page runs an action: at most one at a
// time (a second is dropped, not queued), with the busy flag set while it
// runs and its failure kept as the page's operation error. Once the page is
// gone a finishing action changes nothing.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/async/notifier.h"
#include "base/async/task.h"

namespace qv::autotracking {

class AutomatedTrackingSettingsRunner : public ChangeNotifier {
 public:
  static constexpr char kActionFailedMessage[] =
      "The action failed. No readiness was assumed; check the status and try again.";

  ~AutomatedTrackingSettingsRunner() override { *shown_ = false; }

  bool busy() const { return busy_; }
  const std::optional<std::string>& operationError() const { return operation_error_; }

  Task<void> run(std::function<Task<void>()> action);

 private:
  bool busy_ = false;
  std::optional<std::string> operation_error_;
  std::shared_ptr<bool> shown_ = std::make_shared<bool>(true);
};

}  // namespace qv::autotracking
