#include "quillvane/services/authority/personal_umk_authority_lineage_coordinator.h"

#include <utility>

#include "base/http/http_message.h"
#include "base/ids/uuid.h"
#include "quillvane/services/access/contract_documents.h"
#include "quillvane/services/access/personal_access_backend_paths.h"
#include "quillvane/services/api/quillvane_api_service.h"
#include "quillvane/services/keys/remote/key_wrap_remote_service.h"
#include "quillvane/services/profile/local_recovery_pending_exception.h"
#include "quillvane/services/profile/recovery_hold/local_recovery_pending_state_store.h"
#include "quillvane/utils/app_logger.h"
#include "quillvane_crypto/errors.h"

namespace qv::authority {

namespace {

using Phase = journals::PossessionProofPhase;
using Status = PersonalUmkAuthorityLineageStatus;

constexpr const char* kMalformedResponse = "Malformed UMK lineage response.";
constexpr const char* kMalformedJournal = "Malformed UMK lineage journal.";

PersonalUmkAuthorityLineageResult resultOf(Status status, bool attempted) { return {status, attempted}; }

std::optional<std::string> textRequestId(const Json& prepareRequest) {
  if (!prepareRequest.is_object()) return std::nullopt;
  const auto found = prepareRequest.find("request_id");
  if (found == prepareRequest.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

bool hasContract(const Json& document, const char* contract) {
  if (!document.is_object()) return false;
  const auto found = document.find("contract");
  return found != document.end() && found->is_string() && *found == contract;
}

}  // namespace

PersonalUmkAuthorityLineageCoordinator::PersonalUmkAuthorityLineageCoordinator(
    std::shared_ptr<QuillvaneApiService> api, std::shared_ptr<recovery_hold::LocalRecoveryPendingStateStore> hold,
    std::shared_ptr<JournalStore> journals, Functions functions, std::shared_ptr<AppLogger> log)
    : api_(std::move(api)),
      hold_(std::move(hold)),
      journals_(std::move(journals)),
      functions_(std::move(functions)),
      log_(std::move(log)) {}

Task<PersonalUmkAuthorityLineageResult> PersonalUmkAuthorityLineageCoordinator::runAutomatic() {
  auto self = shared_from_this();
  return running_.run(0, [self]() { return self->automaticRun(); });
}

// --- The automatic run

Task<PersonalUmkAuthorityLineageResult> PersonalUmkAuthorityLineageCoordinator::automaticRun() {
  const bool signedIn = co_await api_->isLoggedIn();
  if (!signedIn) co_return resultOf(Status::unavailable, false);
  std::exception_ptr failure;
  try {
    Result result = co_await automaticSteps();
    co_return result;
  } catch (...) {
    failure = std::current_exception();
  }
  co_return mappedFailure(failure);
}

Task<PersonalUmkAuthorityLineageResult> PersonalUmkAuthorityLineageCoordinator::automaticSteps() {
  co_await assertNoPendingRecovery();
  std::optional<Journal> journal = co_await journals_->read();
  if (journal) {
    Result resumed = co_await resume(std::move(*journal));
    co_return resumed;
  }
  const Json document = co_await get(std::nullopt);
  const Status status = parseLineageStatus(document);
  if (status == Status::enrolled) {
    co_await verifyStatus(document, std::nullopt, true);
    co_return resultOf(Status::enrolled, false);
  }
  if (status != Status::checkpointRequired) co_return resultOf(status, false);
  Journal fresh = Journal::prepare(journals_->profileId(), generateUuidV4());
  co_await journals_->write(fresh);
  Result resumed = co_await resume(std::move(fresh));
  co_return resumed;
}

PersonalUmkAuthorityLineageResult PersonalUmkAuthorityLineageCoordinator::mappedFailure(
    std::exception_ptr error) const {
  try {
    std::rethrow_exception(error);
  } catch (const LocalRecoveryPendingException&) {
    return resultOf(Status::recoveryInProgress, false);
  } catch (const PersonalSourceAuthorityUnlockRequired&) {
    return resultOf(Status::unlockRequired, true);
  } catch (const crypto::FormatError&) {
    log_->warning("[Personal UMK lineage] Protocol evidence was malformed");
    return resultOf(Status::lineageConflict, true);
  } catch (const nlohmann::json::parse_error&) {
    log_->warning("[Personal UMK lineage] Protocol evidence was malformed");
    return resultOf(Status::lineageConflict, true);
  } catch (...) {
    log_->trace("[Personal UMK lineage] Checkpoint remains pending");
    return resultOf(Status::unavailable, true);
  }
}

// --- Resume

Task<PersonalUmkAuthorityLineageResult> PersonalUmkAuthorityLineageCoordinator::resume(Journal journal) {
  if (journal.phase() == Phase::prepareRequested) {
    std::optional<Result> ended = co_await resumePrepare(journal);
    if (ended) co_return *ended;
  }
  if (journal.phase() == Phase::commitRequested) {
    std::optional<Result> ended = co_await resumeCommit(journal);
    if (ended) co_return *ended;
  }
  Result readback = co_await readBack(journal);
  co_return readback;
}

Task<std::optional<PersonalUmkAuthorityLineageResult>> PersonalUmkAuthorityLineageCoordinator::resumePrepare(
    Journal& journal) {
  co_await assertNoPendingRecovery();
  const Json answer = co_await post(access::paths::kUmkAuthorityLineageChallenges, journal.prepareRequest());
  if (hasContract(answer, kLineageStatusContract)) {
    const Status status = parseLineageStatus(answer);
    if (status == Status::enrolled) {
      // Another device's checkpoint may have ended the chain's wait.
      co_await verifyStatus(answer, std::nullopt, false);
      co_await journals_->clear();
    } else if (status == Status::checkpointExpired) {
      co_await journals_->clear();
    }
    co_return resultOf(status, true);
  }
  if (!hasContract(answer, kCheckpointChallengeContract)) throw crypto::FormatError("Malformed UMK lineage challenge.");
  const std::optional<std::string> requestId = textRequestId(journal.prepareRequest());
  const auto answeredId = answer.find("request_id");
  if (!requestId || answeredId == answer.end() || *answeredId != *requestId) {
    throw crypto::FormatError("UMK lineage checkpoint request changed.");
  }
  Json commit = co_await functions_.buildCheckpointPossessionProof(answer, *requestId);
  co_await assertNoPendingRecovery();
  journal = journal.withCommit(answer, std::move(commit));
  co_await journals_->write(journal);
  co_return std::nullopt;
}

Task<std::optional<PersonalUmkAuthorityLineageResult>> PersonalUmkAuthorityLineageCoordinator::resumeCommit(
    Journal& journal) {
  validatePersistedCheckpointCommit(journal.prepareRequest(), journal.challenge(), journal.commitRequest(),
                                    functions_.canonicalAuthorityDigest);
  co_await assertNoPendingRecovery();
  const Json answer = co_await post(access::paths::kUmkAuthorityLineageCommits, journal.commitRequest());
  const Status status = parseLineageStatus(answer);
  if (status != Status::enrolled) {
    if (status == Status::checkpointExpired) co_await journals_->clear();
    co_return resultOf(status, true);
  }
  co_await verifyStatus(answer, journal, false);
  journal = journal.withResponse(answer);
  co_await journals_->write(journal);
  co_return std::nullopt;
}

Task<PersonalUmkAuthorityLineageResult> PersonalUmkAuthorityLineageCoordinator::readBack(const Journal& journal) {
  const std::optional<std::string> requestId = textRequestId(journal.prepareRequest());
  if (!requestId) throw crypto::FormatError(kMalformedJournal);
  const Json answer = co_await get(*requestId);
  co_await verifyStatus(answer, journal, false);
  if (!exactMap(answer, journal.commitResponse())) throw crypto::FormatError("UMK lineage read-back changed.");
  co_await journals_->clear();
  co_return resultOf(Status::enrolled, true);
}

// --- Checks

Task<void> PersonalUmkAuthorityLineageCoordinator::verifyStatus(Json document, std::optional<Journal> journal,
                                                                bool requireTerminalHead) {
  checkEnrolledLineageStatus(document, requireTerminalHead, functions_.canonicalAuthorityDigest);
  const Json& receipt = document["head_receipt"];
  co_await functions_.verifyAuthorityKeypairEvidence(lineageKeypairEvidence(receipt));
  if (journal) checkLineageReceiptBinding(receipt, journal->prepareRequest(), journal->challenge());
}

Task<void> PersonalUmkAuthorityLineageCoordinator::assertNoPendingRecovery() {
  if (hold_) co_await hold_->assertNoPendingRecovery();
}

// --- Reads

Task<std::optional<PersonalUmkAuthorityLineageStatus>> PersonalUmkAuthorityLineageCoordinator::inspectStatus() {
  const bool signedIn = co_await api_->isLoggedIn();
  if (!signedIn) co_return std::nullopt;
  try {
    const Json document = co_await get(std::nullopt);
    const Status status = parseLineageStatus(document);
    if (status == Status::enrolled) co_await verifyStatus(document, std::nullopt, true);
    co_return status;
  } catch (...) {
    co_return Status::unavailable;
  }
}

// --- HTTP

Json PersonalUmkAuthorityLineageCoordinator::decode(const HttpResponse& response) const {
  return access::decodeObject(response.body, kMalformedResponse);
}

Task<Json> PersonalUmkAuthorityLineageCoordinator::get(std::optional<std::string> requestId) {
  std::string path = access::paths::kUmkAuthorityLineage;
  if (requestId) path += "?" + KeyWrapRemoteService::query({{"request_id", *requestId}});
  const HttpResponse response = co_await api_->authenticatedPortalGet(path);
  if (response.status < 200 || response.status > 299) throw crypto::StateError("UMK lineage status unavailable.");
  co_return decode(response);
}

Task<Json> PersonalUmkAuthorityLineageCoordinator::post(std::string path, Json document) {
  const HttpResponse response = co_await api_->authenticatedPortalPost(std::move(path), std::move(document));
  const bool answered = (response.status >= 200 && response.status <= 299) || response.status == 409;
  if (!answered) throw crypto::StateError("UMK lineage request unavailable.");
  co_return decode(response);
}

}  // namespace qv::authority
