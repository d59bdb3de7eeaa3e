// Encryption on write: whether an Epoch is stored in plaintext or sealed,
// whether a stored payload is kept or sealed anew, and which data key seals
// it. Nothing here opens a transaction; a refusal leaves nothing written.
#include <algorithm>
#include <utility>

#include "base/ids/uuid.h"
#include "base/text/utf16_order.h"
#include "quillvane/bloc/epochs_bloc.h"
#include "quillvane/services/api/api_exceptions.h"
#include "quillvane/services/keys/epoch_key_manager.h"
#include "quillvane_schema/dao/content_key_dao.h"
#include "quillvane_schema/dao/dao_support.h"
#include "quillvane_schema/dao/epochs_dao.h"
#include "quillvane_schema/dao/users_dao.h"

namespace qv {
namespace {

constexpr char kPrivate[] = "private";
constexpr char kTeam[] = "team";

bool isPrivate(const std::string& visibility) { return visibility.empty() || visibility == kPrivate; }
std::string normalizedVisibility(const std::string& visibility) { return visibility.empty() ? kPrivate : visibility; }

bool hasPlaintext(const EpochEntity& epoch) {
  return !epoch.title.empty() || !epoch.body.empty() || !epoch.category.empty();
}

bool hasCiphertext(const EpochEntity& epoch) {
  return epoch.isEncrypted && epoch.encryptedPayload && !epoch.encryptedPayload->empty();
}

bool differsInSeconds(const std::optional<Instant>& a, const std::optional<Instant>& b) {
  if (a.has_value() != b.has_value()) return true;
  return a && a->seconds() != b->seconds();
}

std::string nonEmpty(const std::optional<std::string>& text) { return text.value_or(""); }

bool hasText(const std::optional<std::string>& text) { return text && !text->empty(); }

// Identity, times and owner of `epoch` with the texts of `texts`; nothing
// else (no ciphertext, project keys or billable flag).
EpochEntity plaintextCopy(const EpochEntity& epoch, const EpochEntity& texts, const std::string& visibility,
                          const std::optional<std::string>& workspaceId) {
  EpochEntity plain;
  plain.id = epoch.id;
  plain.start = epoch.start;
  plain.end = epoch.end;
  plain.title = texts.title;
  plain.body = texts.body;
  plain.category = texts.category;
  plain.userId = epoch.userId;
  plain.visibility = visibility;
  plain.workspaceId = workspaceId;
  return plain;
}

}  // namespace

EpochsBloc::EncryptionSetting EpochsBloc::isEncryptionForced() const {
  if (!readEncryptionEnabled_) return EncryptionSetting::off;
  try {
    return readEncryptionEnabled_() ? EncryptionSetting::on : EncryptionSetting::off;
  } catch (...) {
    log_->trace("[EPOCH_BLOC] Encryption setting unreadable: " + describeFailure(std::current_exception()));
    return EncryptionSetting::unreadable;
  }
}

Task<EpochEntity> EpochsBloc::maybeEncrypt(EpochEntity epoch) {
  const EncryptionSetting setting = isEncryptionForced();
  const bool hadId = epoch.id && !epoch.id->empty();
  if (!hadId) epoch.id = generateUuidV4();
  const std::string visibility = normalizedVisibility(epoch.visibility);
  const std::optional<std::string> workspaceId =
      visibility == kTeam ? epoch.workspaceId : std::optional<std::string>();

  std::optional<EpochEntity> stored;
  if (hadId) {
    // Only a missing row counts as none: an unreadable store must not turn
    // an encrypted row into a plaintext write. A soft-deleted row counts
    // too: restoring a sealed Epoch must not bring it back in plaintext.
    stored = co_await storedRowIncludingDeleted(*epoch.id);
  }
  const bool storedPrivate = stored && isPrivate(stored->visibility);
  if (isPrivate(visibility) || storedPrivate) co_await assertPersonalMutationAllowed();

  const bool storedEncrypted = stored && stored->isEncrypted;
  if (!epoch.isEncrypted && setting != EncryptionSetting::on && visibility != kTeam && !storedEncrypted) {
    if (setting == EncryptionSetting::unreadable) throw EncryptionStateUnavailable();
    EpochEntity plain = plaintextCopy(epoch, epoch, visibility, workspaceId);
    plain.isBillable = epoch.isBillable;
    co_return plain;
  }

  if (isPrivate(visibility)) co_await assertPersonalEncryptionAllowed();

  const bool storedHasCiphertext = stored && hasCiphertext(*stored);
  bool scopeChanged = false;
  bool metadataChanged = false;
  if (stored) {
    const std::string storedVisibility = normalizedVisibility(stored->visibility);
    const bool workspaceDiffers = nonEmpty(stored->workspaceId) != nonEmpty(workspaceId);
    scopeChanged = storedVisibility != visibility || (visibility == kTeam && workspaceDiffers);
    metadataChanged = epoch.start.seconds() != stored->start.seconds() || differsInSeconds(epoch.end, stored->end) ||
                      epoch.userId != stored->userId || storedVisibility != visibility || workspaceDiffers;
  }
  const bool plaintext = hasPlaintext(epoch);
  if (epoch.isEncrypted && hasText(epoch.encryptedPayload) && !plaintext && !storedHasCiphertext) {
    throw crypto::StateError("Refusing to encrypt ciphertext-only epoch without local plaintext source. Epoch " +
                             *epoch.id + " must be decrypted first.");
  }

  EpochEntity result;
  if (storedHasCiphertext && !scopeChanged && !metadataChanged && !plaintext) {
    result.id = epoch.id;
    result.start = epoch.start;
    result.end = epoch.end;
    result.title = epoch.title;
    result.body = epoch.body;
    result.category = epoch.category;
    result.userId = epoch.userId;
    result.encryptedPayload = stored->encryptedPayload;
    result.dekId = stored->dekId;
    result.payloadHash = stored->payloadHash;
    result.visibility = visibility;
    result.workspaceId = workspaceId;
  } else {
    result = co_await sealPayload(epoch, visibility, workspaceId, stored);
  }
  result.isEncrypted = true;
  result.isBillable = epoch.isBillable;
  co_return result;
}

Task<std::optional<EpochEntity>> EpochsBloc::storedRowIncludingDeleted(std::string id) {
  // The CRDT layer leaves a compound select as it is: no soft-delete filter.
  sqlite::Args args{std::move(id)};
  const sqlite::Rows rows = co_await database_->connection().select(
      "SELECT * FROM epochs WHERE id = ? UNION ALL SELECT * FROM epochs WHERE 0", std::move(args));
  std::weak_ptr<AppLogger> log = log_;
  schema::DaoWarningSink warn = [log](const std::string& line) {
    if (auto logger = log.lock()) logger->warning(line);
  };
  std::vector<schema::Epoch> found = schema::readableRows(database_->epochs(), rows, warn);
  if (found.empty()) co_return std::nullopt;
  co_return schema::EpochsDao::toEntity(found.front());
}

Task<EpochEntity> EpochsBloc::sealPayload(EpochEntity epoch, std::string visibility,
                                          std::optional<std::string> workspaceId,
                                          const std::optional<EpochEntity>& stored) {
  EpochEntity texts = epoch;
  if (stored && hasCiphertext(*stored) && !hasPlaintext(epoch)) {
    std::optional<EpochEntity> decrypted;
    std::string failure;
    try {
      decrypted = co_await privacyService_->decryptOrThrow(*stored);
      log_->trace("[EPOCH_BLOC] Decrypted stored epoch to preserve plaintext during re-encryption");
    } catch (...) {
      failure = describeFailure(std::current_exception());
    }
    if (!decrypted) {
      log_->trace("[EPOCH_BLOC] Failed to decrypt stored epoch: " + failure);
      throw crypto::StateError(
          "Failed to decrypt epoch for re-encryption. Please ensure encryption is properly set up.");
    }
    texts = *decrypted;
  }
  std::optional<std::string> storedDekId;
  if (stored) storedDekId = stored->dekId;
  std::optional<DekChoice> choice =
      co_await getOrCreateDekForEpoch(std::move(storedDekId), epoch.userId, visibility, workspaceId);
  if (!choice) {
    log_->trace("[EPOCH_BLOC] Failed to get/create DEK for encryption");
    throw crypto::StateError("DEK not available for encryption. Please ensure access keys are properly set up.");
  }
  EpochEntity plain = plaintextCopy(epoch, texts, visibility, workspaceId);
  plain.isEncrypted = true;
  plain.dekId = choice->dekId;
  EpochEntity sealed = co_await privacyService_->encrypt(choice->dekId, std::move(plain), choice->key);
  sealed.title = texts.title;
  sealed.body = texts.body;
  sealed.category = texts.category;
  sealed.projectKey.reset();
  sealed.projectKeyCanonical.reset();
  co_return sealed;
}

Task<std::optional<EpochsBloc::DekChoice>> EpochsBloc::getOrCreateDekForEpoch(
    std::optional<std::string> previousDekId, std::string userId, std::string visibility,
    std::optional<std::string> workspaceId) {
  if (visibility == kPrivate) co_return co_await getOrCreatePersonalDek(std::move(previousDekId), std::move(userId));
  if (!hasText(workspaceId)) throw crypto::ArgumentError("workspaceId required for team-encrypted epochs");
  co_return co_await getOrCreateWorkspaceDek(std::move(previousDekId), std::move(userId), std::move(visibility),
                                             std::move(*workspaceId));
}

Task<std::optional<EpochsBloc::DekChoice>> EpochsBloc::getOrCreatePersonalDek(std::optional<std::string> previousDekId,
                                                                              std::string userId) {
  const std::string visibility = kPrivate;
  const std::optional<std::string> noWorkspace;
  std::optional<std::string> prev =
      co_await epochBlocFindPreviouslyUsedDekId(previousDekId, userId, visibility, noWorkspace);
  if (prev) {
    std::optional<DekChoice> previous = co_await epochBlocResolvePreviouslyUsedDek(*prev, visibility, noWorkspace);
    if (previous) co_return previous;
  }
  std::optional<std::string> active = co_await epochBlocTryResolveActivePersonalDekId();
  if (active) {
    std::optional<DekChoice> current = co_await epochBlocResolvePersonalDekForWrite(*active);
    if (current) co_return current;
    EncryptedWriteBlockEvent event{.message = "Private encrypted changes were not saved because the active DEK is unavailable. "
                                    "Sync or unlock access, then retry.",
                         .dekId = active};
    throw blockEncryptedWrite(std::move(event));
  }
  if (prev) log_->trace("[EPOCH_BLOC] Previously used Personal DEK " + *prev + " is unavailable locally");
  if (activePersonalDekResolver_) {
    EncryptedWriteBlockEvent event{.message = "Private encrypted changes were not saved because the active DEK could not be "
                                    "refreshed and no previously used local DEK is available. Sync or unlock "
                                    "access, then retry.",
                         .dekId = prev};
    throw blockEncryptedWrite(std::move(event));
  }
  std::vector<schema::ContentKey> local = co_await database_->contentKeyDao().getLocalPersonalContentKeys();
  for (const schema::ContentKey& key : local) {
    std::optional<DekChoice> found = co_await epochBlocResolvePersonalDekForWrite(key.id);
    if (found) co_return found;
  }
  std::optional<keys::ResolvedKey> created = co_await keyManager_->createPersonalDek();
  if (!created) co_return std::nullopt;
  DekChoice choice{created->key, created->keyId};
  co_return choice;
}

Task<std::optional<EpochsBloc::DekChoice>> EpochsBloc::getOrCreateWorkspaceDek(
    std::optional<std::string> previousDekId, std::string userId, std::string visibility, std::string workspaceId) {
  if (keyManager_->isTeamAccessRevoked(workspaceId)) {
    EncryptedWriteBlockEvent event{.message = "Team encrypted changes were not saved because this account no longer has "
                                    "authoritative workspace access. Rejoin the workspace, then retry.",
                         .workspaceId = workspaceId};
    throw blockEncryptedWrite(std::move(event));
  }
  std::optional<std::string> prev =
      co_await epochBlocFindPreviouslyUsedDekId(previousDekId, userId, visibility, workspaceId);
  if (prev) {
    std::optional<DekChoice> previous = co_await epochBlocResolvePreviouslyUsedDek(*prev, visibility, workspaceId);
    if (previous) co_return previous;
  }
  std::optional<std::string> active = co_await epochBlocTryResolveActiveWorkspaceDekId(workspaceId);
  if (active) {
    std::optional<DekChoice> current = co_await epochBlocResolveWorkspaceDekForWrite(workspaceId, *active);
    if (current) co_return current;
    EncryptedWriteBlockEvent event{.message = "Team encrypted changes were not saved because the active workspace DEK is "
                                    "unavailable. Sync or unlock team access, then retry.",
                         .workspaceId = workspaceId,
                         .dekId = active};
    throw blockEncryptedWrite(std::move(event));
  }
  if (prev) log_->trace("[EPOCH_BLOC] Previously used workspace DEK " + *prev + " is unavailable locally");
  EncryptedWriteBlockEvent event{.message = "Team encrypted changes were not saved because the active workspace DEK could not "
                                  "be refreshed and no previously used local DEK is available. Sync or unlock team "
                                  "access, then retry.",
                       .workspaceId = workspaceId,
                       .dekId = prev};
  throw blockEncryptedWrite(std::move(event));
  co_return std::nullopt;
}

// Only a data key whose content key row fits the scope can be chosen, so
// the candidates are those keys (a handful), each ranked by its newest row
// through the index on data key and start, rather than every row of the
// table. A key's first row in the order start newest first, id ascending,
// is its newest row with the smallest id; the first key in that order wins,
// as when all rows are sorted.
Task<std::optional<std::string>> EpochsBloc::epochBlocFindPreviouslyUsedDekId(std::optional<std::string> previousDekId,
                                                                             std::string userId,
                                                                             std::string visibility,
                                                                             std::optional<std::string> workspaceId) {
  const std::string currentUserId = (co_await keyManager_->getCurrentUserId()).value_or("");
  std::vector<std::string> ownerIds;
  if (!currentUserId.empty()) {
    ownerIds.push_back(currentUserId);
    for (std::string& id : co_await database_->usersDao().getUserIdsByCanonicalId(currentUserId)) {
      ownerIds.push_back(std::move(id));
    }
  } else {
    ownerIds.push_back(userId);
  }
  const schema::EncryptedRowScope scope{visibility, workspaceId, ownerIds};
  // The previous key is asked for first: that search stops at its first row.
  if (hasText(previousDekId)) {
    const bool carried = co_await database_->epochsDao().hasRowSealedUnder(scope, *previousDekId);
    if (carried) {
      const bool matches =
          co_await epochBlocContentKeyMatchesScope(*previousDekId, ownerIds, currentUserId, visibility, workspaceId);
      if (matches) co_return previousDekId;
    }
  }
  std::vector<schema::ContentKey> keys;
  if (visibility == kTeam) {
    keys = co_await database_->contentKeyDao().getWorkspaceContentKeys(workspaceId.value_or(""));
  } else {
    keys = co_await database_->contentKeyDao().getLocalPersonalContentKeys();
  }
  struct Ranked {
    std::string dekId;
    Instant newest;
    std::string firstId;
  };
  std::vector<Ranked> ranked;
  for (const schema::ContentKey& key : keys) {
    if (!contentKeyMatchesScope(key, ownerIds, currentUserId, visibility, workspaceId)) continue;
    const std::optional<Instant> newest = co_await database_->epochsDao().getNewestSealedStart(scope, key.id);
    if (newest) ranked.push_back({key.id, *newest, {}});
  }
  if (ranked.empty()) co_return std::nullopt;
  for (Ranked& entry : ranked) {
    const bool tied = std::count_if(ranked.begin(), ranked.end(),
                                    [&](const Ranked& other) { return other.newest == entry.newest; }) > 1;
    if (!tied) continue;
    std::vector<std::string> ids = co_await database_->epochsDao().getIdsSealedUnder(scope, entry.dekId, entry.newest);
    if (!ids.empty()) entry.firstId = *std::min_element(ids.begin(), ids.end(), Utf16Less());
  }
  const auto first = std::min_element(ranked.begin(), ranked.end(), [](const Ranked& a, const Ranked& b) {
    if (a.newest != b.newest) return a.newest > b.newest;
    return compareUtf16(a.firstId, b.firstId) < 0;
  });
  co_return first->dekId;
}

bool EpochsBloc::contentKeyMatchesScope(const schema::ContentKey& key, const std::vector<std::string>& ownerIds,
                                        const std::string& currentUserId, const std::string& visibility,
                                        const std::optional<std::string>& workspaceId) {
  if (visibility == kTeam) {
    return key.domain == schema::ContentKeyDao::kWorkspaceDomain && key.workspaceId == workspaceId;
  }
  if (key.domain != schema::ContentKeyDao::kPersonalDomain) return false;
  if (!hasText(key.userId)) return true;
  if (!currentUserId.empty()) return *key.userId == currentUserId;
  return std::find(ownerIds.begin(), ownerIds.end(), *key.userId) != ownerIds.end();
}

Task<bool> EpochsBloc::epochBlocContentKeyMatchesScope(std::string dekId, const std::vector<std::string>& ownerIds,
                                                       const std::string& currentUserId,
                                                       const std::string& visibility,
                                                       const std::optional<std::string>& workspaceId) {
  std::optional<schema::ContentKey> key = co_await database_->contentKeyDao().getContentKey(std::move(dekId));
  co_return key && contentKeyMatchesScope(*key, ownerIds, currentUserId, visibility, workspaceId);
}

Task<std::optional<EpochsBloc::DekChoice>> EpochsBloc::epochBlocResolvePreviouslyUsedDek(
    std::string dekId, std::string visibility, std::optional<std::string> workspaceId) {
  if (visibility == kTeam) {
    std::string workspace = workspaceId.value_or("");
    co_return co_await epochBlocResolveWorkspaceDekForWrite(std::move(workspace), std::move(dekId));
  }
  co_return co_await epochBlocResolvePersonalDekForWrite(std::move(dekId));
}

Task<std::optional<EpochsBloc::DekChoice>> EpochsBloc::epochBlocResolvePersonalDekForWrite(std::string dekId) {
  std::string visibility = kPrivate;
  std::optional<std::string> workspace;
  co_return co_await resolveProbe(std::move(dekId), std::move(visibility), std::move(workspace));
}

Task<std::optional<EpochsBloc::DekChoice>> EpochsBloc::epochBlocResolveWorkspaceDekForWrite(std::string workspaceId,
                                                                                           std::string dekId) {
  std::string visibility = kTeam;
  std::optional<std::string> workspace = std::move(workspaceId);
  co_return co_await resolveProbe(std::move(dekId), std::move(visibility), std::move(workspace));
}

// The key resolution of an empty encrypted Epoch of the scope, starting now.
Task<std::optional<EpochsBloc::DekChoice>> EpochsBloc::resolveProbe(std::string dekId, std::string visibility,
                                                                   std::optional<std::string> workspaceId) {
  EpochEntity probe;
  probe.id = "";
  probe.start = clock_->now();
  probe.isEncrypted = true;
  probe.dekId = dekId;
  probe.visibility = std::move(visibility);
  probe.workspaceId = std::move(workspaceId);
  crypto::DekResolutionResult result = co_await keyManager_->resolveDekForEpoch(std::move(probe));
  if (result.status != crypto::DekResolutionStatus::ok || !result.key) co_return std::nullopt;
  DekChoice choice{std::move(*result.key), dekId};
  co_return choice;
}

Task<std::optional<std::string>> EpochsBloc::epochBlocTryResolveActivePersonalDekId() {
  if (!activePersonalDekResolver_) co_return std::nullopt;
  std::optional<std::string> active;
  try {
    active = co_await (*activePersonalDekResolver_)();
  } catch (...) {
    log_->trace("[EPOCH_BLOC] Active Personal DEK lookup failed: " + describeFailure(std::current_exception()));
    co_return std::nullopt;
  }
  if (!hasText(active)) co_return std::nullopt;
  co_return active;
}

Task<std::optional<std::string>> EpochsBloc::epochBlocTryResolveActiveWorkspaceDekId(std::string workspaceId) {
  std::optional<std::string> active;
  try {
    if (!fetchActiveWorkspaceDekId_) throw crypto::StateError("No active workspace DEK lookup is available.");
    active = co_await fetchActiveWorkspaceDekId_(std::move(workspaceId));
  } catch (...) {
    log_->trace("[EPOCH_BLOC] Active workspace DEK lookup failed: " + describeFailure(std::current_exception()));
    co_return std::nullopt;
  }
  if (!hasText(active)) co_return std::nullopt;
  co_return active;
}

EncryptedWriteBlockedException EpochsBloc::blockEncryptedWrite(EncryptedWriteBlockEvent event) {
  if (!encryptedWriteBlocks_.isClosed()) encryptedWriteBlocks_.add(event);
  return EncryptedWriteBlockedException(std::move(event));
}

}  // namespace qv
