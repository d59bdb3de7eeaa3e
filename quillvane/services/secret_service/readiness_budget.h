// ReadinessBudget: the one time allowance of a keyring readiness check, on the
// scheduler's clock (virtual in tests). remaining() never answers zero or
// less: once the allowance is used up it throws the check's time-out error.
#pragma once

#include "base/async/scheduler.h"
#include "base/time/instant.h"

namespace qv::secret_service {

class ReadinessBudget {
 public:
  // Starts the stopwatch on Scheduler::current().
  explicit ReadinessBudget(Duration total);

  Duration total() const { return total_; }
  // Throws ReadinessTimeoutError "Desktop keyring readiness did not finish."
  // with the total as its duration when nothing is left.
  Duration remaining() const;

 private:
  Scheduler& scheduler_;
  Duration total_;
  Instant started_;
};

}  // namespace qv::secret_service
