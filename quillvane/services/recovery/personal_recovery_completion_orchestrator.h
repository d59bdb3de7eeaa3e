// What the completion screens ask of finishing a local Personal recovery
// with the server: the journaled run (a first run drives the server
// operation to its verified state and adopts the verified history; a
// resumed run continues after the journal's phase) and the journal itself.
// Concurrent runs for the same sync selection share one run.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/async/task.h"
#include "quillvane/services/profile/journals/personal_recovery_completion_journal_store.h"
#include "quillvane/services/recovery/personal_recovery_team_grant_service.h"

namespace qv::recovery {

// The sync the user chose for after the recovery; the journal keeps its name.
using PersonalRecoverySyncSelection = journals::PersonalRecoverySyncSelection;

struct PersonalRecoveryCompletionRequest {
  PersonalRecoverySyncSelection syncSelection = PersonalRecoverySyncSelection::disabled;
  // Only a shared-folder target reads these; the server completion refuses
  // that target.
  std::optional<std::string> filesystemPath;
  bool filesystemTargetProvenEmptyOrEquivalent = false;
};

struct PersonalRecoveryCompletionResult {
  // The final journal's outcomes, in its order.
  std::vector<PersonalRecoveryTeamGrantOutcome> teamGrantOutcomes;
  PersonalRecoverySyncSelection syncSelection = PersonalRecoverySyncSelection::disabled;
};

// A refused or failed completion step: a machine code and a user sentence.
class PersonalRecoveryCompletionException : public std::runtime_error {
 public:
  PersonalRecoveryCompletionException(std::string code, const std::string& message)
      : std::runtime_error(message), code_(std::move(code)) {}
  const std::string& code() const { return code_; }

 private:
  std::string code_;
};

class PersonalRecoveryCompletionOrchestrator {
 public:
  virtual ~PersonalRecoveryCompletionOrchestrator() = default;

  // Throws PersonalRecoveryCompletionException; the forward engine's, the
  // adopter's, the journal store's and the sync operations' failures pass
  // unchanged. After a failure the journal keeps its last phase.
  virtual Task<PersonalRecoveryCompletionResult> runOrResume(PersonalRecoveryCompletionRequest request) = 0;
  // The stored journal or none.
  virtual Task<std::optional<journals::PersonalRecoveryCompletionJournal>> readCompletionJournal() = 0;
};

}  // namespace qv::recovery
