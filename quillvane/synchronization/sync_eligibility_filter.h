// SyncEligibilityFilter: the rules that keep rows from travelling. Rows of
// integration users stay on their device; rows owned by anyone but the
// signed-in principal, or by an owner whose canonical identity cannot be
// established, are not uploaded; the data keys of unsent encrypted team
// Epochs are named so that key cleanup keeps them; and the content keys the
// access reconciliation suppresses are left out of uploads.
//
// Promises: the filters never change a row, they copy the changeset and
// leave rows out; every row left out is logged at trace level with its table,
// its id cut to 12 characters and the reason. A row the changeset itself can
// resolve costs no database read; a failed user or Epoch lookup counts as
// not found, while a failed stored canonical-id read during principal scoping
// propagates. Loop thread only.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>

#include "base/async/task.h"
#include "crdt/store/changeset.h"
#include "quillvane_schema/tables/users.h"

namespace qv {

class AppLogger;
namespace schema {
class Database;
}

namespace synchronization {

// The reads the identity rules make of stored rows. The database form is
// the one the application uses; tests count the reads through it.
class SyncEligibilityLookups {
 public:
  virtual ~SyncEligibilityLookups() = default;
  // The live user, or none; may throw.
  virtual Task<std::optional<schema::UserEntity>> userOrNull(std::string userId) = 0;
  // The stored `canonical_id` of the user, or none; may throw.
  virtual Task<std::optional<std::string>> storedCanonicalId(std::string userId) = 0;
  // The `user_id` of the live Epoch; throws when there is none.
  virtual Task<std::string> liveEpochOwner(std::string epochId) = 0;
};

class DatabaseEligibilityLookups final : public SyncEligibilityLookups {
 public:
  explicit DatabaseEligibilityLookups(schema::Database& database) : database_(database) {}
  Task<std::optional<schema::UserEntity>> userOrNull(std::string userId) override;
  Task<std::optional<std::string>> storedCanonicalId(std::string userId) override;
  Task<std::string> liveEpochOwner(std::string epochId) override;

 private:
  schema::Database& database_;
};

struct SyncEligibilityFilterResult {
  crdt::Changeset changeset;
  // Rows of the input minus rows of the output, over all tables.
  std::size_t excludedCount = 0;
};

// A matching unsent team Epoch carries no data-key id: cleaning up keys
// could lose the one that decrypts it.
class PendingTeamDekUnknownError : public std::runtime_error {
 public:
  PendingTeamDekUnknownError();
};

class SyncEligibilityFilter {
 public:
  static constexpr const char* kDeviceLocalIntegrationUser = "DEVICE_LOCAL_INTEGRATION_USER";
  static constexpr const char* kForeignPrincipalOwner = "FOREIGN_PRINCIPAL_OWNER";
  static constexpr const char* kUnresolvedCanonicalOwner = "UNRESOLVED_CANONICAL_OWNER";

  // Leaves out integration users and their personal information; the result
  // always holds "users" and "user_personal_informations".
  static Task<SyncEligibilityFilterResult> filterDeviceLocalRows(crdt::Changeset changeset,
                                                                 SyncEligibilityLookups& lookups,
                                                                 std::shared_ptr<AppLogger> log);
  static Task<SyncEligibilityFilterResult> filterDeviceLocalRows(crdt::Changeset changeset,
                                                                 schema::Database& database,
                                                                 std::shared_ptr<AppLogger> log);

  // Leaves out Epochs, users and worklog records whose owner is not the
  // principal or cannot be resolved; without a principal only unresolved
  // owners go. The result always holds "users", "epochs" and
  // "epoch_worklog_syncs".
  static Task<SyncEligibilityFilterResult> filterIdentityBoundRecords(crdt::Changeset changeset,
                                                                      SyncEligibilityLookups& lookups,
                                                                      std::shared_ptr<AppLogger> log,
                                                                      std::optional<std::string> principal);
  static Task<SyncEligibilityFilterResult> filterIdentityBoundRecords(crdt::Changeset changeset,
                                                                      schema::Database& database,
                                                                      std::shared_ptr<AppLogger> log,
                                                                      std::optional<std::string> principal);

  // The data-key ids of the live encrypted team Epochs of the workspace that
  // would be uploaded; PendingTeamDekUnknownError for one without an id.
  static Task<std::set<std::string>> pendingEncryptedTeamDekIdsForWorkspace(
      crdt::Changeset changeset, SyncEligibilityLookups& lookups, std::shared_ptr<AppLogger> log,
      std::optional<std::string> principal, std::string workspaceId);
  static Task<std::set<std::string>> pendingEncryptedTeamDekIdsForWorkspace(
      crdt::Changeset changeset, schema::Database& database, std::shared_ptr<AppLogger> log,
      std::optional<std::string> principal, std::string workspaceId);

  // The changeset without the "content_keys" rows whose id is suppressed;
  // the changeset itself when nothing is suppressed or it has no such table.
  static crdt::Changeset excludeSuppressedPersonalContentKeys(const crdt::Changeset& changeset,
                                                             const std::set<std::string>& suppressedIds);

 private:
  // Keeps only the users and personal information of the principal, asking
  // the database for canonical ids the rows do not carry.
  static Task<void> scopePrincipalOwnedRows(crdt::Changeset& changeset, SyncEligibilityLookups& lookups,
                                            AppLogger* log, std::string principal);
};

}  // namespace synchronization
}  // namespace qv
