// What the completion screens ask of finishing a pending local recovery on
// this device alone, without a server operation: whether it may run now,
// and the run. Concurrent callers of `complete` share one run.
#pragma once

#include "base/async/task.h"

namespace qv::recovery {

class PersonalRecoveryLocalOnlyCompletion {
 public:
  virtual ~PersonalRecoveryLocalOnlyCompletion() = default;

  // True when a local-only completion is eligible and there is either an
  // unfinished local-only completion journal or a committed candidate
  // history in the hold.
  virtual Task<bool> isReadyToComplete() = 0;
  // Throws on failure.
  virtual Task<void> complete() = 0;
};

}  // namespace qv::recovery
