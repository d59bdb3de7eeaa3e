// The read-only check of a pending local recovery against the server: the
// hold first (nothing is asked of the server without a valid one), then the
// identity ownership preflight, the recovery inspection and the local
// history checkpoint, compared with the hold into issues, one safe summary
// and one primary diagnostic. Nothing is cached between calls.
#pragma once

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/async/task.h"
#include "quillvane/services/profile/recovery_hold/local_recovery_pending_state.h"
#include "quillvane/services/recovery/personal_crypto_diagnostic.h"
#include "quillvane/services/recovery/personal_history_checkpoint.h"
#include "quillvane/services/recovery/personal_identity_ownership_preflight_client.h"
#include "quillvane/services/recovery/personal_recovery_inspection_snapshot.h"
#include "quillvane/services/recovery/personal_recovery_operation_binding_check.h"

namespace qv {
class QuillvaneApiService;
namespace schema {
class Database;
}
namespace recovery_hold {
class LocalRecoveryPendingStateStore;
}
}  // namespace qv

namespace qv::recovery {

inline constexpr char kPersonalRecoveryInspectionPath[] = "/portal/personal-recovery/inspection/";
// Larger answers are refused before they are parsed.
inline constexpr std::size_t kMaxPersonalRecoveryInspectionBody = 4 << 20;

// Highest priority first.
enum class PersonalRecoveryComparisonIssue {
  identityMismatch,
  authorityBlocked,
  missingCoverage,
  serverChanged,
  historyDiverged,
  localHistoryChanged,
  checkpointUnsupported,
  operationConflict,
};

const char* issueName(PersonalRecoveryComparisonIssue issue);
const char* safeSummaryOf(PersonalRecoveryComparisonIssue issue);

class PersonalRecoveryComparison {
 public:
  PersonalRecoveryComparison(PersonalRecoveryInspectionSnapshot snapshot,
                             std::vector<PersonalRecoveryComparisonIssue> issues,
                             std::optional<PersonalIdentityOwnershipPreflightComparison> identity);

  const PersonalRecoveryInspectionSnapshot& snapshot() const { return snapshot_; }
  // In the order raised, each once.
  const std::vector<PersonalRecoveryComparisonIssue>& issues() const { return issues_; }
  const std::optional<PersonalIdentityOwnershipPreflightComparison>& identityPreflight() const { return identity_; }

  bool isCompatible() const;
  std::optional<PersonalRecoveryComparisonIssue> primaryIssue() const;
  std::string safeSummary() const;
  std::optional<PersonalCryptoDiagnostic> primaryDiagnostic() const;

 private:
  PersonalRecoveryInspectionSnapshot snapshot_;
  std::vector<PersonalRecoveryComparisonIssue> issues_;
  std::optional<PersonalIdentityOwnershipPreflightComparison> identity_;
};

// Pure.
PersonalRecoveryComparison comparePersonalRecoveryInspection(
    const std::string& expectedCanonicalPrincipalId,
    const std::optional<PersonalIdentityOwnershipPreflightComparison>& identity,
    const PersonalHistoryCheckpoint& localCheckpoint, const recovery_hold::LocalRecoveryPendingState& pending,
    PersonalRecoveryInspectionSnapshot snapshot);

// Its message is the diagnostic's user message; what():
// "PersonalRecoveryInspectionException(<support code>)".
class PersonalRecoveryInspectionException : public std::runtime_error {
 public:
  explicit PersonalRecoveryInspectionException(PersonalCryptoDiagnostic diagnostic);
  const PersonalCryptoDiagnostic& diagnostic() const { return diagnostic_; }
  std::string safeMessage() const { return diagnostic_.userMessage(); }

 private:
  PersonalCryptoDiagnostic diagnostic_;
};

class PersonalRecoveryInspectionClient {
 public:
  // crypto::ArgumentError (expectedCanonicalPrincipalId, "must not be
  // empty") for a blank principal.
  PersonalRecoveryInspectionClient(std::shared_ptr<QuillvaneApiService> api,
                                   std::shared_ptr<recovery_hold::LocalRecoveryPendingStateStore> holdStore,
                                   std::shared_ptr<schema::Database> database, std::string expectedCanonicalPrincipalId,
                                   std::shared_ptr<PersonalIdentityOwnershipPreflightClient> identityPreflight);
  virtual ~PersonalRecoveryInspectionClient() = default;

  // PersonalRecoveryInspectionException for what the user should see;
  // transport, hold-store and checkpoint errors pass unchanged.
  virtual Task<PersonalRecoveryComparison> inspectAndCompare();

 private:
  Task<PersonalRecoveryInspectionSnapshot> fetchSnapshot();

  std::shared_ptr<QuillvaneApiService> api_;
  std::shared_ptr<recovery_hold::LocalRecoveryPendingStateStore> hold_;
  std::shared_ptr<schema::Database> database_;
  std::string principal_;
  std::shared_ptr<PersonalIdentityOwnershipPreflightClient> identity_;
};

// The operations of a fresh inspection by `client`, as the operation binding
// check reads them; the inspection's failures pass through.
PersonalRecoveryInspectedOperations inspectedOperationsOf(std::shared_ptr<PersonalRecoveryInspectionClient> client);

}  // namespace qv::recovery
