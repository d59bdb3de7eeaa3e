// What the rollback screens ask of the safe rollback of a pending local
// recovery: its stored journal, a preview of a new rollback and the run
// itself. One run at a time; a resumed run keeps the journal's sync
// selection. The rollback flow implements it; screens only call it.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/async/task.h"
#include "quillvane/services/profile/journals/personal_recovery_rollback_journal_store.h"
#include "quillvane/services/recovery/recovery_documents.h"

namespace qv::recovery {

// What a new rollback would do.
struct PersonalRecoveryRollbackPreview {
  // The server never knew the operation and its absence is proven.
  bool localOnly = false;
  // Every history is unchanged: the source snapshot is restored as it is.
  bool restoresSourceDirectly = false;
  // The records classified changedOnBoth or tombstoneConflict, in the
  // resolution draft's order.
  std::vector<std::string> conflictingRecordIds;
};

struct PersonalRecoveryRollbackRequest {
  PersonalRecoveryConflictChoices conflictChoices;
  bool restoreHttpSync = false;
};

// A refused or failed rollback step: a machine code and a user sentence.
class PersonalRecoveryRollbackException : public std::runtime_error {
 public:
  PersonalRecoveryRollbackException(std::string code, std::string detail)
      : std::runtime_error(detail), code_(std::move(code)), detail_(std::move(detail)) {}

  const std::string& code() const { return code_; }
  const std::string& detail() const { return detail_; }

 private:
  std::string code_;
  std::string detail_;
};

class PersonalRecoveryRollbackOrchestrator {
 public:
  virtual ~PersonalRecoveryRollbackOrchestrator() = default;

  // None when no rollback is journaled (a completed journal of another
  // pending operation reads as none).
  virtual Task<std::optional<journals::PersonalRecoveryRollbackJournal>> readJournal() = 0;
  // PersonalRecoveryRollbackException "rollback_already_started" once a
  // rollback has begun; the inspection, operation and history snapshot
  // exceptions of its preparation pass.
  virtual Task<PersonalRecoveryRollbackPreview> preview() = 0;
  // Runs a new rollback or resumes the journaled one.
  virtual Task<void> runOrResume(PersonalRecoveryRollbackRequest request) = 0;
};

}  // namespace qv::recovery
