#include "quillvane_schema/encryption/epoch_worklog_sync_crypto_adapter.h"

#include <utility>

#include "quillvane_crypto/errors.h"

namespace qv::schema {
namespace {

constexpr std::size_t kIvLength = 12;

}  // namespace

EpochWorklogSyncCryptoAdapter::EpochWorklogSyncCryptoAdapter(crypto::RandomSource& random) : random_(random) {}

Task<EncryptedEpochWorklogSyncPayload> EpochWorklogSyncCryptoAdapter::encryptPayload(EpochWorklogSyncEntity entity,
                                                                                     crypto::SecretKey key) const {
  const nlohmann::ordered_json json = EpochWorklogSyncPayload{entity.title, entity.comment}.toJson();
  const crypto::Bytes iv = random_.nextBytes(kIvLength);
  crypto::SealedEpochPayloadV1 sealed = cipher_.encryptWithHash(iv, key, json);
  co_return EncryptedEpochWorklogSyncPayload{sealed.envelope.toJsonString(), std::move(sealed.payloadHash)};
}

Task<EpochWorklogSyncPayload> EpochWorklogSyncCryptoAdapter::decrypt(EpochWorklogSyncEntity entity,
                                                                     crypto::SecretKey key) const {
  if (!entity.encryptedPayload) {
    throw crypto::ArgumentError("encryptedPayload is null for worklog " + entity.id.value_or("null"));
  }
  co_return EpochWorklogSyncPayload::fromJson(cipher_.decryptToPayload(*entity.encryptedPayload, key));
}

}  // namespace qv::schema
