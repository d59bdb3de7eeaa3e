// Data-key wraps received from elsewhere, and the content-key rows of the
// entry database that record which account owns a personal data key.
#include "quillvane/services/keys/epoch_key_manager.h"
#include "quillvane/services/keys/key_manager_errors.h"
#include "quillvane/services/keys/key_manager_text.h"
#include "quillvane_crypto/errors.h"
#include "quillvane_schema/dao/content_key_dao.h"

namespace qv::keys {

using crypto::DekWrapRecord;
using schema::ContentKey;
using schema::ContentKeyDao;

namespace {

std::optional<Instant> createdAtOf(const DekWrapRecord& record) {
  if (!record.createdAt) return std::nullopt;
  return record.createdAt->instant;
}

bool consistentWithAccount(const ContentKey& row, const std::string& accountUserId) {
  return row.domain == ContentKeyDao::kPersonalDomain && !nonEmpty(row.workspaceId) &&
         trimmedText(row.userId) == accountUserId;
}

}  // namespace

Task<void> EpochKeyManager::importDekWraps(std::vector<DekWrapRecord> records,
                                           std::optional<std::string> setupRequestId,
                                           std::optional<std::string> setupUmkKeyId) {
  std::optional<std::optional<std::string>> accountUserId;
  for (DekWrapRecord& record : records) {
    if (record.dekId.empty()) continue;
    DekWrapStoreOptions options{
        .binding = {.expectedUmkKeyId = setupUmkKeyId, .setupRequestId = setupRequestId, .setupDekId = record.dekId},
        .uploadedToServer = true};
    co_await storeDekWrap(record, std::move(options));
    if (!options_.database) continue;
    std::optional<std::string> owner;
    if (record.domain == ContentKeyDao::kPersonalDomain) {
      owner = record.userId;
      if (!nonEmpty(owner)) {
        if (!accountUserId) accountUserId = co_await defaultUserIdResolver();
        owner = *accountUserId;
      }
    }
    co_await recordImportedContentKey(record, owner);
  }
}

Task<void> EpochKeyManager::recordImportedContentKey(const DekWrapRecord& record,
                                                     const std::optional<std::string>& userId) {
  ContentKeyDao& contentKeys = options_.database->contentKeyDao();
  const std::optional<ContentKey> row = co_await contentKeys.getContentKey(record.dekId);
  if (record.domain == ContentKeyDao::kPersonalDomain) {
    if (!row) {
      schema::ContentKeyOptions owned{.createdAt = createdAtOf(record), .userId = userId};
      co_await contentKeys.addContentKey(ContentKeyDao::kPersonalDomain, record.dekId, std::move(owned));
    } else if (trimmedText(row->userId).empty() && nonEmpty(userId)) {
      co_await contentKeys.updateContentKeyUserId(record.dekId, userId);
    }
  } else if (record.domain == ContentKeyDao::kWorkspaceDomain && nonEmpty(record.workspaceId)) {
    if (!row) {
      schema::ContentKeyOptions placed{.createdAt = createdAtOf(record), .workspaceId = record.workspaceId};
      co_await contentKeys.addContentKey(ContentKeyDao::kWorkspaceDomain, record.dekId, std::move(placed));
    } else if (trimmedText(row->workspaceId).empty()) {
      co_await contentKeys.updateContentKeyWorkspaceId(record.dekId, record.workspaceId);
    }
  }
}

Task<bool> EpochKeyManager::personalContentKeyMetadataNeedsHydration(std::string dekId) {
  if (!options_.database) co_return false;
  const std::optional<ContentKey> row = co_await options_.database->contentKeyDao().getContentKey(dekId);
  if (!row) co_return true;
  if (row->domain != ContentKeyDao::kPersonalDomain || nonEmpty(row->workspaceId)) {
    throw PersonalDekMetadataConflict("Personal DEK metadata conflicts with its scope.");
  }
  const std::string owner = trimmedText(row->userId);
  if (owner.empty()) co_return true;
  // The session's account does not change: an owner already compared with
  // it needs no second read of the access token from the keyring.
  if (const auto known = comparedPersonalDekOwners_.find(dekId);
      known != comparedPersonalDekOwners_.end() && known->second == owner) {
    co_return false;
  }
  const std::optional<std::string> account = co_await defaultUserIdResolver();
  if (account && owner != trimmedText(account)) {
    throw PersonalDekMetadataConflict("Personal DEK metadata belongs to a different account.");
  }
  comparedPersonalDekOwners_[dekId] = owner;
  co_return false;
}

Task<void> EpochKeyManager::hydratePersonalContentKeyMetadata(DekWrapRecord record) {
  if (!options_.database) co_return;
  const std::optional<std::string> resolved = co_await defaultUserIdResolver();
  const std::string account = trimmedText(resolved);
  if (account.empty()) co_return;
  const std::string recordOwner = trimmedText(record.userId);
  if (!recordOwner.empty() && recordOwner != account) {
    throw crypto::StateError("Personal DEK wrap belongs to a different account.");
  }
  ContentKeyDao& contentKeys = options_.database->contentKeyDao();
  const std::optional<ContentKey> row = co_await contentKeys.getContentKey(record.dekId);
  PersonalMutationBinding ordinary;
  if (!row) {
    co_await assertPersonalDekMutationAllowed(ordinary);
    schema::ContentKeyOptions owned{.createdAt = createdAtOf(record), .userId = account};
    const ContentKey inserted =
        co_await contentKeys.addContentKey(ContentKeyDao::kPersonalDomain, record.dekId, std::move(owned));
    if (consistentWithAccount(inserted, account)) co_return;
  } else if (row->domain == ContentKeyDao::kPersonalDomain && !nonEmpty(row->workspaceId)) {
    const std::string owner = trimmedText(row->userId);
    if (owner == account) co_return;
    if (owner.empty()) {
      co_await assertPersonalDekMutationAllowed(ordinary);
      const std::int64_t changed = co_await contentKeys.updateContentKeyUserId(record.dekId, account);
      if (changed > 0) co_return;
      const std::optional<ContentKey> reread = co_await contentKeys.getContentKey(record.dekId);
      if (reread && consistentWithAccount(*reread, account)) co_return;
    }
  }
  throw crypto::StateError("Personal DEK metadata conflicts with the account.");
}

}  // namespace qv::keys
