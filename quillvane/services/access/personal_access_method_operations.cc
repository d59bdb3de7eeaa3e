// Adding, verifying, revoking and replacing access methods. Each changing
// operation holds the manager's gate for its whole run, re-reads a fresh
// inventory and runs the recovery hold's check again right before its first
// change.
#include <openssl/crypto.h>

#include <filesystem>

#include "quillvane/services/access/personal_access_method_manager.h"
#include "quillvane_crypto/errors.h"
#include "quillvane_crypto/records/key_manager_errors.h"

namespace qv::access {

namespace {

using crypto::AccessMethodTargetState;
using crypto::KeyWrapRecord;


}  // namespace

Task<PersonalAccessMethodAddResult> PersonalAccessMethodManager::add(std::string label,
                                                                     std::optional<crypto::SecretText> password,
                                                                     PersonalAccessMethodType type) {
  SerialGate::Guard held = co_await changes_.acquire();
  co_await guard();
  const std::optional<keys::ResolvedKey> umk = co_await c_.keyManager->authoritativeUmk();
  if (!umk) throw crypto::StateError("Current Personal Access is not unlocked.");

  nlohmann::ordered_json extra = {{"creation_context", "Created on this device"}};
  const std::string trimmedLabel = trimmedText(label);
  if (!trimmedLabel.empty()) extra["label"] = trimmedLabel;

  PersonalAccessMethodAddResult result;
  KeyWrapRecord created;
  if (type == PersonalAccessMethodType::accessCode) {
    crypto::SecretKey secret = c_.secureRandom->nextKey(32);
    std::vector<std::uint8_t> raw(secret.bytes().begin(), secret.bytes().end());
    result.recoveryCode = FilesystemKeyStore::formatRecoveryCode(raw);
    OPENSSL_cleanse(raw.data(), raw.size());
    created = co_await c_.keyManager->createRecoveryWrapForUmk(umk->key, umk->keyId, std::move(secret));
  } else {
    crypto::SecretText text(trimmedText(password ? password->view() : std::string_view()));
    if (text.size() == 0) throw crypto::ArgumentError("Access Password is required.");
    created = co_await c_.keyManager->createRecoveryPasswordWrapForUmk(umk->key, umk->keyId, std::move(text));
  }
  if (created.wrapId.empty() || created.ciphertext.empty()) {
    throw crypto::StateError("Access method could not be created.");
  }

  KeyWrapRecord record;
  record.wrapId = created.wrapId;
  record.keyId = created.keyId;
  record.scope = created.scope;
  record.wrapType = created.wrapType;
  record.ciphertext = created.ciphertext;
  record.userId = created.userId;
  record.createdAt = created.createdAt;
  record.metadata = created.metadata.is_object() ? created.metadata : nlohmann::ordered_json::object();
  for (const auto& item : extra.items()) record.metadata[item.key()] = item.value();

  co_await guard();
  co_await c_.keyManager->storeRecoveryWrap(record);
  result.record = record;

  const std::string root = syncRoot();
  if (!root.empty() && c_.filesystemKeyStore) {
    try {
      co_await c_.filesystemKeyStore->publishWrap(root, record);
    } catch (const std::exception&) {
      result.publicationErrors[kFilesystemTarget] = "Saving to the filesystem failed.";
    }
  }
  if (httpEnabled() && c_.keyProvisioningService) {
    try {
      co_await c_.keyProvisioningService->publishWrap(record);
    } catch (const std::exception&) {
      result.publicationErrors[kHttpTarget] = "Saving to the account failed.";
    }
  }
  co_return result;
}

Task<KeyWrapRecord> PersonalAccessMethodManager::recordToVerify(const PersonalAccessMethod& method,
                                                                const std::string& target) {
  if (target == kLocalTarget) {
    const auto local = method.targetRecords.find(kLocalTarget);
    if (local == method.targetRecords.end()) throw crypto::StateError("Method is not available locally.");
    co_return local->second;
  }
  // The wrap id passed the UUID test when the inventory grouped it, so it
  // may name a URL path or a file.
  if (target == kHttpTarget) {
    if (!method.hasRecordOn(kHttpTarget) || !c_.keyProvisioningService) {
      throw crypto::StateError("Method is not saved to the account.");
    }
    co_return co_await c_.keyProvisioningService->fetchUmkWrapByWrapId(method.record.wrapId);
  }
  if (target == kFilesystemTarget) {
    if (!method.hasRecordOn(kFilesystemTarget) || !c_.filesystemKeyStore) {
      throw crypto::StateError("Method is not saved to the filesystem.");
    }
    co_return c_.filesystemKeyStore->fetchUmkWrapByWrapId(syncRoot(), method.record.wrapId);
  }
  throw crypto::ArgumentError("Unknown access method target.");
}

Task<bool> PersonalAccessMethodManager::verify(std::optional<crypto::SecretText> recoveryPassword,
                                               std::optional<crypto::SecretKey> recoverySecret, std::string target,
                                               std::string wrapId) {
  SerialGate::Guard held = co_await changes_.acquire();
  co_await guard();
  const PersonalAccessMethodInventory inventory = co_await inspect();
  const std::optional<PersonalAccessMethod> method = inventory.find(wrapId);
  if (!method || !method->canManage()) {
    throw crypto::StateError("This access method is not a current manageable method.");
  }
  const KeyWrapRecord record = co_await recordToVerify(*method, target);
  const bool opened = co_await c_.keyManager->verifyRecoveryWrapExact(record, std::move(recoveryPassword),
                                                                      std::move(recoverySecret));
  if (!opened) co_return false;
  co_await guard();
  if (!method->hasRecordOn(kLocalTarget)) {
    crypto::AccessMethodTargetStatuses statuses;
    statuses[target] = {AccessMethodTargetState::publishedReadBackVerified, crypto::RecordTime::utcAt(c_.clock->now()),
                        std::nullopt};
    co_await c_.keyManager->storeRecoveryWrap(record.copyWith(std::move(statuses)));
  }
  co_await c_.keyManager->markWrapUnlockVerified(method->record.wrapId, target);
  co_return true;
}

// The target's outcome, and with a local record its status.
Task<void> PersonalAccessMethodManager::settleRemoval(const PersonalAccessMethod& method, std::string target,
                                                      bool removed, PersonalAccessMethodRevokeResult& result) {
  result.targetOutcomes[target] = removed ? "removed" : "failed";
  if (!method.hasRecordOn(kLocalTarget)) co_return;
  if (removed) {
    co_await c_.keyManager->markWrapTargetRemoved(method.record.wrapId, target);
  } else {
    co_await c_.keyManager->markWrapPublicationFailed(method.record.wrapId, "revoke_failed", target);
  }
}

Task<PersonalAccessMethodRevokeResult> PersonalAccessMethodManager::revoke(std::string wrapId) {
  SerialGate::Guard held = co_await changes_.acquire();
  co_return co_await revokeSerialised(std::move(wrapId));
}

Task<PersonalAccessMethodRevokeResult> PersonalAccessMethodManager::revokeSerialised(std::string wrapId) {
  co_await guard();
  const PersonalAccessMethodInventory inventory = co_await inspect();
  const std::optional<PersonalAccessMethod> method = inventory.find(wrapId);
  if (!method || !method->canManage()) throw crypto::StateError("This access method cannot be revoked.");
  const std::optional<keys::ResolvedKey> umk = co_await c_.keyManager->authoritativeUmk();
  if (!umk) {
    throw crypto::StateError("Keep current Personal Access available on this device or verify another method first.");
  }
  co_await guard();

  PersonalAccessMethodRevokeResult result;
  bool failed = false;
  const bool hasLocal = method->hasRecordOn(kLocalTarget);
  const std::string& id = method->record.wrapId;

  if (method->requiresRemovalFrom(kHttpTarget)) {
    bool removed = false;
    try {
      if (!c_.keyProvisioningService) throw crypto::StateError("Account target is not available.");
      co_await c_.keyProvisioningService->revokeUmkWrap(id);
      removed = true;
    } catch (const crypto::LastPersonalAccessMethodException&) {
      throw;
    } catch (const std::exception&) {
    }
    co_await settleRemoval(*method, kHttpTarget, removed, result);
    if (!removed) failed = true;
  }

  if (method->requiresRemovalFrom(kFilesystemTarget)) {
    bool removed = false;
    try {
      const std::string root = syncRoot();
      if (root.empty()) throw crypto::StateError("Filesystem target is not configured.");
      const auto folderRecord = method->targetRecords.find(kFilesystemTarget);
      if (!c_.filesystemKeyStore || folderRecord == method->targetRecords.end()) {
        throw crypto::StateError("Filesystem access method is missing");
      }
      co_await c_.filesystemKeyStore->revokeWrap(root, folderRecord->second);
      removed = true;
    } catch (const std::exception&) {
    }
    co_await settleRemoval(*method, kFilesystemTarget, removed, result);
    if (!removed) failed = true;
  }

  if (!failed && hasLocal) {
    co_await c_.keyManager->removeRecoveryWrap(id);
    result.targetOutcomes[kLocalTarget] = "removed";
    result.fullyRevoked = true;
    co_return result;
  }
  if (hasLocal) result.targetOutcomes[kLocalTarget] = "retained_for_retry";
  result.fullyRevoked = !failed;
  co_return result;
}

Task<void> PersonalAccessMethodManager::completeReplacement(std::string newWrapId, std::string oldWrapId) {
  SerialGate::Guard held = co_await changes_.acquire();
  const std::string refusal =
      "The replacement must be published and exactly verified for every affected target before the old method is "
      "revoked.";
  const PersonalAccessMethodInventory inventory = co_await inspect();
  const std::optional<PersonalAccessMethod> older = inventory.find(oldWrapId);
  const std::optional<PersonalAccessMethod> newer = inventory.find(newWrapId);
  if (!older || !newer || !newer->canManage()) throw crypto::StateError(refusal);
  std::vector<std::string> affected;
  for (const char* target : {kHttpTarget, kFilesystemTarget}) {
    if (older->requiresRemovalFrom(target)) affected.emplace_back(target);
  }
  if (affected.empty()) affected.emplace_back(kLocalTarget);
  for (const std::string& target : affected) {
    const auto status = newer->targetStatuses.find(target);
    if (status == newer->targetStatuses.end() ||
        status->second.state != AccessMethodTargetState::unlockPortabilityVerified) {
      throw crypto::StateError(refusal);
    }
  }
  const PersonalAccessMethodRevokeResult revoked = co_await revokeSerialised(oldWrapId);
  if (!revoked.fullyRevoked) {
    throw crypto::StateError("The new method is verified, but the old method was only partially removed.");
  }
}

}  // namespace qv::access
