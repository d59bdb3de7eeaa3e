#include "quillvane/services/epochs/epoch_worklog_privacy_service.h"

#include <utility>

#include "quillvane/services/epochs/epoch_entity_rules.h"
#include "quillvane_crypto/errors.h"

namespace qv::epochs {

EpochWorklogPrivacyService::EpochWorklogPrivacyService(
    std::shared_ptr<keys::EpochKeyManager> keyManager,
    std::shared_ptr<const schema::EpochWorklogSyncCryptoAdapter> adapter)
    : keyManager_(std::move(keyManager)), adapter_(std::move(adapter)) {}

// The placeholder Epoch is private, so the key manager answers with the UMK.
Task<std::optional<keys::ResolvedKey>> EpochWorklogPrivacyService::resolveUmk() {
  co_return co_await keyManager_->resolveForEpoch(emptyEpoch());
}

Task<schema::EpochWorklogSyncEntity> EpochWorklogPrivacyService::encrypt(schema::EpochWorklogSyncEntity record) {
  const std::optional<keys::ResolvedKey> umk = co_await resolveUmk();
  if (!umk) throw crypto::StateError("UMK not available for worklog encryption");
  schema::EncryptedEpochWorklogSyncPayload sealed = co_await adapter_->encryptPayload(record, umk->key);
  record.title.clear();
  record.comment.clear();
  record.isEncrypted = true;
  record.encryptedPayload = std::move(sealed.encryptedPayload);
  record.dekId = umk->keyId;
  record.payloadHash = std::move(sealed.payloadHash);
  co_return record;
}

Task<schema::EpochWorklogSyncEntity> EpochWorklogPrivacyService::decrypt(schema::EpochWorklogSyncEntity record) {
  if (!record.isEncrypted || !record.encryptedPayload) co_return record;
  const std::optional<keys::ResolvedKey> umk = co_await resolveUmk();
  if (!umk) co_return record;
  schema::EpochWorklogSyncPayload payload = co_await adapter_->decrypt(record, umk->key);
  record.title = std::move(payload.title);
  record.comment = std::move(payload.comment);
  if (!record.dekId) record.dekId = umk->keyId;
  co_return record;
}

}  // namespace qv::epochs
