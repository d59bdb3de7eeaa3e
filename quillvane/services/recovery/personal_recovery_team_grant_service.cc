#include "quillvane/services/recovery/personal_recovery_team_grant_service.h"

#include <utility>

#include "quillvane/services/keys/epoch_key_manager.h"
#include "quillvane/services/keys/remote/key_wrap_remote_service.h"
#include "quillvane/services/profile/recovery_hold/local_recovery_pending_state_store.h"
#include "quillvane_crypto/errors.h"
#include "quillvane_crypto/records/wrap_publication_acknowledgement.h"

namespace qv::recovery {
namespace {

constexpr char kNotNeeded[] = "not_needed";
constexpr char kVerified[] = "verified";
constexpr char kRequiresAdmin[] = "requires_admin";
constexpr char kUnavailable[] = "unavailable";

bool isCandidateWrap(const crypto::KeyWrapRecord& wrap, const std::optional<std::string>& currentUserId,
                     const std::string& latestKeyId, const std::string& candidateUmkKeyId) {
  return currentUserId && wrap.memberUserId == currentUserId && wrap.keyId == latestKeyId &&
         wrap.wrapType == "umk_keypair" && wrap.metadata.is_object() &&
         wrap.metadata.value("umk_key_id", Json()) == candidateUmkKeyId;
}

PersonalRecoveryTeamGrantOutcome outcome(std::string workspaceId, std::string status) {
  PersonalRecoveryTeamGrantOutcome result;
  result.workspaceId = std::move(workspaceId);
  result.status = std::move(status);
  return result;
}

}  // namespace

Json PersonalRecoveryTeamGrantOutcome::toJson() const {
  Json json = Json::object();
  json["workspace_id"] = workspaceId;
  json["status"] = status;
  return json;
}

PersonalRecoveryTeamGrantService::PersonalRecoveryTeamGrantService(
    std::shared_ptr<keys::EpochKeyManager> keyManager, std::shared_ptr<KeyWrapRemoteService> remote,
    std::shared_ptr<recovery_hold::LocalRecoveryPendingStateStore> holdStore)
    : keys_(std::move(keyManager)), remote_(std::move(remote)), hold_(std::move(holdStore)) {}

Task<std::string> PersonalRecoveryTeamGrantService::outcomeFor(std::string workspaceId,
                                                               std::optional<std::string> currentUserId,
                                                               std::string candidateUmkKeyId, Json keypair) {
  const std::optional<std::string> latest = co_await remote_->fetchLatestTkKid(workspaceId);
  if (!latest || latest->empty()) co_return kUnavailable;
  const std::optional<keys::ResolvedKey> tk = co_await keys_->resolveTk(workspaceId, *latest);
  if (!tk) co_return kUnavailable;
  const std::vector<crypto::KeyWrapRecord> wraps = co_await remote_->fetchTkWraps(workspaceId);
  for (const crypto::KeyWrapRecord& wrap : wraps) {
    if (!isCandidateWrap(wrap, currentUserId, *latest, candidateUmkKeyId)) continue;
    const bool opens = co_await keys_->verifyUmkKeypairTkWrap(tk->key, keypair, wrap);
    co_return opens ? kNotNeeded : kUnavailable;
  }
  const std::optional<crypto::KeyWrapRecord> made =
      co_await keys_->createUmkKeypairWrapForTk(tk->key, *latest, keypair, workspaceId);
  if (!made) co_return kUnavailable;
  const crypto::TeamRecoveryGrantReceipt receipt = co_await remote_->grantCandidateUmkKeypairWrap(*made);
  switch (receipt.result) {
    case crypto::TeamRecoveryGrantResult::verified: {
      if (!receipt.wrap) co_return kUnavailable;
      const bool opens = co_await keys_->verifyUmkKeypairTkWrap(tk->key, keypair, *receipt.wrap);
      co_return opens ? kVerified : kUnavailable;
    }
    case crypto::TeamRecoveryGrantResult::requiresAdmin:
      co_return kRequiresAdmin;
    case crypto::TeamRecoveryGrantResult::unavailable:
      break;
  }
  co_return kUnavailable;
}

Task<std::vector<PersonalRecoveryTeamGrantOutcome>> PersonalRecoveryTeamGrantService::followUp(
    PersonalRecoveryForwardStatus status) {
  std::vector<PersonalRecoveryTeamGrantOutcome> outcomes;
  if (status.teamAffectedWorkspaceIds().empty()) co_return outcomes;
  const recovery_hold::LocalRecoveryPendingKeyBundle bundle =
      co_await hold_->readPendingBundleForRecovery(lowerAsciiText(status.operationId()));
  if (bundle.candidateUmkKeyId != status.candidateUmkKeyId() || !bundle.candidateUmkKeypair ||
      bundle.candidateUmkKeypair->value("umk_key_id", Json()) != status.candidateUmkKeyId()) {
    throw crypto::StateError("Candidate Team grant keypair is unavailable.");
  }
  const std::optional<std::string> currentUserId = co_await keys_->getCurrentUserId();
  for (const std::string& workspaceId : status.teamAffectedWorkspaceIds()) {
    std::string result = kUnavailable;
    try {
      result = co_await outcomeFor(workspaceId, currentUserId, status.candidateUmkKeyId(), *bundle.candidateUmkKeypair);
    } catch (const std::exception&) {
      result = kUnavailable;
    }
    outcomes.push_back(outcome(workspaceId, std::move(result)));
  }
  co_return outcomes;
}

}  // namespace qv::recovery
