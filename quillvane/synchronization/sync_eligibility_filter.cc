#include "quillvane/synchronization/sync_eligibility_filter.h"

#include <map>
#include <utility>
#include <vector>

#include "quillvane/synchronization/changeset_columns.h"
#include "quillvane/utils/app_logger.h"
#include "quillvane_schema/dao/epochs_dao.h"
#include "quillvane_schema/dao/users_dao.h"
#include "quillvane_schema/database/database.h"

namespace qv::synchronization {

namespace {

using crdt::Changeset;
using crdt::ChangesetRow;
using Rows = std::vector<ChangesetRow>;

constexpr const char* kUsers = "users";
constexpr const char* kPersonalInformations = "user_personal_informations";
constexpr const char* kEpochs = "epochs";
constexpr const char* kWorklogSyncs = "epoch_worklog_syncs";
constexpr const char* kContentKeys = "content_keys";

constexpr std::size_t kLoggedIdLength = 12;

// The rows of a table; an absent table has none.
const Rows& rowsOf(const Changeset& changeset, std::string_view table) {
  static const Rows none;
  for (const auto& [name, rows] : changeset) {
    if (name == table) return rows;
  }
  return none;
}

// Replaces the table's rows, appending the table when it is absent.
void putRows(Changeset& changeset, const std::string& table, Rows rows) {
  for (auto& [name, existing] : changeset) {
    if (name == table) {
      existing = std::move(rows);
      return;
    }
  }
  changeset.emplace_back(table, std::move(rows));
}

std::size_t countRows(const Changeset& changeset) { return crdt::recordCount(changeset); }

// The id an exclusion line names: `user_id` for personal information, else
// `id`; "unknown" where an Epoch or worklog record has none.
std::string loggedRecordId(std::string_view table, const ChangesetRow& row) {
  const bool ofUser = table == kPersonalInformations;
  std::optional<std::string> id = columnText(row, ofUser ? "user_id" : "id");
  if (!id) return table == kEpochs || table == kWorklogSyncs ? "unknown" : "";
  if (id->size() > kLoggedIdLength) id->resize(kLoggedIdLength);
  return *id;
}

void logExcluded(AppLogger* log, std::string_view table, const std::string& recordId, std::string_view reason) {
  if (log == nullptr) return;
  log->trace("[SYNC][ELIGIBILITY] excluded table=" + std::string(table) + " record=" + recordId +
             " reason=" + std::string(reason));
}

// Lookups whose failure means "not found".
Task<std::optional<schema::UserEntity>> tryGetUser(SyncEligibilityLookups& lookups, std::string userId) {
  try {
    co_return co_await lookups.userOrNull(std::move(userId));
  } catch (const std::exception&) {
    co_return std::nullopt;
  }
}

Task<bool> isIntegrationUserId(SyncEligibilityLookups& lookups, const std::set<std::string>& integrationIds,
                               std::string userId) {
  if (integrationIds.contains(userId)) co_return true;
  const std::optional<schema::UserEntity> stored = co_await tryGetUser(lookups, std::move(userId));
  co_return stored && stored->type == schema::UserType::integration;
}

using CanonicalMap = std::map<std::string, std::string, std::less<>>;

Task<std::optional<std::string>> resolveCanonicalId(SyncEligibilityLookups& lookups, const CanonicalMap& canonical,
                                                    std::string userId) {
  if (auto found = canonical.find(userId); found != canonical.end()) co_return found->second;
  const std::optional<schema::UserEntity> stored = co_await tryGetUser(lookups, std::move(userId));
  if (stored && stored->authoritativeCanonicalId && !stored->authoritativeCanonicalId->empty()) {
    co_return stored->authoritativeCanonicalId;
  }
  co_return std::nullopt;
}

Task<std::optional<std::string>> resolveEpochOwnerUserId(SyncEligibilityLookups& lookups,
                                                         const std::map<std::string, std::string>& owners,
                                                         std::string epochId) {
  if (auto noted = owners.find(epochId); noted != owners.end()) co_return noted->second;
  std::optional<std::string> owner;
  try {
    owner = co_await lookups.liveEpochOwner(std::move(epochId));
  } catch (const std::exception&) {
    co_return std::nullopt;
  }
  if (owner && owner->empty()) owner.reset();
  co_return owner;
}

// The reason a row with this canonical id is left out under the principal,
// or none when it belongs to the principal.
std::optional<const char*> principalMismatch(const std::optional<std::string>& canonicalId,
                                             const std::optional<std::string>& principal) {
  if (!canonicalId) return SyncEligibilityFilter::kUnresolvedCanonicalOwner;
  if (principal && *canonicalId != *principal) return SyncEligibilityFilter::kForeignPrincipalOwner;
  return std::nullopt;
}

}  // namespace

// ---- Stored rows

Task<std::optional<schema::UserEntity>> DatabaseEligibilityLookups::userOrNull(std::string userId) {
  co_return co_await database_.usersDao().getUserOrNull(std::move(userId));
}

Task<std::optional<std::string>> DatabaseEligibilityLookups::storedCanonicalId(std::string userId) {
  co_return co_await database_.usersDao().getCanonicalIdForUserId(std::move(userId));
}

Task<std::string> DatabaseEligibilityLookups::liveEpochOwner(std::string epochId) {
  const schema::Epoch epoch = co_await database_.epochsDao().getEpoch(std::move(epochId));
  co_return epoch.userId;
}

PendingTeamDekUnknownError::PendingTeamDekUnknownError()
    : std::runtime_error("Pending encrypted Team epoch has no DEK id; refusing key cleanup.") {}

// ---- Device-local rows

Task<SyncEligibilityFilterResult> SyncEligibilityFilter::filterDeviceLocalRows(Changeset changeset,
                                                                               SyncEligibilityLookups& lookups,
                                                                               std::shared_ptr<AppLogger> log) {
  const std::size_t before = countRows(changeset);
  std::set<std::string> integrationIds;
  Rows users;
  for (const ChangesetRow& row : rowsOf(changeset, kUsers)) {
    const std::optional<std::string> id = columnText(row, "id");
    if (id && columnText(row, "type") == "integration") {
      logExcluded(log.get(), kUsers, loggedRecordId(kUsers, row), kDeviceLocalIntegrationUser);
      integrationIds.insert(*id);
      continue;
    }
    users.push_back(row);
  }
  Rows informations;
  for (const ChangesetRow& row : rowsOf(changeset, kPersonalInformations)) {
    const std::optional<std::string> userId = columnText(row, "user_id");
    if (userId) {
      const bool integration = co_await isIntegrationUserId(lookups, integrationIds, *userId);
      if (integration) {
        logExcluded(log.get(), kPersonalInformations, loggedRecordId(kPersonalInformations, row),
                    kDeviceLocalIntegrationUser);
        continue;
      }
    }
    informations.push_back(row);
  }
  putRows(changeset, kUsers, std::move(users));
  putRows(changeset, kPersonalInformations, std::move(informations));
  const std::size_t after = countRows(changeset);
  co_return SyncEligibilityFilterResult{std::move(changeset), before - after};
}

Task<SyncEligibilityFilterResult> SyncEligibilityFilter::filterDeviceLocalRows(Changeset changeset,
                                                                               schema::Database& database,
                                                                               std::shared_ptr<AppLogger> log) {
  DatabaseEligibilityLookups lookups(database);
  co_return co_await filterDeviceLocalRows(std::move(changeset), lookups, std::move(log));
}

// ---- Identity-bound rows

Task<SyncEligibilityFilterResult> SyncEligibilityFilter::filterIdentityBoundRecords(
    Changeset changeset, SyncEligibilityLookups& lookups, std::shared_ptr<AppLogger> log,
    std::optional<std::string> principal) {
  const std::size_t before = countRows(changeset);
  CanonicalMap canonical;
  for (const ChangesetRow& row : rowsOf(changeset, kUsers)) {
    if (isDeletedRow(row)) continue;
    const std::optional<std::string> id = columnText(row, "id");
    const std::optional<std::string> canonicalId = columnText(row, "canonical_id");
    if (id && canonicalId) canonical.emplace(*id, *canonicalId);
  }

  std::set<std::string> excludedOwners;
  std::map<std::string, std::string> epochOwners;
  Rows epochs;
  for (const ChangesetRow& row : rowsOf(changeset, kEpochs)) {
    const std::string recordId = loggedRecordId(kEpochs, row);
    const std::optional<std::string> userId = columnText(row, "user_id");
    if (!userId) {
      excludedOwners.insert("");
      logExcluded(log.get(), kEpochs, recordId, kUnresolvedCanonicalOwner);
      continue;
    }
    const std::optional<std::string> canonicalId = co_await resolveCanonicalId(lookups, canonical, *userId);
    if (const std::optional<const char*> reason = principalMismatch(canonicalId, principal)) {
      excludedOwners.insert(*userId);
      logExcluded(log.get(), kEpochs, recordId, *reason);
      continue;
    }
    if (const std::optional<std::string> id = columnText(row, "id")) epochOwners[*id] = *userId;
    epochs.push_back(row);
  }

  Rows users;
  for (const ChangesetRow& row : rowsOf(changeset, kUsers)) {
    if (!isDeletedRow(row)) {
      const std::optional<std::string> id = columnText(row, "id");
      const std::optional<std::string> canonicalId = columnText(row, "canonical_id");
      if (id && excludedOwners.contains(*id)) {
        logExcluded(log.get(), kUsers, loggedRecordId(kUsers, row), kUnresolvedCanonicalOwner);
        continue;
      }
      if (principal && canonicalId && *canonicalId != *principal) {
        logExcluded(log.get(), kUsers, loggedRecordId(kUsers, row), kForeignPrincipalOwner);
        continue;
      }
    }
    users.push_back(row);
  }

  Rows worklogs;
  for (const ChangesetRow& row : rowsOf(changeset, kWorklogSyncs)) {
    const std::string recordId = loggedRecordId(kWorklogSyncs, row);
    const std::optional<std::string> epochId = columnText(row, "epoch_id");
    std::optional<std::string> canonicalId;
    if (epochId) {
      const std::optional<std::string> owner = co_await resolveEpochOwnerUserId(lookups, epochOwners, *epochId);
      if (owner) canonicalId = co_await resolveCanonicalId(lookups, canonical, *owner);
    }
    if (const std::optional<const char*> reason = principalMismatch(canonicalId, principal)) {
      logExcluded(log.get(), kWorklogSyncs, recordId, *reason);
      continue;
    }
    worklogs.push_back(row);
  }

  putRows(changeset, kUsers, std::move(users));
  putRows(changeset, kEpochs, std::move(epochs));
  putRows(changeset, kWorklogSyncs, std::move(worklogs));
  if (principal) co_await scopePrincipalOwnedRows(changeset, lookups, log.get(), *principal);
  const std::size_t after = countRows(changeset);
  co_return SyncEligibilityFilterResult{std::move(changeset), before - after};
}

Task<SyncEligibilityFilterResult> SyncEligibilityFilter::filterIdentityBoundRecords(
    Changeset changeset, schema::Database& database, std::shared_ptr<AppLogger> log,
    std::optional<std::string> principal) {
  DatabaseEligibilityLookups lookups(database);
  co_return co_await filterIdentityBoundRecords(std::move(changeset), lookups, std::move(log), std::move(principal));
}

Task<void> SyncEligibilityFilter::scopePrincipalOwnedRows(Changeset& changeset, SyncEligibilityLookups& lookups,
                                                          AppLogger* log, std::string principal) {
  const std::optional<std::string> scope = principal;
  Rows users;
  for (const ChangesetRow& row : rowsOf(changeset, kUsers)) {
    const std::optional<std::string> id = columnText(row, "id");
    if (!id) continue;
    std::optional<std::string> canonicalId = columnText(row, "canonical_id");
    if (!canonicalId) canonicalId = co_await lookups.storedCanonicalId(*id);
    if (canonicalId && canonicalId->empty()) canonicalId.reset();
    if (const std::optional<const char*> reason = principalMismatch(canonicalId, scope)) {
      logExcluded(log, kUsers, loggedRecordId(kUsers, row), *reason);
      continue;
    }
    users.push_back(row);
  }
  Rows informations;
  for (const ChangesetRow& row : rowsOf(changeset, kPersonalInformations)) {
    const std::optional<std::string> userId = columnText(row, "user_id");
    if (!userId) continue;
    std::optional<std::string> canonicalId = co_await lookups.storedCanonicalId(*userId);
    if (canonicalId && canonicalId->empty()) canonicalId.reset();
    if (const std::optional<const char*> reason = principalMismatch(canonicalId, scope)) {
      logExcluded(log, kPersonalInformations, loggedRecordId(kPersonalInformations, row), *reason);
      continue;
    }
    informations.push_back(row);
  }
  putRows(changeset, kUsers, std::move(users));
  putRows(changeset, kPersonalInformations, std::move(informations));
}

// ---- Keys of unsent team Epochs

Task<std::set<std::string>> SyncEligibilityFilter::pendingEncryptedTeamDekIdsForWorkspace(
    Changeset changeset, SyncEligibilityLookups& lookups, std::shared_ptr<AppLogger> log,
    std::optional<std::string> principal, std::string workspaceId) {
  SyncEligibilityFilterResult local = co_await filterDeviceLocalRows(std::move(changeset), lookups, log);
  SyncEligibilityFilterResult owned =
      co_await filterIdentityBoundRecords(std::move(local.changeset), lookups, log, std::move(principal));
  std::set<std::string> dekIds;
  for (const ChangesetRow& row : rowsOf(owned.changeset, kEpochs)) {
    if (isDeletedRow(row)) continue;
    if (columnText(row, "visibility") != "team" || columnText(row, "workspace_id") != workspaceId) continue;
    if (!isTrueFlag(row, "is_encrypted")) continue;
    const std::optional<std::string> dekId = columnText(row, "dek_id");
    if (!dekId) throw PendingTeamDekUnknownError();
    dekIds.insert(*dekId);
  }
  co_return dekIds;
}

Task<std::set<std::string>> SyncEligibilityFilter::pendingEncryptedTeamDekIdsForWorkspace(
    Changeset changeset, schema::Database& database, std::shared_ptr<AppLogger> log,
    std::optional<std::string> principal, std::string workspaceId) {
  DatabaseEligibilityLookups lookups(database);
  co_return co_await pendingEncryptedTeamDekIdsForWorkspace(std::move(changeset), lookups, std::move(log),
                                                            std::move(principal), std::move(workspaceId));
}

// ---- Suppressed content keys

Changeset SyncEligibilityFilter::excludeSuppressedPersonalContentKeys(const Changeset& changeset,
                                                                      const std::set<std::string>& suppressedIds) {
  bool hasContentKeys = false;
  for (const auto& [name, rows] : changeset) hasContentKeys = hasContentKeys || name == kContentKeys;
  if (suppressedIds.empty() || !hasContentKeys) return changeset;
  Changeset kept;
  for (const auto& [name, rows] : changeset) {
    if (name != kContentKeys) {
      kept.emplace_back(name, rows);
      continue;
    }
    Rows contentKeys;
    for (const ChangesetRow& row : rows) {
      const std::optional<std::string> id = columnText(row, "id");
      if (id && suppressedIds.contains(*id)) continue;
      contentKeys.push_back(row);
    }
    kept.emplace_back(name, std::move(contentKeys));
  }
  return kept;
}

}  // namespace qv::synchronization
