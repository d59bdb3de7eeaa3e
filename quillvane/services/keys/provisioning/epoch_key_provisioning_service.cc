#include "quillvane/services/keys/provisioning/epoch_key_provisioning_service.h"

#include <algorithm>
#include <exception>
#include <map>

#include "quillvane/utils/unhandled_error.h"
#include "quillvane/services/keys/key_manager_text.h"
#include "quillvane/services/keys/recovery_wrap_store.h"
#include "quillvane/services/profile/local_recovery_pending_exception.h"
#include "quillvane_crypto/errors.h"

namespace qv::keys {

using crypto::DekWrapRecord;
using crypto::KeyWrapRecord;
using crypto::PendingWorkspaceDekWrapOutcome;

namespace {

constexpr char kHttpTarget[] = "http";
constexpr char kPublicationFailed[] = "publication_failed";

std::string workspaceWrapFields(const DekWrapRecord& record, bool withWrapId) {
  std::string fields = "(workspace_id=" + record.workspaceId.value_or("") + ", dek_id=" + record.dekId;
  if (withWrapId) fields += ", wrap_id=" + resolveDekWrapId(record);
  return fields + ")";
}

std::string requiredText(const std::optional<std::string>& value, const char* what) {
  if (!nonEmpty(value)) throw crypto::FormatError(std::string("Wrap publication answer has no ") + what);
  return *value;
}

bool isLocalRecoveryPending(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const LocalRecoveryPendingException&) {
    return true;
  } catch (...) {
    return false;
  }
}

// The member calls of the refresh callbacks, holding the service for the
// length of the call; a service already gone refreshes nothing.
Task<void> refreshUmkThrough(std::shared_ptr<EpochKeyProvisioningService> service,
                             std::optional<crypto::SecretKey> recoverySecret,
                             std::optional<crypto::SecretText> recoveryPassword) {
  if (service) co_await service->refreshUmk(std::move(recoveryPassword), std::move(recoverySecret));
}

Task<void> refreshTkThrough(std::shared_ptr<EpochKeyProvisioningService> service, std::string workspaceId,
                            std::optional<crypto::SecretKey> recoverySecret,
                            std::optional<crypto::SecretText> recoveryPassword) {
  if (service) {
    co_await service->refreshTk(std::move(workspaceId), std::move(recoveryPassword), std::move(recoverySecret));
  }
}

}  // namespace

EpochKeyProvisioningService::EpochKeyProvisioningService(std::shared_ptr<KeyWrapRemoteService> remote,
                                                         std::shared_ptr<EpochKeyManager> keys,
                                                         std::shared_ptr<AppLogger> log,
                                                         PersonalKeyCheck assertNoPendingRecovery)
    : remote_(std::move(remote)),
      keys_(std::move(keys)),
      log_(std::move(log)),
      assert_no_pending_recovery_(std::move(assertNoPendingRecovery)) {}

Task<void> EpochKeyProvisioningService::assertNoPendingRecovery() {
  if (assert_no_pending_recovery_) co_await assert_no_pending_recovery_();
}

void EpochKeyProvisioningService::telemetry(const std::string& phase, std::optional<std::size_t> wrapCount,
                                            std::optional<std::size_t> usableCount) {
  std::string line = "[RECOVERY_STAGE] event=wrapFetch phase=" + phase + " source=server";
  if (wrapCount) line += " wrap_count=" + std::to_string(*wrapCount);
  if (usableCount) line += " usable_method_count=" + std::to_string(*usableCount);
  log_->trace(line);
}

Task<crypto::WrapPublicationAcknowledgement> EpochKeyProvisioningService::publishWrap(KeyWrapRecord record) {
  const bool umk = record.scope == "umk";
  if (umk) co_await assertNoPendingRecovery();
  const bool recovery = isRecoveryWrapType(record.wrapType);
  if (recovery) co_await keys_->markWrapPublicationPending(record.wrapId, kHttpTarget);

  crypto::WrapPublicationAcknowledgement acknowledgement;
  std::exception_ptr failure;
  try {
    const KeyWrapRecord uploaded = co_await remote_->uploadWrap(record);
    KeyWrapRecord confirmed = uploaded;
    bool readBackVerified = false;
    if (umk) {
      // The upload answer alone could come from a server that stored
      // something else; only the copy read back by wrap id counts.
      const KeyWrapRecord readBack = co_await remote_->fetchUmkWrapByWrapId(record.wrapId);
      if (!KeyWrapRemoteService::keyWrapUploadResponseMatches(readBack, record) ||
          readBack.apiRowId != uploaded.apiRowId || readBack.userId != uploaded.userId) {
        throw KeyWrapRemoteError("UMK wrap read-back did not match publication");
      }
      confirmed = readBack;
      readBackVerified = true;
    }
    if (nonEmpty(confirmed.workspaceId) && nonEmpty(confirmed.memberUserId)) {
      keys_->setWorkspaceMemberIdentity(*confirmed.workspaceId, *confirmed.memberUserId);
    }
    acknowledgement.apiRowId = requiredText(confirmed.apiRowId, "row id");
    acknowledgement.wrapId = confirmed.wrapId;
    acknowledgement.userId = requiredText(umk ? confirmed.userId : confirmed.memberUserId, "owner");
    acknowledgement.wrapType = confirmed.wrapType;
    acknowledgement.keyId = confirmed.keyId;
    acknowledgement.ciphertext = confirmed.ciphertext;
    acknowledgement.readBackVerified = readBackVerified;
    if (recovery) {
      WrapPublicationVerified how{.apiRowId = acknowledgement.apiRowId};
      co_await keys_->markWrapPublicationVerified(record.wrapId, kHttpTarget, std::move(how));
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) co_return acknowledgement;

  if (recovery) {
    std::exception_ptr markFailure;
    try {
      co_await keys_->markWrapPublicationFailed(record.wrapId, kPublicationFailed, kHttpTarget);
    } catch (...) {
      markFailure = std::current_exception();
    }
    if (markFailure) log_->warning("Wrap publish failure could not be recorded: " + describeError(markFailure));
  }
  log_->trace("Wrap publish failed: " + describeError(failure));
  std::rethrow_exception(failure);
}

Task<bool> EpochKeyProvisioningService::publishDekWrap(DekWrapRecord record) {
  const bool workspace = record.domain == "workspace";
  if (!workspace) co_await assertNoPendingRecovery();
  bool uploaded = false;
  try {
    if (workspace) {
      uploaded = co_await remote_->uploadWorkspaceDekWrap(std::move(record));
    } else {
      uploaded = co_await remote_->uploadPersonalDekWrap(std::move(record));
    }
  } catch (const std::exception&) {
    log_->trace("DEK wrap publish failed");
    uploaded = false;
  }
  co_return uploaded;
}

Task<PendingWorkspaceDekWrapOutcome> EpochKeyProvisioningService::reconcileAndPublishPendingWorkspaceDekWrap(
    DekWrapRecord record) {
  if (record.domain != "workspace" || !nonEmpty(record.workspaceId)) co_return PendingWorkspaceDekWrapOutcome::failed;
  const std::string workspaceId = *record.workspaceId;
  const std::string wrapId = resolveDekWrapId(record);

  std::optional<std::vector<DekWrapRecord>> candidates;
  try {
    candidates = co_await remote_->fetchWorkspaceDekWrapCandidates(workspaceId, record.dekId);
  } catch (const std::exception&) {
    candidates.reset();
  }
  if (!candidates) {
    log_->trace("[DEK Wrap] Workspace reconciliation candidate query unavailable " +
                workspaceWrapFields(record, false));
    co_return PendingWorkspaceDekWrapOutcome::verificationUnavailable;
  }
  const bool equivalent = std::any_of(candidates->begin(), candidates->end(), [&](const DekWrapRecord& candidate) {
    return KeyWrapRemoteService::workspaceDekWrapsEquivalent(candidate, record);
  });
  if (equivalent) {
    co_await keys_->markWorkspaceDekWrapReconciled(wrapId, workspaceId);
    log_->trace("[DEK Wrap] Reconciled pending workspace wrap " + workspaceWrapFields(record, true));
    co_return PendingWorkspaceDekWrapOutcome::reconciled;
  }

  std::optional<PendingWorkspaceDekWrapOutcome> outcome;
  try {
    const crypto::WorkspaceDekWrapUploadOutcome upload = co_await remote_->uploadWorkspaceDekWrapWithOutcome(record);
    switch (upload) {
      case crypto::WorkspaceDekWrapUploadOutcome::uploaded: {
        DekWrapMetadataUpdate where{.workspaceId = workspaceId};
        co_await keys_->markDekWrapUploadedToServer(wrapId, "workspace", std::move(where));
        outcome = PendingWorkspaceDekWrapOutcome::uploaded;
        break;
      }
      case crypto::WorkspaceDekWrapUploadOutcome::authorizationDenied:
        co_await keys_->markWorkspaceDekWrapBlocked(wrapId, workspaceId);
        log_->trace("[DEK Wrap] Workspace wrap upload blocked by authorization " + workspaceWrapFields(record, true));
        outcome = PendingWorkspaceDekWrapOutcome::blockedAuthorization;
        break;
      case crypto::WorkspaceDekWrapUploadOutcome::conflictingServerRecord:
        co_await keys_->markWorkspaceDekWrapConflict(wrapId, workspaceId);
        log_->trace("[DEK Wrap] Workspace wrap blocked by conflicting server record " +
                    workspaceWrapFields(record, true));
        outcome = PendingWorkspaceDekWrapOutcome::blockedConflict;
        break;
      case crypto::WorkspaceDekWrapUploadOutcome::failed:
        outcome = PendingWorkspaceDekWrapOutcome::failed;
        break;
    }
  } catch (const std::exception&) {
    outcome.reset();
  }
  if (!outcome) {
    log_->trace("[DEK Wrap] Workspace wrap upload failed");
    co_return PendingWorkspaceDekWrapOutcome::failed;
  }
  co_return *outcome;
}

Task<void> EpochKeyProvisioningService::refreshUmk(std::optional<crypto::SecretText> recoveryPassword,
                                                   std::optional<crypto::SecretKey> recoverySecret) {
  co_await assertNoPendingRecovery();
  telemetry("started");
  std::vector<KeyWrapRecord> wraps;
  std::exception_ptr failure;
  try {
    const std::optional<std::string> latest = co_await remote_->fetchLatestUmkKid();
    if (nonEmpty(latest)) {
      co_await assertNoPendingRecovery();
      co_await keys_->updateLatestKids(latest);
    }
    wraps = co_await remote_->fetchUmkWraps();
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    telemetry("failed");
    std::rethrow_exception(failure);
  }
  const auto usable = static_cast<std::size_t>(std::count_if(
      wraps.begin(), wraps.end(), [](const KeyWrapRecord& wrap) { return isRecoveryWrapType(wrap.wrapType); }));
  telemetry(usable > 0 ? "available" : "unavailable", wraps.size(), usable);

  co_await assertNoPendingRecovery();
  UmkImportOptions fromAccount{.publicationTarget = kHttpTarget};
  co_await keys_->importUmkWraps(std::move(wraps), std::move(recoveryPassword), std::move(recoverySecret),
                                 std::move(fromAccount));

  std::exception_ptr dekFailure;
  try {
    std::vector<DekWrapRecord> dekWraps = co_await remote_->fetchPersonalDekWraps();
    co_await assertNoPendingRecovery();
    co_await keys_->importDekWraps(std::move(dekWraps));
  } catch (...) {
    dekFailure = std::current_exception();
  }
  if (!dekFailure) co_return;
  if (isLocalRecoveryPending(dekFailure)) std::rethrow_exception(dekFailure);
  log_->trace("[DEK Wrap] Failed to fetch personal DEK wraps");
}

Task<void> EpochKeyProvisioningService::refreshTk(std::string workspaceId,
                                                  std::optional<crypto::SecretText> recoveryPassword,
                                                  std::optional<crypto::SecretKey> recoverySecret) {
  const std::optional<std::string> latest = co_await remote_->fetchLatestTkKid(workspaceId);
  if (nonEmpty(latest)) {
    std::map<std::string, std::string> tkKids{{workspaceId, *latest}};
    const std::optional<std::string> keepUmk;
    co_await keys_->updateLatestKids(keepUmk, std::move(tkKids));
  }

  bool keypairFailed = false;
  try {
    const std::optional<ResolvedKey> umk = co_await keys_->resolveUmk();
    std::optional<nlohmann::ordered_json> keypair;
    if (umk) keypair = co_await remote_->fetchOwnUmkKeypairForUmk(umk->keyId);
    keys_->setUmkKeypairRecord(std::move(keypair));
  } catch (const std::exception&) {
    keypairFailed = true;
  }
  if (keypairFailed) log_->trace("[TK Refresh] Failed to fetch UMK keypair record (will skip umk_keypair wraps)");

  std::vector<KeyWrapRecord> wraps = co_await remote_->fetchTkWraps(workspaceId);
  co_await keys_->importTkWraps(workspaceId, std::move(wraps), std::move(recoveryPassword), std::move(recoverySecret));

  bool dekFailed = false;
  try {
    std::vector<DekWrapRecord> dekWraps = co_await remote_->fetchWorkspaceDekWraps(workspaceId);
    co_await keys_->importDekWraps(std::move(dekWraps));
  } catch (const std::exception&) {
    dekFailed = true;
  }
  if (dekFailed) log_->trace("[DEK Wrap] Failed to fetch workspace DEK wraps for " + workspaceId);
}

void EpochKeyProvisioningService::installKeyManagerRefreshCallbacks() {
  // Weak: the key manager may outlive this service within the session.
  std::weak_ptr<EpochKeyProvisioningService> self = weak_from_this();
  keys_->setUmkRefreshCallback([self](std::optional<crypto::SecretKey> secret, std::optional<crypto::SecretText> password) {
    return refreshUmkThrough(self.lock(), std::move(secret), std::move(password));
  });
  keys_->setTkRefreshCallback([self](std::string workspaceId, std::optional<crypto::SecretKey> secret,
                                     std::optional<crypto::SecretText> password) {
    return refreshTkThrough(self.lock(), std::move(workspaceId), std::move(secret), std::move(password));
  });
}

}  // namespace qv::keys
