// The phases of a recovery completion after the local adoption, each run
// once: the step runs, then the journal advanced to that phase is written
// before the next step starts. A journal that stands at a phase resumes with
// the next one; a failure leaves the journal at the last phase written.
#pragma once

#include <memory>

#include <nlohmann/json.hpp>

#include "base/async/task.h"
#include "quillvane/services/profile/journals/personal_recovery_completion_journal_store.h"

namespace qv::recovery {

// The six operations, in their order.
class PersonalRecoveryCompletionSteps {
 public:
  using Journal = journals::PersonalRecoveryCompletionJournal;

  virtual ~PersonalRecoveryCompletionSteps() = default;

  virtual Task<void> writeJournal(Journal journal) = 0;
  // The server's verified receipt.
  virtual Task<nlohmann::ordered_json> completeOnServer(Journal journal) = 0;
  virtual Task<void> cleanServerStaging(Journal journal) = 0;
  virtual Task<void> cleanLocalMaterial(Journal journal) = 0;
  virtual Task<void> clearPendingRecovery(Journal journal) = 0;
  virtual Task<void> restoreAndVerifySync(Journal journal) = 0;
};

class PersonalRecoveryCompletionPipeline {
 public:
  using Journal = journals::PersonalRecoveryCompletionJournal;

  explicit PersonalRecoveryCompletionPipeline(PersonalRecoveryCompletionSteps& steps) : steps_(steps) {}

  // The journal at completed.
  Task<Journal> run(Journal journal);

 private:
  PersonalRecoveryCompletionSteps& steps_;
};

}  // namespace qv::recovery
