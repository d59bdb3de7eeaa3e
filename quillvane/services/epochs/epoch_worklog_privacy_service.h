// EpochWorklogPrivacyService: seals and opens the title and comment of an
// issue-tracker worklog record. Unlike Epoch payloads these records are
// sealed under the user master key itself, so the record's dekId names the
// UMK's key id. The key manager and the adapter must outlive the service's
// tasks.
#pragma once

#include <memory>

#include "base/async/task.h"
#include "quillvane/services/keys/epoch_key_manager.h"
#include "quillvane_schema/encryption/epoch_worklog_sync_crypto_adapter.h"
#include "quillvane_schema/tables/epoch_worklog_syncs.h"

namespace qv::epochs {

class EpochWorklogPrivacyService {
 public:
  explicit EpochWorklogPrivacyService(std::shared_ptr<keys::EpochKeyManager> keyManager,
                                      std::shared_ptr<const schema::EpochWorklogSyncCryptoAdapter> adapter =
                                          std::make_shared<schema::EpochWorklogSyncCryptoAdapter>());

  // The record with empty texts, its payload and the UMK's key id; a
  // crypto::StateError while no UMK is unlocked.
  Task<schema::EpochWorklogSyncEntity> encrypt(schema::EpochWorklogSyncEntity record);
  // The record with its texts opened, still marked encrypted; unchanged when
  // it is plaintext or no UMK is unlocked. Envelope errors pass through.
  Task<schema::EpochWorklogSyncEntity> decrypt(schema::EpochWorklogSyncEntity record);

 private:
  Task<std::optional<keys::ResolvedKey>> resolveUmk();

  std::shared_ptr<keys::EpochKeyManager> keyManager_;
  std::shared_ptr<const schema::EpochWorklogSyncCryptoAdapter> adapter_;
};

}  // namespace qv::epochs
