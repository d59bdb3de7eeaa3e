// What the completion screens ask of finishing a pending local recovery on
// this device alone, without a server operation: whether it may run now,
// and the run. Concurrent callers of `complete` share one run.
#pragma once

#include <optional>

#include "base/async/task.h"
#include "quillvane/services/profile/journals/personal_recovery_completion_journal_store.h"

namespace qv::recovery {

class PersonalRecoveryLocalOnlyCompletion {
 public:
  virtual ~PersonalRecoveryLocalOnlyCompletion() = default;

  // True when the profile has no remote or shared state that a purely local
  // completion would leave inconsistent.
  virtual Task<bool> isEligible() = 0;
  // True when a local-only completion is eligible and there is either an
  // unfinished local-only completion journal or a committed candidate
  // history in the hold.
  virtual Task<bool> isReadyToComplete() = 0;
  // Throws crypto::StateError with a user sentence; store, key and sync
  // failures pass unchanged.
  virtual Task<void> complete() = 0;
  // The stored completion journal (of either kind) or none.
  virtual Task<std::optional<journals::PersonalRecoveryCompletionJournal>> readCompletionJournal() = 0;
};

}  // namespace qv::recovery
