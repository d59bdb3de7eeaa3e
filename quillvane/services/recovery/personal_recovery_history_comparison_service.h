// PersonalRecoveryHistoryComparisonService: gathers what a pending recovery's
// history resolution works from. It checks that the hold has committed the
// local candidate history and that the server operation still matches the
// hold, reads the verified source history from the retained backup, the
// local candidate history (proved unchanged unless the caller allows
// changes) and the server's verified snapshot, opens every record it can
// with the hold's keys and compares the three. It writes nothing and keeps
// nothing between calls; the keys live only for one call.
//
// Every failure is a PersonalRecoveryHistorySnapshotException: its own,
// the hold's reason, or "history_comparison_failed" for anything else met
// after the hold was found committed.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/async/task.h"
#include "quillvane/services/profile/recovery_hold/local_recovery_pending_state.h"
#include "quillvane/services/recovery/personal_recovery_history_comparison.h"

namespace qv::schema {
class Database;
}
namespace qv::recovery_hold {
class LocalRecoveryPendingStateStore;
}

namespace qv::recovery {

class LocalRecoverySourceBackupService;
class PersonalRecoveryHistorySnapshotClient;

// Returns normally only while the server's recovery operation still matches
// the hold's state; otherwise raises ("operation_binding_mismatch", ...).
using PersonalRecoveryOperationBindingCheck =
    std::function<Task<void>(recovery_hold::LocalRecoveryPendingState state)>;

struct PersonalRecoveryHistoryComparisonCollaborators {
  std::shared_ptr<PersonalRecoveryHistorySnapshotClient> snapshotClient;
  std::shared_ptr<recovery_hold::LocalRecoveryPendingStateStore> holdStore;
  std::shared_ptr<LocalRecoverySourceBackupService> sourceBackup;
  std::shared_ptr<schema::Database> database;
  std::string canonicalPrincipalId;
  // The file name of the profile's entry database.
  std::string databaseFileName;
  PersonalRecoveryOperationBindingCheck operationBindingCheck;
};

class PersonalRecoveryHistoryComparisonService {
 public:
  explicit PersonalRecoveryHistoryComparisonService(PersonalRecoveryHistoryComparisonCollaborators with);

  // The history resolution finalizes and reopens with changes refused; the
  // rollback preparation allows them, so an edit made after the re-key is
  // compared like any other change.
  Task<PersonalRecoveryHistoryResolutionInput> loadResolutionInput(bool allowCandidateHistoryChanges = false);

  // The same without the server, for a recovery that never reached it: the
  // server side is an empty local-only snapshot of the operation. Local
  // changes since the re-key are compared like any other. A hold that has
  // not committed its candidate history fails with
  // "candidate_history_unavailable"; other failures pass unchanged.
  Task<PersonalRecoveryHistoryResolutionInput> loadLocalOnlyResolutionInput();

 private:
  Task<PersonalRecoveryHistoryResolutionInput> loadCommitted(recovery_hold::LocalRecoveryPendingState state,
                                                             bool allowCandidateHistoryChanges);
  Task<std::vector<PersonalEncryptedHistoryRecord>> readCurrentLocalHistory(bool allowCandidateHistoryChanges);

  PersonalRecoveryHistoryComparisonCollaborators with_;
};

}  // namespace qv::recovery
