#include "quillvane/services/secret_service/readiness_budget.h"

#include "quillvane/services/secret_service/secret_service_errors.h"

namespace qv::secret_service {

ReadinessBudget::ReadinessBudget(Duration total)
    : scheduler_(Scheduler::current()), total_(total), started_(scheduler_.now()) {}

Duration ReadinessBudget::remaining() const {
  Duration left = total_ - (scheduler_.now() - started_);
  if (left <= Duration::zero()) throw ReadinessTimeoutError("Desktop keyring readiness did not finish.", total_);
  return left;
}

}  // namespace qv::secret_service
