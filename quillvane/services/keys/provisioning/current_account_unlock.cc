// Opening or confirming the account's current UMK. The server's latest key
// id names it; a recovery wrap of that key shaped as this application writes
// them must open to it, or the durable copy here must open the account's
// active Personal data key. Both the latest key id and the user are read
// again after the slow unwraps, and a pending local recovery is checked
// again just before anything is written.
#include "quillvane/services/keys/key_manager_text.h"
#include "quillvane/services/keys/provisioning/epoch_key_provisioning_service.h"

namespace qv::keys {

using crypto::CurrentAccountUnlock;
using crypto::DekWrapRecord;
using crypto::KeyWrapRecord;
using crypto::SecretKey;

Task<std::optional<std::pair<std::string, std::string>>> EpochKeyProvisioningService::currentAccountAndUmk() {
  const std::optional<std::string> userId = co_await keys_->getCurrentUserId();
  if (!nonEmpty(userId)) co_return std::nullopt;
  const std::optional<std::string> umkKeyId = co_await remote_->fetchLatestUmkKid();
  if (!nonEmpty(umkKeyId)) co_return std::nullopt;
  co_return std::make_pair(*userId, *umkKeyId);
}

Task<std::vector<KeyWrapRecord>> EpochKeyProvisioningService::currentAccountRecoveryWraps(std::string userId,
                                                                                        std::string umkKeyId) {
  std::vector<KeyWrapRecord> usable;
  std::vector<KeyWrapRecord> wraps = co_await remote_->fetchUmkWraps();
  for (KeyWrapRecord& wrap : wraps) {
    if (wrap.userId != userId || wrap.keyId != umkKeyId) continue;
    if (!EpochKeyManager::canVerifyCurrentAccountRecoveryWrap(wrap)) continue;
    usable.push_back(std::move(wrap));
  }
  co_return usable;
}

Task<std::optional<EpochKeyProvisioningService::AccountDekObservation>>
EpochKeyProvisioningService::observeCurrentAccountDek(std::string userId, std::string umkKeyId) {
  const std::optional<crypto::ActiveDekPointer> pointer = co_await remote_->fetchActivePersonalDekPointer(userId);
  if (!pointer) co_return std::nullopt;
  AccountDekObservation observation{.dekId = pointer->dekId, .wraps = {}};
  std::vector<DekWrapRecord> candidates = co_await remote_->fetchPersonalDekWrapCandidates(pointer->dekId);
  for (DekWrapRecord& wrap : candidates) {
    if (wrap.userId == userId && wrap.accessKeyId == umkKeyId) observation.wraps.push_back(std::move(wrap));
  }
  if (observation.wraps.empty()) co_return std::nullopt;
  const std::optional<crypto::ActiveDekPointer> again = co_await remote_->fetchActivePersonalDekPointer(userId);
  if (!again || again->dekId != pointer->dekId || again->generation != pointer->generation) co_return std::nullopt;
  co_return observation;
}

Task<bool> EpochKeyProvisioningService::stillCurrentAccountUmk(std::string userId, std::string umkKeyId) {
  const std::optional<std::string> latest = co_await remote_->fetchLatestUmkKid();
  if (latest != umkKeyId) co_return false;
  const std::optional<std::string> currentUser = co_await keys_->getCurrentUserId();
  co_return currentUser == userId;
}

Task<CurrentAccountUnlock> EpochKeyProvisioningService::unlockCurrentAccountUmk(
    std::optional<crypto::SecretText> recoveryPassword, std::optional<SecretKey> recoveryCode) {
  co_await assertNoPendingRecovery();
  const std::optional<std::pair<std::string, std::string>> account = co_await currentAccountAndUmk();
  if (!account) co_return CurrentAccountUnlock::noSupportedMethod;
  const std::string userId = account->first;
  const std::string umkKeyId = account->second;

  const std::vector<KeyWrapRecord> wraps = co_await currentAccountRecoveryWraps(userId, umkKeyId);
  if (wraps.empty()) co_return CurrentAccountUnlock::noSupportedMethod;
  std::optional<SecretKey> umk;
  for (const KeyWrapRecord& wrap : wraps) {
    umk = co_await keys_->unwrapCurrentAccountRecoveryMethod(wrap, recoveryPassword, recoveryCode, umkKeyId);
    if (umk) break;
  }
  if (!umk) co_return CurrentAccountUnlock::credentialsRejected;

  std::optional<AccountDekObservation> observation;
  const bool durable = co_await keys_->hasDurableUmk(umkKeyId);
  if (!durable) {
    observation = co_await observeCurrentAccountDek(userId, umkKeyId);
    if (!observation) co_return CurrentAccountUnlock::accountKeyUnverified;
  }
  const bool current = co_await stillCurrentAccountUmk(userId, umkKeyId);
  if (!current) co_return CurrentAccountUnlock::accountKeyUnverified;

  co_await assertNoPendingRecovery();
  std::optional<std::string> dekId;
  std::vector<DekWrapRecord> dekWraps;
  if (observation) {
    dekId = observation->dekId;
    dekWraps = std::move(observation->wraps);
  }
  const bool confirmed =
      co_await keys_->confirmCurrentAccountAccess(std::move(dekId), std::move(dekWraps), *umk, umkKeyId);
  co_return confirmed ? CurrentAccountUnlock::unlocked : CurrentAccountUnlock::accountKeyUnverified;
}

Task<bool> EpochKeyProvisioningService::confirmExistingDeviceForHttpSync() {
  co_await assertNoPendingRecovery();
  const std::optional<std::pair<std::string, std::string>> account = co_await currentAccountAndUmk();
  if (!account) co_return false;
  const std::string userId = account->first;
  const std::string umkKeyId = account->second;

  const bool durable = co_await keys_->hasDurableUmk(umkKeyId);
  if (!durable) co_return false;
  const std::vector<KeyWrapRecord> wraps = co_await currentAccountRecoveryWraps(userId, umkKeyId);
  if (wraps.empty()) co_return false;
  std::optional<AccountDekObservation> observation = co_await observeCurrentAccountDek(userId, umkKeyId);
  if (!observation) co_return false;
  const bool current = co_await stillCurrentAccountUmk(userId, umkKeyId);
  if (!current) co_return false;

  co_await assertNoPendingRecovery();
  co_return co_await keys_->confirmCurrentAccountDeviceAccess(observation->dekId, std::move(observation->wraps),
                                                              umkKeyId);
}

}  // namespace qv::keys
