// What the rollback screens ask of the safe rollback of a pending local
// recovery: its stored journal, a preview of a new rollback and the run
// itself. One run at a time; a resumed run keeps the journal's sync
// selection. The rollback flow implements it; screens only call it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/async/task.h"
#include "quillvane/services/profile/journals/personal_recovery_rollback_journal_store.h"
#include "quillvane/services/recovery/personal_recovery_history_resolution.h"
#include "quillvane/services/recovery/recovery_documents.h"

namespace qv::recovery {

// What a new rollback would do, as prepared from a fresh look at the
// pending recovery (and the server, unless local-only).
struct PersonalRecoveryRollbackPreview {
  // The resolution draft of the prepared input (`draft->input()`); null only
  // in screen tests that script a preview.
  std::shared_ptr<const PersonalRecoveryResolutionDraft> draft;
  // No server operation exists: the recovery is rolled back on this device
  // alone and sync stays disabled afterwards.
  bool localOnly = false;
  // The server inspection's observation version, or the local-only one.
  std::string observationVersion;
  std::string sourceUmkKeyId;
  std::string sourcePersonalDekId;
  std::string candidateUmkKeyId;
  std::string candidatePersonalDekId;
  // Digest of the candidate history as prepared.
  std::string candidateHistoryCheckpoint;
  // The source history can be restored as it is (local equals source, and
  // on the server road the histories are equal as well).
  bool restoresSourceDirectly = false;
  // The server's protocol binding; absent on the local-only road.
  std::optional<std::string> recoveryCapability;
  std::optional<std::int64_t> cutoverGeneration;
  // The draft's conflicting record ids (changedOnBoth or tombstoneConflict),
  // in draft order.
  std::vector<std::string> conflictingRecordIds;
};

struct PersonalRecoveryRollbackRequest {
  // Used only when a first run merges.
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
  // Runs a new rollback or resumes the journaled one. While a run is in
  // progress every call shares it, whatever its request.
  virtual Task<void> runOrResume(PersonalRecoveryRollbackRequest request) = 0;
};

}  // namespace qv::recovery
