// The history resolution engine: from the classified comparison of the
// source, local and server Personal histories it tells which resolutions
// are safe to offer and which records need the user's choice, and turns a
// chosen resolution into the exact resolved history, every record sealed
// afresh under one Personal DEK. It holds no state; all failures are
// PersonalRecoveryResolutionException and change nothing.
#pragma once

#include <stdexcept>
#include <string>
#include <vector>

#include "base/async/task.h"
#include "quillvane/services/recovery/personal_recovery_history_comparison.h"
#include "quillvane/services/recovery/recovery_documents.h"
#include "quillvane_crypto/bytes.h"

namespace qv::recovery {

enum class PersonalRecoveryResolutionMode { automaticEqual, merge, adoptServer, adoptLocal };

class PersonalRecoveryResolutionException : public std::runtime_error {
 public:
  PersonalRecoveryResolutionException(std::string code, const std::string& message, bool returnToInspection = false)
      : std::runtime_error(message), code_(std::move(code)), returnToInspection_(returnToInspection) {}

  const std::string& code() const { return code_; }
  // The draft must be thrown away and the history inspected again.
  bool returnToInspection() const { return returnToInspection_; }

 private:
  std::string code_;
  bool returnToInspection_;
};

struct PersonalRecoveryConflictDisplay {
  std::string recordId;
  PersonalHistoryRecordClassification classification;  // changedOnBoth or tombstoneConflict
  epochs::PersonalHistoryDecryptedValue localValue;
  epochs::PersonalHistoryDecryptedValue serverValue;
  std::optional<bool> localDeleted;
  std::optional<bool> serverDeleted;
};

class PersonalRecoveryResolutionDraft {
 public:
  PersonalRecoveryResolutionDraft(PersonalRecoveryHistoryResolutionInput input,
                                  std::vector<PersonalRecoveryResolutionMode> availableModes,
                                  std::vector<PersonalRecoveryConflictDisplay> conflicts)
      : input_(std::move(input)), availableModes_(std::move(availableModes)), conflicts_(std::move(conflicts)) {}

  const PersonalRecoveryHistoryResolutionInput& input() const { return input_; }
  // In the order they were offered, each once.
  const std::vector<PersonalRecoveryResolutionMode>& availableModes() const { return availableModes_; }
  bool offers(PersonalRecoveryResolutionMode mode) const;
  // In evidence order, that is by record id.
  const std::vector<PersonalRecoveryConflictDisplay>& conflicts() const { return conflicts_; }

  bool onlyAbortAvailable() const { return availableModes_.empty(); }
  bool automatic() const {
    return availableModes_.size() == 1 && availableModes_.front() == PersonalRecoveryResolutionMode::automaticEqual;
  }
  PersonalRecoveryResolutionBinding binding() const { return input_.binding(); }

 private:
  PersonalRecoveryHistoryResolutionInput input_;
  std::vector<PersonalRecoveryResolutionMode> availableModes_;
  std::vector<PersonalRecoveryConflictDisplay> conflicts_;
};

struct PersonalRecoveryResolutionRequest {
  PersonalRecoveryResolutionMode mode = PersonalRecoveryResolutionMode::automaticEqual;
  PersonalRecoveryConflictChoices conflictChoices;
};

struct PersonalRecoveryResolvedSelection {
  PersonalRecoveryResolutionMode mode;
  PersonalRecoveryConflictChoices conflictChoices;  // empty unless merge
  // Sealed under the target DEK, ascending by record id.
  std::vector<PersonalEncryptedHistoryRecord> records;
};

class PersonalRecoveryHistoryResolutionEngine {
 public:
  // Fails only with "conflict_display_unavailable".
  PersonalRecoveryResolutionDraft createDraft(PersonalRecoveryHistoryResolutionInput input) const;
  // The whole selection without sealing anything: a request that passes
  // resolves.
  void validateRequest(const PersonalRecoveryResolutionDraft& draft,
                       const PersonalRecoveryResolutionRequest& request) const;
  // Seals every selected record under `key` (32 bytes) as `dekId` (written
  // in lower case), in background batches.
  Task<PersonalRecoveryResolvedSelection> resolve(crypto::SecretKey key, std::string dekId,
                                                  const PersonalRecoveryResolutionDraft& draft,
                                                  PersonalRecoveryResolutionRequest request) const;
};

}  // namespace qv::recovery
