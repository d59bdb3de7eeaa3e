// EpochKeyProvisioningService: the one place that publishes key material to
// the backend and pulls the backend's wraps back into the key manager.
// A UMK wrap counts as published only once the server's copy was read back
// and matched; a pending local recovery stops every operation that would
// publish or import personal key material before it reads or writes.
// It keeps no state of its own; calls may overlap. Loop thread only.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/async/task.h"
#include "quillvane/services/keys/epoch_key_manager.h"
#include "quillvane/services/keys/key_manager_guards.h"
#include "quillvane/services/keys/remote/key_wrap_remote_service.h"
#include "quillvane/utils/app_logger.h"
#include "quillvane_crypto/records/dek_wrap_record.h"
#include "quillvane_crypto/records/enums.h"
#include "quillvane_crypto/records/key_wrap_record.h"
#include "quillvane_crypto/records/wrap_publication_acknowledgement.h"

namespace qv::keys {

class EpochKeyProvisioningService : public std::enable_shared_from_this<EpochKeyProvisioningService> {
 public:
  // `assertNoPendingRecovery` is the pending local recovery hold's check
  // (it fails with LocalRecoveryPendingException); none skips it.
  EpochKeyProvisioningService(std::shared_ptr<KeyWrapRemoteService> remote, std::shared_ptr<EpochKeyManager> keys,
                              std::shared_ptr<AppLogger> log, PersonalKeyCheck assertNoPendingRecovery = {});

  // Fails when the publication fails; an Access Code or Access Password
  // wrap's "http" target is marked pending, then verified or failed.
  Task<crypto::WrapPublicationAcknowledgement> publishWrap(crypto::KeyWrapRecord record);
  // Uploaded (or already on the server); never fails on upload problems.
  Task<bool> publishDekWrap(crypto::DekWrapRecord record);
  Task<crypto::PendingWorkspaceDekWrapOutcome> reconcileAndPublishPendingWorkspaceDekWrap(crypto::DekWrapRecord record);
  Task<void> refreshUmk(std::optional<crypto::SecretText> recoveryPassword = std::nullopt,
                        std::optional<crypto::SecretKey> recoverySecret = std::nullopt);
  Task<void> refreshTk(std::string workspaceId, std::optional<crypto::SecretText> recoveryPassword = std::nullopt,
                       std::optional<crypto::SecretKey> recoverySecret = std::nullopt);

  Task<std::vector<crypto::KeyWrapRecord>> listUmkWraps() { return remote_->fetchUmkWraps(); }
  Task<crypto::KeyWrapRecord> fetchUmkWrapByWrapId(std::string wrapId) {
    return remote_->fetchUmkWrapByWrapId(std::move(wrapId));
  }
  Task<void> revokeUmkWrap(std::string wrapId) { return remote_->revokeUmkWrap(std::move(wrapId)); }

  // --- The account's current UMK (current_account_unlock.cc)
  // Opens the account's current UMK with an Access Code or Access Password
  // and, once it is proven current, makes it durable here.
  Task<crypto::CurrentAccountUnlock> unlockCurrentAccountUmk(std::optional<crypto::SecretText> recoveryPassword,
                                                             std::optional<crypto::SecretKey> recoveryCode);
  // Whether this device's durable UMK is the account's current one.
  Task<bool> confirmExistingDeviceForHttpSync();

  // Binds the key manager's UMK and TK refreshes to this service (held by
  // std::shared_ptr); once the service is gone they refresh nothing.
  void installKeyManagerRefreshCallbacks();

 private:
  struct AccountDekObservation {
    std::string dekId;
    std::vector<crypto::DekWrapRecord> wraps;
  };
  Task<void> assertNoPendingRecovery();
  Task<std::vector<crypto::KeyWrapRecord>> currentAccountRecoveryWraps(std::string userId, std::string umkKeyId);
  Task<std::optional<AccountDekObservation>> observeCurrentAccountDek(std::string userId, std::string umkKeyId);
  Task<bool> stillCurrentAccountUmk(std::string userId, std::string umkKeyId);
  // The current user id and the server's latest UMK key id, both non-empty.
  Task<std::optional<std::pair<std::string, std::string>>> currentAccountAndUmk();
  void telemetry(const std::string& phase, std::optional<std::size_t> wrapCount = std::nullopt,
                 std::optional<std::size_t> usableCount = std::nullopt);

  std::shared_ptr<KeyWrapRemoteService> remote_;
  std::shared_ptr<EpochKeyManager> keys_;
  std::shared_ptr<AppLogger> log_;
  PersonalKeyCheck assert_no_pending_recovery_;
};

}  // namespace qv::keys
