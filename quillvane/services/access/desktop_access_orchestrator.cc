#include "quillvane/services/access/desktop_access_orchestrator.h"

#include <algorithm>
#include <utility>

#include "base/async/detach.h"
#include "base/text/type_name.h"
#include "quillvane/services/access/personal_data_access_state_client.h"
#include "quillvane/services/api/quillvane_api_service.h"
#include "quillvane/services/keys/provisioning/epoch_key_provisioning_service.h"
#include "quillvane/services/keys/remote/key_wrap_remote_service.h"
#include "quillvane/services/profile/preference_store.h"
#include "quillvane/services/profile/recovery_hold/local_recovery_pending_state_store.h"
#include "quillvane/utils/app_logger.h"
#include "quillvane_crypto/errors.h"

namespace qv::access {

namespace {

using Outcome = DesktopAccessWorkspaceOutcome;
using EnrollmentStatus = authority::PersonalSourceAuthorityEnrollmentStatus;
using OJson = nlohmann::ordered_json;

constexpr const char* kTag = "[Desktop Access] ";

bool isAdminRole(const std::string& role) { return role == "owner" || role == "admin"; }

bool isAccessMethodWrapType(const std::string& type) { return type == "recovery" || type == "recovery_password"; }

}  // namespace

std::string desktopAccessErrorText(const std::exception_ptr& error) {
  if (!error) return "unknown";
  try {
    std::rethrow_exception(error);
  } catch (const nlohmann::json::exception& e) {
    return shortTypeName(typeid(e));
  } catch (const std::exception& e) {
    return shortTypeName(typeid(e)) + ": " + e.what();
  } catch (...) {
    return "unknown";
  }
}

std::string desktopAccessWorkspaceOutcomeName(DesktopAccessWorkspaceOutcome outcome) {
  switch (outcome) {
    case Outcome::alreadyAvailable: return "alreadyAvailable";
    case Outcome::importedExisting: return "importedExisting";
    case Outcome::bootstrappedAdmin: return "bootstrappedAdmin";
    case Outcome::memberPending: return "memberPending";
    case Outcome::failed: return "failed";
  }
  return "failed";
}

struct DesktopAccessOrchestrator::Pass {
  Completer<DesktopAccessSyncResult> done;
};

DesktopAccessOrchestrator::DesktopAccessOrchestrator(DesktopAccessCollaborators with) : with_(std::move(with)) {}

// --- Single flight

Task<DesktopAccessSyncResult> DesktopAccessOrchestrator::synchronizeTeamAccess(
    std::optional<crypto::SecretText> recoveryPassword, std::optional<crypto::SecretKey> recoverySecret) {
  const bool credentialed = recoveryPassword.has_value() || recoverySecret.has_value();
  if (!running_) return startPass({std::move(recoveryPassword), std::move(recoverySecret)});
  if (!credentialed) return running_->done.future();
  if (recoverySecret && !remembered_.recoverySecret) remembered_.recoverySecret = std::move(recoverySecret);
  if (recoveryPassword && !remembered_.recoveryPassword) remembered_.recoveryPassword = std::move(recoveryPassword);
  if (!followUp_) {
    followUp_ = std::make_shared<Pass>();
    detach(followAfter(shared_from_this(), running_, followUp_));
  }
  return followUp_->done.future();
}

Task<DesktopAccessSyncResult> DesktopAccessOrchestrator::startPass(Credentials credentials) {
  auto pass = std::make_shared<Pass>();
  running_ = pass;
  Task<DesktopAccessSyncResult> outcome = pass->done.future();
  detach(fly(shared_from_this(), pass, std::move(credentials)));
  return outcome;
}

Task<void> DesktopAccessOrchestrator::fly(std::shared_ptr<DesktopAccessOrchestrator> self, std::shared_ptr<Pass> pass,
                                          Credentials credentials) {
  std::exception_ptr failure;
  std::optional<DesktopAccessSyncResult> result;
  try {
    result = co_await self->runPass(std::move(credentials));
  } catch (...) {
    failure = std::current_exception();
  }
  if (self->running_ == pass) self->running_.reset();
  if (failure) {
    pass->done.fail(failure);
  } else {
    pass->done.complete(std::move(*result));
  }
}

Task<void> DesktopAccessOrchestrator::followAfter(std::shared_ptr<DesktopAccessOrchestrator> self,
                                                  std::shared_ptr<Pass> running, std::shared_ptr<Pass> followUp) {
  std::exception_ptr failure;
  try {
    co_await running->done.future();
  } catch (...) {
    failure = std::current_exception();
  }
  if (self->followUp_ == followUp) self->followUp_.reset();
  if (failure) {
    // The secrets were kept for a pass that will not run.
    self->forgetCredentials();
    followUp->done.fail(failure);
    co_return;
  }
  Credentials taken = std::move(self->remembered_);
  self->forgetCredentials();
  std::optional<DesktopAccessSyncResult> result;
  try {
    Task<DesktopAccessSyncResult> pass = self->startPass(std::move(taken));
    result = co_await std::move(pass);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    followUp->done.fail(failure);
  } else {
    followUp->done.complete(std::move(*result));
  }
}

void DesktopAccessOrchestrator::forgetCredentials() {
  remembered_.recoveryPassword.reset();
  remembered_.recoverySecret.reset();
}

// --- One pass

Task<DesktopAccessSyncResult> DesktopAccessOrchestrator::runPass(Credentials credentials) {
  co_await with_.keyManager->warmup();
  std::optional<keys::ResolvedKey> umk = co_await with_.keyManager->resolveUmk();
  if (!umk) co_return DesktopAccessSyncResult{};
  bool enrolled = false;
  if (with_.enrollment) {
    const authority::PersonalSourceAuthorityEnrollmentResult enrollment = co_await with_.enrollment->runAutomatic();
    enrolled = enrollment.status == EnrollmentStatus::enrolled;
    if (enrolled && with_.lineage) co_await with_.lineage->runAutomatic();
  }
  WorkspaceFetch fetch = co_await fetchActiveWorkspaces();
  if (fetch.fetched && with_.preferences) {
    co_await with_.preferences->setBool(kDesktopAccessLastHadWorkspacePreference, !fetch.workspaces.empty());
  }
  if (fetch.workspaces.empty()) co_return DesktopAccessSyncResult{};
  bool mayPublish = false;
  if (enrolled) {
    const bool incomplete = co_await with_.keyManager->isPersonalAccessSetupIncomplete();
    mayPublish = !incomplete;
  }
  const std::optional<OJson> record = co_await ensureKeypairRecord(mayPublish, *umk);
  DesktopAccessSyncResult result;
  for (const WorkspaceMetadata& workspace : fetch.workspaces) {
    const Outcome outcome = co_await synchronizeWorkspace(workspace, record, credentials);
    result.workspaceResults.push_back({workspace.id(), outcome});
  }
  co_return result;
}

Task<DesktopAccessOrchestrator::WorkspaceFetch> DesktopAccessOrchestrator::fetchActiveWorkspaces() {
  const bool signedIn = co_await with_.api->isLoggedIn();
  if (!signedIn) {
    trace("Skipping workspace membership fetch while logged out");
    co_return WorkspaceFetch{};
  }
  std::exception_ptr failure;
  try {
    const QuillvaneApiService::Json user = co_await with_.api->getCurrentUser();
    WorkspaceFetch fetch{true, {}};
    const auto memberships = user.is_object() ? user.find("workspaces") : user.end();
    if (memberships == user.end() || memberships->is_null()) co_return fetch;
    if (!memberships->is_array()) throw crypto::FormatError("The user's workspaces are not a list.");
    for (const auto& membership : *memberships) {
      if (!membership.is_object()) continue;
      WorkspaceMetadata workspace = WorkspaceMetadata::fromJson(membership);
      if (workspace.isActive()) fetch.workspaces.push_back(std::move(workspace));
    }
    co_return fetch;
  } catch (...) {
    failure = std::current_exception();
  }
  trace("Failed to fetch workspace memberships: " + desktopAccessErrorText(failure));
  co_return WorkspaceFetch{};
}

Task<std::optional<OJson>> DesktopAccessOrchestrator::ensureKeypairRecord(bool mayPublish,
                                                                          const keys::ResolvedKey& umk) {
  std::exception_ptr lookupFailure;
  try {
    std::optional<OJson> existing = co_await with_.remote->fetchOwnUmkKeypairForUmk(umk.keyId);
    if (existing) {
      with_.keyManager->setUmkKeypairRecord(existing);
      co_return existing;
    }
  } catch (...) {
    lookupFailure = std::current_exception();
  }
  if (lookupFailure) trace("Failed to fetch UMK keypair record: " + desktopAccessErrorText(lookupFailure));
  if (with_.hold) co_await with_.hold->assertNoPendingRecovery();
  if (!mayPublish) {
    with_.log->info(std::string(kTag) + "Waiting for confirmed Personal setup before publishing a new UMK keypair.");
    co_return std::nullopt;
  }
  std::optional<OJson> created = co_await with_.keyManager->generateAndWrapUmkKeypair(umk.key, umk.keyId);
  if (!created) co_return std::nullopt;
  if (with_.hold) co_await with_.hold->assertNoPendingRecovery();
  with_.keyManager->setUmkKeypairRecord(created);
  const bool uploaded = co_await with_.remote->uploadUmkKeypair(*created);
  if (!uploaded) trace("UMK keypair upload failed for keyId=" + umk.keyId);
  co_return created;
}

Task<std::optional<std::string>> DesktopAccessOrchestrator::latestTeamKeyId(const std::string& workspaceId,
                                                                            const char* failureLine, bool& failed) {
  std::exception_ptr failure;
  try {
    std::optional<std::string> latest = co_await with_.remote->fetchLatestTkKid(workspaceId);
    co_return latest;
  } catch (...) {
    failure = std::current_exception();
  }
  trace(std::string(failureLine) + workspaceId + ": " + desktopAccessErrorText(failure));
  failed = true;
  co_return std::nullopt;
}

Task<DesktopAccessWorkspaceOutcome> DesktopAccessOrchestrator::synchronizeWorkspace(
    const WorkspaceMetadata& workspace, const std::optional<OJson>& record, const Credentials& credentials) {
  const std::string id = workspace.id();
  bool firstFailed = false;
  const std::optional<std::string> latest =
      co_await latestTeamKeyId(id, "Could not verify latest Team Access for ", firstFailed);
  if (latest) {
    const std::optional<keys::ResolvedKey> held = co_await with_.keyManager->resolveTk(id, *latest);
    if (held) co_return Outcome::alreadyAvailable;
  }
  std::exception_ptr refreshFailure;
  try {
    co_await with_.provisioning->refreshTk(id, credentials.recoveryPassword, credentials.recoverySecret);
  } catch (...) {
    refreshFailure = std::current_exception();
  }
  if (refreshFailure) trace("Failed to refresh Team Access for " + id + ": " + desktopAccessErrorText(refreshFailure));
  bool checkFailed = false;
  std::optional<std::string> refreshed =
      co_await latestTeamKeyId(id, "Could not verify refreshed Team Access for ", checkFailed);
  if (checkFailed) refreshed = latest;
  if (refreshed) {
    const std::optional<keys::ResolvedKey> imported = co_await with_.keyManager->resolveTk(id, *refreshed);
    if (imported) co_return Outcome::importedExisting;
  }
  const bool teamKeyHere = with_.keyManager->hasTeamKey(id);
  if (checkFailed || refreshed || teamKeyHere) co_return Outcome::memberPending;
  if (!isAdminRole(workspace.role())) co_return Outcome::memberPending;
  if (!record) co_return Outcome::failed;
  Outcome bootstrapped = co_await bootstrapWorkspace(id, *record);
  co_return bootstrapped;
}

Task<DesktopAccessWorkspaceOutcome> DesktopAccessOrchestrator::bootstrapWorkspace(const std::string& workspaceId,
                                                                                 const OJson& record) {
  std::exception_ptr failure;
  try {
    const keys::ResolvedKey tk = co_await with_.keyManager->ensureTk(workspaceId);
    const std::optional<crypto::KeyWrapRecord> wrap =
        co_await with_.keyManager->createUmkKeypairWrapForTk(tk.key, tk.keyId, record, workspaceId);
    if (wrap) {
      const crypto::WrapPublicationAcknowledgement acknowledgement = co_await with_.provisioning->publishWrap(*wrap);
      if (!acknowledgement.confirms(*wrap)) throw crypto::StateError("Team wrap acknowledgement did not match request");
    }
    co_return Outcome::bootstrappedAdmin;
  } catch (...) {
    failure = std::current_exception();
  }
  trace("Failed to bootstrap Team Access for " + workspaceId + ": " + desktopAccessErrorText(failure));
  co_return Outcome::failed;
}

// --- Inspection

Task<DesktopAccessSnapshot> DesktopAccessOrchestrator::inspectAccessState() {
  co_await with_.keyManager->warmup();
  const std::optional<keys::ResolvedKey> umk = co_await with_.keyManager->resolveUmk();
  const std::optional<std::string> localUmkKeyId = umk ? std::optional<std::string>(umk->keyId) : std::nullopt;
  const std::vector<std::string> cached = co_await with_.keyManager->listAvailableTeamWorkspaces();
  DesktopAccessSnapshot snapshot;
  snapshot.cachedTeamWorkspaceCount = cached.size();
  snapshot.personalStatus = co_await personalStatus(localUmkKeyId);
  if (snapshot.personalStatus != DesktopPersonalAccessStatus::notSetUp) {
    if (with_.enrollment) snapshot.sourceAuthorityStatus = co_await with_.enrollment->inspectStatus();
    if (with_.lineage) snapshot.lineageStatus = co_await with_.lineage->inspectStatus();
  }
  WorkspaceFetch fetch = co_await fetchActiveWorkspaces();
  if (!fetch.fetched) {
    snapshot.status = DesktopAccessStatus::workspaceStatusUnavailable;
    co_return snapshot;
  }
  snapshot.workspaceStatusAvailable = true;
  if (fetch.workspaces.empty()) {
    snapshot.status = DesktopAccessStatus::personalOnly;
    co_return snapshot;
  }
  bool allReady = true;
  for (const WorkspaceMetadata& workspace : fetch.workspaces) {
    const DesktopTeamAccessStatus team = co_await teamStatus(workspace.id());
    allReady = allReady && team == DesktopTeamAccessStatus::ready;
    snapshot.workspaces.push_back({workspace.id(), workspace.name(), workspace.role(), team});
  }
  snapshot.status = allReady ? DesktopAccessStatus::teamAccessReady : DesktopAccessStatus::teamAccessPending;
  co_return snapshot;
}

Task<DesktopPersonalAccessStatus> DesktopAccessOrchestrator::personalStatus(std::optional<std::string> localUmkKeyId) {
  std::exception_ptr failure;
  try {
    const bool signedIn = co_await with_.api->isLoggedIn();
    if (!signedIn) co_return DesktopPersonalAccessStatus::unavailable;
    const std::optional<std::string> latest = co_await with_.remote->fetchLatestUmkKid();
    if (!latest) {
      const std::optional<std::string> userId = co_await with_.keyManager->getCurrentUserId();
      if (!userId || userId->empty()) co_return DesktopPersonalAccessStatus::unavailable;
      const PersonalDataAccessState state = co_await PersonalDataAccessStateClient(with_.api, *userId).inspect();
      co_return state == PersonalDataAccessState::notSetUp ? DesktopPersonalAccessStatus::notSetUp
                                                           : DesktopPersonalAccessStatus::unavailable;
    }
    const std::vector<crypto::KeyWrapRecord> wraps = co_await with_.remote->fetchUmkWraps();
    const std::optional<OJson> record = co_await with_.remote->fetchOwnUmkKeypairForUmk(*latest);
    DesktopPersonalAccessEvidence evidence;
    evidence.inspected = true;
    evidence.latestUmkKeyId = latest;
    evidence.localUmkKeyId = localUmkKeyId;
    evidence.olderLocalUmk = localUmkKeyId && *localUmkKeyId != *latest;
    evidence.accessMethodPresent = std::any_of(wraps.begin(), wraps.end(), [&](const crypto::KeyWrapRecord& wrap) {
      return wrap.keyId == *latest && (isAccessMethodWrapType(wrap.wrapType) || wrap.wrapType == "passkey");
    });
    evidence.keypairRecordCurrent = evidence.accessMethodPresent && record && record->is_object() &&
                                    record->value("umk_key_id", OJson()) == *latest;
    co_return DesktopAccessStatusResolver::resolvePersonal(evidence);
  } catch (...) {
    failure = std::current_exception();
  }
  trace("Personal status unavailable: " + desktopAccessErrorText(failure));
  DesktopPersonalAccessEvidence uninspected;
  uninspected.localUmkKeyId = localUmkKeyId;
  co_return DesktopAccessStatusResolver::resolvePersonal(uninspected);
}

Task<DesktopTeamAccessStatus> DesktopAccessOrchestrator::teamStatus(const std::string& workspaceId) {
  std::exception_ptr failure;
  try {
    const std::optional<std::string> latestUmk = co_await with_.remote->fetchLatestUmkKid();
    const std::optional<std::string> userId = co_await with_.keyManager->getCurrentUserId();
    if (!userId || userId->empty()) co_return DesktopTeamAccessStatus::unavailable;
    DesktopTeamAccessEvidence evidence;
    evidence.latestTeamKeyId = co_await with_.remote->fetchLatestTkKid(workspaceId);
    if (!evidence.latestTeamKeyId) co_return DesktopAccessStatusResolver::resolveTeam(evidence);
    const std::string& latest = *evidence.latestTeamKeyId;
    const std::vector<crypto::KeyWrapRecord> wraps = co_await with_.remote->fetchTkWraps(workspaceId);
    evidence.memberWrapPresent =
        latestUmk && std::any_of(wraps.begin(), wraps.end(), [&](const crypto::KeyWrapRecord& wrap) {
          if (wrap.keyId != latest || wrap.memberUserId != *userId) return false;
          if (isAccessMethodWrapType(wrap.wrapType)) return true;
          return wrap.wrapType == "umk_keypair" && wrap.metadata.is_object() &&
                 wrap.metadata.value("umk_key_id", OJson()) == *latestUmk;
        });
    if (evidence.memberWrapPresent) {
      const std::optional<crypto::ActiveDekPointer> pointer =
          co_await with_.remote->fetchActiveWorkspaceDekPointer(workspaceId);
      evidence.activeWorkspaceDekPresent = pointer.has_value();
      const std::optional<keys::ResolvedKey> local = co_await with_.keyManager->resolveTk(workspaceId, latest);
      if (local) evidence.localTeamKeyId = local->keyId;
      evidence.olderLocalTeamKey = with_.keyManager->hasTeamKey(workspaceId) && evidence.localTeamKeyId != latest;
    }
    co_return DesktopAccessStatusResolver::resolveTeam(evidence);
  } catch (...) {
    failure = std::current_exception();
  }
  trace("Team status unavailable for " + workspaceId + ": " + desktopAccessErrorText(failure));
  co_return DesktopTeamAccessStatus::unavailable;
}

void DesktopAccessOrchestrator::trace(const std::string& line) const {
  if (with_.log) with_.log->trace(std::string(kTag) + line);
}

}  // namespace qv::access
