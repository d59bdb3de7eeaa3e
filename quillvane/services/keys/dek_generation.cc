// New data keys: a personal DEK under the UMK, a workspace DEK under a team
// key. Each is wrapped, its wrap stored, its content-key row written, the key
// cached and the wrap offered to the server. The content-key row is written
// only once the wrap is stored: a row is what tells later checks that a first
// data key exists, so it must never stand without a key to open.
#include "base/ids/uuid.h"
#include "quillvane/utils/unhandled_error.h"
#include "quillvane/services/keys/epoch_key_manager.h"
#include "quillvane/services/keys/key_manager_text.h"
#include "quillvane_crypto/errors.h"
#include "quillvane_crypto/wrap_ciphertext.h"
#include "quillvane_schema/dao/content_key_dao.h"

namespace qv::keys {

using crypto::DekWrapRecord;
using crypto::SecretKey;
using json = nlohmann::ordered_json;
using schema::ContentKeyDao;

void EpochKeyManager::setDekWrapCallbacks(DekWrapCallbacks callbacks) {
  const bool personalChanged = callbacks.fetchPersonalWrap != dekWrapCallbacks_.fetchPersonalWrap ||
                               callbacks.fetchPersonalCandidates != dekWrapCallbacks_.fetchPersonalCandidates;
  dekWrapCallbacks_ = std::move(callbacks);
  if (personalChanged) {
    ++personalDekWrapGeneration_;
    personalDekNegativeCache_.clear();
  }
}

Task<std::optional<std::string>> EpochKeyManager::generatePersonalDek(bool deferUpload, SecretKey umk,
                                                                      std::string umkKeyId, PersonalDekGeneration how) {
  if (!options_.database) {
    trace("[DEK Generation] Skipping personal DEK generation: no database available");
    co_return std::nullopt;
  }
  const std::optional<std::string> userId = co_await defaultUserIdResolver();
  std::exception_ptr failure;
  try {
    trace("[DEK Generation] Generating personal DEK for UMK " + umkKeyId);
    const SecretKey dek = random_.nextKey(32);
    const std::string dekId = generateUuidV4();
    const std::string wrapId = nonEmpty(how.personalDekWrapId) ? *how.personalDekWrapId : generateUuidV4();
    const crypto::PersonalDekAadParams aad{
        .wrapId = wrapId, .dekId = dekId, .accessKeyId = umkKeyId, .userId = std::nullopt};
    DekWrapRecord record;
    record.dekId = dekId;
    record.accessKeyId = umkKeyId;
    record.domain = ContentKeyDao::kPersonalDomain;
    record.ciphertext = crypto::encodeWrapCiphertext(dekWrapper_.wrapPersonalDek(dek, aad, umk));
    record.userId = userId;
    record.metadata = json{{"wrap_id", wrapId}, {"uploaded_to_server", false}};
    if (how.personalSetupRequestId) record.metadata["setup_request_id"] = *how.personalSetupRequestId;

    const PersonalMutationBinding binding{.recoveryOperationId = how.recoveryOperationId,
                                          .expectedUmkKeyId = how.expectedUmkKeyId};
    co_await assertPersonalDekMutationAllowed(binding);
    const DekWrapStoreOptions pending{.binding = binding, .uploadedToServer = false};
    co_await storeDekWrap(record, pending);
    schema::ContentKeyOptions owned{.createdAt = clock_.now(), .userId = userId};
    const schema::ContentKey row =
        co_await options_.database->contentKeyDao().addContentKey(ContentKeyDao::kPersonalDomain, dekId, owned);
    trace("[DEK Generation] Created ContentKey record: " + row.id);
    co_await assertPersonalDekMutationAllowed(binding);
    addPersonalDek(dekId, dek);

    const DekWrapCallbacks callbacks = dekWrapCallbacks_;
    if (deferUpload) {
      trace("[DEK Generation] Personal DEK wrap upload deferred: " + dekId);
    } else if (callbacks.uploadPersonalWrap) {
      const bool accepted = co_await (*callbacks.uploadPersonalWrap)(record);
      if (accepted) {
        DekWrapMetadataUpdate ordinary;
        co_await markDekWrapUploadedToServer(wrapId, ContentKeyDao::kPersonalDomain, std::move(ordinary));
      }
      trace(std::string("[DEK Generation] Personal DEK wrap upload ") + (accepted ? "succeeded" : "failed") + ": " +
            dekId);
    }
    trace("[DEK Generation] Personal DEK generation complete: " + dekId);
    co_return dekId;
  } catch (...) {
    failure = std::current_exception();
  }
  trace("[DEK Generation] Failed to generate personal DEK: " + describeError(failure));
  co_return std::nullopt;
}

Task<std::optional<std::string>> EpochKeyManager::generateWorkspaceDek(SecretKey tk, std::string tkKeyId,
                                                                       std::string workspaceId) {
  if (!options_.database) {
    trace("[DEK Generation] Skipping workspace DEK generation: no database available");
    co_return std::nullopt;
  }
  std::exception_ptr failure;
  try {
    trace("[DEK Generation] Generating workspace DEK for TK " + tkKeyId);
    const SecretKey dek = random_.nextKey(32);
    const std::string dekId = generateUuidV4();
    const std::string wrapId = generateUuidV4();
    const crypto::WorkspaceDekAadParams aad{
        .wrapId = wrapId, .dekId = dekId, .workspaceId = workspaceId, .accessKeyId = tkKeyId};
    DekWrapRecord record;
    record.dekId = dekId;
    record.accessKeyId = tkKeyId;
    record.domain = ContentKeyDao::kWorkspaceDomain;
    record.ciphertext = crypto::encodeWrapCiphertext(dekWrapper_.wrapWorkspaceDek(dek, aad, tk));
    record.workspaceId = workspaceId;
    record.metadata = json{{"wrap_id", wrapId}, {"uploaded_to_server", false}};

    const DekWrapStoreOptions pending{.uploadedToServer = false};
    co_await storeDekWrap(record, pending);
    schema::ContentKeyOptions placed{.createdAt = clock_.now(), .workspaceId = workspaceId};
    const schema::ContentKey row =
        co_await options_.database->contentKeyDao().addContentKey(ContentKeyDao::kWorkspaceDomain, dekId, placed);
    trace("[DEK Generation] Created ContentKey record: " + row.id);
    addWorkspaceDek(dekId, dek);

    const DekWrapCallbacks callbacks = dekWrapCallbacks_;
    if (callbacks.uploadWorkspaceWrap) {
      const bool accepted = co_await (*callbacks.uploadWorkspaceWrap)(record);
      if (accepted) {
        DekWrapMetadataUpdate where{.workspaceId = workspaceId};
        co_await markDekWrapUploadedToServer(wrapId, ContentKeyDao::kWorkspaceDomain, std::move(where));
      }
      trace(std::string("[DEK Generation] Workspace DEK wrap upload ") + (accepted ? "succeeded" : "failed") + ": " +
            dekId);
    }
    trace("[DEK Generation] Workspace DEK generation complete: " + dekId);
    co_return dekId;
  } catch (...) {
    failure = std::current_exception();
  }
  trace("[DEK Generation] Failed to generate workspace DEK: " + describeError(failure));
  co_return std::nullopt;
}

Task<std::optional<ResolvedKey>> EpochKeyManager::createPersonalDek(bool deferUpload,
                                                                    std::optional<std::string> expectedUmkKeyId,
                                                                    std::optional<std::string> recoveryOperationId) {
  std::optional<ResolvedKey> umk;
  if (!recoveryOperationId) {
    EnsureUmkOptions ordinary;
    umk = co_await ensureUmk(std::move(ordinary));
  } else {
    umk = co_await resolveUmk(expectedUmkKeyId);
  }
  if (!umk) throw crypto::StateError("Recovery candidate UMK is not active.");
  PersonalDekGeneration how{.expectedUmkKeyId = expectedUmkKeyId, .recoveryOperationId = recoveryOperationId};
  const std::optional<std::string> dekId =
      co_await generatePersonalDek(deferUpload, umk->key, umk->keyId, std::move(how));
  if (!dekId) co_return std::nullopt;
  const std::optional<SecretKey> dek = getPersonalDek(*dekId);
  if (!dek) co_return std::nullopt;
  co_return ResolvedKey{*dek, *dekId};
}

Task<std::optional<ResolvedKey>> EpochKeyManager::createWorkspaceDek(std::string workspaceId) {
  if (revokedTkWorkspaces_.contains(workspaceId)) co_return std::nullopt;
  const ResolvedKey tk = co_await ensureTk(workspaceId);
  const std::optional<std::string> dekId = co_await generateWorkspaceDek(tk.key, tk.keyId, workspaceId);
  if (!dekId) co_return std::nullopt;
  const auto dek = workspaceDeks_.find(*dekId);
  if (dek == workspaceDeks_.end()) co_return std::nullopt;
  co_return ResolvedKey{dek->second, *dekId};
}

Task<void> EpochKeyManager::ensurePersonalDekForExistingUmk(EnsureUmkOptions options, SecretKey umk,
                                                            std::string umkKeyId) {
  if (!options_.database) co_return;
  std::exception_ptr failure;
  try {
    const std::vector<schema::ContentKey> rows =
        co_await options_.database->contentKeyDao().getLocalPersonalContentKeys();
    if (rows.empty()) {
      PersonalDekGeneration how{.personalDekWrapId = options.personalDekWrapId,
                                .personalSetupRequestId = options.personalSetupRequestId};
      co_await generatePersonalDek(options.deferDekUpload, umk, umkKeyId, std::move(how));
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) trace("[DEK Generation] Failed to ensure personal DEK for existing UMK: " + describeError(failure));
}

Task<void> EpochKeyManager::ensureWorkspaceDekForExistingTk(SecretKey tk, std::string tkKeyId,
                                                            std::string workspaceId) {
  if (!options_.database) co_return;
  std::exception_ptr failure;
  try {
    const std::vector<schema::ContentKey> rows =
        co_await options_.database->contentKeyDao().getWorkspaceContentKeys(workspaceId);
    if (rows.empty()) co_await generateWorkspaceDek(tk, tkKeyId, workspaceId);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) trace("[DEK Generation] Failed to ensure workspace DEK for existing TK: " + describeError(failure));
}

Task<ResolvedKey> EpochKeyManager::ensureUmk(EnsureUmkOptions options) {
  trace("[Encryption Onboarding] Ensuring UMK exists");
  const std::optional<std::string> anyKeyId;
  if (const std::optional<ResolvedKey> existing = co_await resolveUmk(anyKeyId)) {
    trace("[Encryption Onboarding] UMK already exists with keyId: " + existing->keyId);
    co_await ensurePersonalDekForExistingUmk(options, existing->key, existing->keyId);
    co_return *existing;
  }
  // Concurrent callers share one creation (the first caller's options), so
  // the account never gets two UMKs from one device.
  std::function<Task<ResolvedKey>()> create = [this, options]() { return createUmk(options); };
  ResolvedKey created = co_await umkCreation_.run(0, std::move(create));
  co_return created;
}

Task<ResolvedKey> EpochKeyManager::createUmk(EnsureUmkOptions options) {
  // A caller whose resolution overlapped a finished creation finds its key.
  if (std::optional<ResolvedKey> held = heldUmk(chooseUmkKeyId(std::nullopt))) co_return *held;
  trace("[Encryption Onboarding] Generating new UMK (32 random bytes)");
  const SecretKey umk = random_.nextKey(32);
  const std::string keyId = generateUuidV4();
  PersonalMutationBinding ordinary;
  co_await assertPersonalAuthorityMutationAllowed(ordinary);
  // Durable before current: a key that is only in memory would seal data
  // keys that no later session can open.
  trace("[Encryption Onboarding] Creating device wrap for UMK with keyId: " + keyId);
  PersonalMutationBinding unbound;
  co_await persistDeviceWrap(umk, keyId, "umk", std::nullopt, std::move(unbound), false);
  adoptCurrentUmk(keyId, umk);
  co_await persistLatestKids();
  PersonalDekGeneration how{.personalDekWrapId = options.personalDekWrapId,
                            .personalSetupRequestId = options.personalSetupRequestId};
  co_await generatePersonalDek(options.deferDekUpload, umk, keyId, std::move(how));
  trace("[Encryption Onboarding] UMK generation complete");
  co_return ResolvedKey{umk, keyId};
}

std::optional<ResolvedKey> EpochKeyManager::heldUmk(const std::optional<std::string>& keyId) const {
  if (!keyId) return std::nullopt;
  const auto found = umkKeysById_.find(*keyId);
  if (found == umkKeysById_.end()) return std::nullopt;
  return ResolvedKey{found->second, *keyId};
}

}  // namespace qv::keys
