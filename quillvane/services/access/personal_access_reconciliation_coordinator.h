// PersonalAccessReconciliationCoordinator: finds Personal key material this
// device never published (a data key the account does not know, a UMK wrap
// under an older key) while the account has an authority of its own (a UMK
// key id and an active Personal DEK pointer), plans its reprotection in the
// reconciliation journal and, when resumed, re-encrypts the affected private
// Epochs onto the account's active data key in every entry database of the
// profile, supersedes the local-only wraps and adopts the account's UMK key.
//
// Promises: the journal is written before anything moves and only forward;
// a failure leaves it as last written and the next resume starts from it;
// a plan runs only inside the gate's authorization for exactly that plan;
// one resume at a time (concurrent callers share it). No server text, key
// or record id reaches a message. Loop thread only.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/async/single_flight.h"
#include "base/async/task.h"
#include "quillvane/services/access/personal_access_reconciliation_gate.h"
#include "quillvane/services/access/personal_data_access_state_client.h"
#include "quillvane/services/access/personal_access_reconciliation_unlock_required.h"
#include "quillvane/services/access/personal_reconciliation_databases.h"
#include "quillvane/services/epochs/protection/epoch_reencryption_service.h"
#include "quillvane/services/keys/epoch_key_manager.h"
#include "quillvane/services/keys/remote/key_wrap_remote_service.h"
#include "quillvane/services/profile/journals/personal_access_reconciliation_journal.h"
#include "quillvane_crypto/records/active_dek_pointer.h"

namespace qv::access {

inline constexpr char kAuthorityNotCompleteMessage[] = "Personal account authority is not complete.";
inline constexpr char kAuthorityIncompleteMessage[] = "Personal account authority is incomplete.";
inline constexpr char kManualReviewMessage[] = "Local Personal key history requires manual review.";
inline constexpr char kUnrecoverableAccessKeyMessage[] = "The unpublished local access key is not recoverable.";
inline constexpr char kReconciliationLostMessage[] = "Personal access reconciliation was lost.";
inline constexpr char kAuthorityChangedRepeatedlyMessage[] = "Personal account authority changed repeatedly.";
inline constexpr char kAccountDekUnavailableMessage[] = "The account Personal data key is unavailable.";
inline constexpr char kPreservedDekLockedMessage[] = "A preserved local Personal data key is locked.";
inline constexpr char kReprotectionInterruptedMessage[] = "Local Personal data reprotection was interrupted.";
inline constexpr char kReprotectionIncompleteMessage[] = "Local Personal data reprotection is incomplete.";

// The pair the account's Personal data answers to.
struct PersonalAccountAuthority {
  std::string umkKeyId;
  crypto::ActiveDekPointer pointer;
};

struct PersonalAccessReconciliationCollaborators {
  std::string canonicalPrincipalId;
  std::shared_ptr<PersonalReconciliationDatabases> databases;
  std::shared_ptr<keys::EpochKeyManager> keyManager;
  std::shared_ptr<KeyWrapRemoteService> remote;
  std::shared_ptr<PersonalDataAccessStateClient> dataAccess;
  std::shared_ptr<journals::PersonalAccessReconciliationJournalStore> journals;
  std::shared_ptr<PersonalAccessReconciliationGate> gate;
  // The session's service: its collaborators serve every database.
  std::shared_ptr<epochs::EpochReencryptionService> reencryption;
};

class PersonalAccessReconciliationCoordinator {
 public:
  using Journal = journals::PersonalAccessReconciliationJournal;

  explicit PersonalAccessReconciliationCoordinator(PersonalAccessReconciliationCollaborators with);
  PersonalAccessReconciliationCoordinator(const PersonalAccessReconciliationCoordinator&) = delete;
  PersonalAccessReconciliationCoordinator& operator=(const PersonalAccessReconciliationCoordinator&) = delete;

  // Plans when needed and re-applies an open plan's suppression; marks the
  // gate's inspection complete whenever it returns normally.
  Task<std::optional<Journal>> inspectAndPlan();
  // inspectAndPlan, then drives an open plan to `completed`. Raises
  // PersonalAccessReconciliationUnlockRequired when the account's UMK is
  // locked here, crypto::StateError for the refusals above.
  Task<std::optional<Journal>> resume();

 private:
  struct Reprotection {
    bool authorityChanged = false;
    std::optional<Journal> journal;
  };

  Task<PersonalAccountAuthority> observeAuthority(std::optional<PersonalDataAccessObservation> observation = {});
  static bool matches(const Journal& journal, const PersonalAccountAuthority& authority);
  Task<Journal> rebase(Journal journal, const PersonalAccountAuthority& authority);
  Task<std::optional<Journal>> plan(std::optional<Journal> stored, const PersonalAccountAuthority& authority);
  Task<std::vector<std::string>> privateEpochIdsUnder(std::set<std::string> dekIds);
  Task<void> requireRecoverableSource(const std::string& sourceUmkKeyId);
  Task<void> applySuppression(const Journal& journal);
  Task<std::optional<Journal>> resumeOnce();
  Task<Reprotection> reprotect(Journal journal);
  Task<void> requireReprotectionKeys(const Journal& journal);
  Task<void> reencryptEveryDatabase(const Journal& journal);
  Task<void> reencryptDatabase(std::shared_ptr<schema::Database> database, const Journal& journal);
  Task<void> checkObsoleteReferences(const Journal& journal);
  Task<void> supersedeLocalWraps(const Journal& journal);
  Task<Reprotection> adoptAccountUmk(Journal journal);

  PersonalAccessReconciliationCollaborators with_;
  SingleFlight<int, std::optional<Journal>> resumes_;
};

}  // namespace qv::access
