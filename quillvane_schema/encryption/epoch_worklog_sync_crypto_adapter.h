// EpochWorklogSyncCryptoAdapter: seals a worklog record's title and comment
// into a v1 payload envelope and opens it again; no binding to the row. A
// fresh IV for every encryption; keys come from the caller. The adapter must
// outlive the tasks it returns.
#pragma once

#include "base/async/task.h"
#include "quillvane_crypto/bytes.h"
#include "quillvane_crypto/epoch_payload_v1.h"
#include "quillvane_crypto/random_source.h"
#include "quillvane_schema/encryption/epoch_payload.h"
#include "quillvane_schema/tables/epoch_worklog_syncs.h"

namespace qv::schema {

class EpochWorklogSyncCryptoAdapter {
 public:
  explicit EpochWorklogSyncCryptoAdapter(crypto::RandomSource& random = crypto::SecureRandom::instance());

  // Seals {"v": 1, "title", "comment"} of the entity under the data key.
  Task<EncryptedEpochWorklogSyncPayload> encryptPayload(EpochWorklogSyncEntity entity, crypto::SecretKey key) const;
  // Throws crypto::ArgumentError without a payload and the cipher's errors
  // unchanged.
  Task<EpochWorklogSyncPayload> decrypt(EpochWorklogSyncEntity entity, crypto::SecretKey key) const;

 private:
  crypto::EpochPayloadV1Cipher cipher_;
  crypto::RandomSource& random_;
};

}  // namespace qv::schema
