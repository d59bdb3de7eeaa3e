#include "quillvane/services/authority/personal_source_authority_enrollment_coordinator.h"

#include <cxxabi.h>

#include <cctype>
#include <cstdlib>
#include <typeinfo>
#include <utility>

#include "base/async/detach.h"
#include "base/http/http_message.h"
#include "base/ids/uuid.h"
#include "quillvane/services/access/contract_documents.h"
#include "quillvane/services/access/personal_access_backend_paths.h"
#include "quillvane/services/api/quillvane_api_service.h"
#include "quillvane/services/keys/epoch_key_manager.h"
#include "quillvane/services/keys/remote/key_wrap_remote_service.h"
#include "quillvane/services/profile/local_recovery_pending_exception.h"
#include "quillvane/services/profile/recovery_hold/local_recovery_pending_state_store.h"
#include "quillvane/utils/app_logger.h"
#include "quillvane_crypto/errors.h"

namespace qv::authority {

namespace {

using Phase = journals::PossessionProofPhase;
using Status = PersonalSourceAuthorityEnrollmentStatus;

constexpr const char* kLogTag = "[Personal authority enrollment] ";
constexpr const char* kMalformedJournal = "Malformed authority enrollment journal.";

PersonalSourceAuthorityEnrollmentResult resultOf(Status status, bool attempted,
                                                 std::optional<std::string> message = std::nullopt) {
  return {status, attempted, std::move(message)};
}

// A stable name of the failure's kind, without its namespace.
std::string kindOf(const std::exception& error) {
  int demangled = 0;
  char* name = abi::__cxa_demangle(typeid(error).name(), nullptr, nullptr, &demangled);
  std::string text = demangled == 0 && name ? name : typeid(error).name();
  std::free(name);
  const auto colons = text.rfind("::");
  return colons == std::string::npos ? text : text.substr(colons + 2);
}

std::string pathWithoutQuery(const std::string& path) { return path.substr(0, path.find('?')); }

std::optional<std::string> textRequestId(const Json& prepareRequest) {
  if (!prepareRequest.is_object()) return std::nullopt;
  const auto found = prepareRequest.find("request_id");
  if (found == prepareRequest.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

// The staged set-up's request id: any RFC 9562 form, letters of either case.
bool isStagedSetupRequestId(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return isAuthorityUuidText(text);
}

}  // namespace

struct PersonalSourceAuthorityEnrollmentCoordinator::Flight {
  PersonalSourceAuthorityEnrollmentRun kind;
  std::optional<std::string> binding;
  Completer<Result> done;
};

PersonalSourceAuthorityEnrollmentCoordinator::PersonalSourceAuthorityEnrollmentCoordinator(
    std::shared_ptr<QuillvaneApiService> api, std::shared_ptr<KeyWrapRemoteService> remote,
    std::shared_ptr<keys::EpochKeyManager> keyManager,
    std::shared_ptr<recovery_hold::LocalRecoveryPendingStateStore> hold, std::shared_ptr<JournalStore> journals,
    std::shared_ptr<AppLogger> log, const Clock& clock)
    : api_(std::move(api)),
      remote_(std::move(remote)),
      keys_(std::move(keyManager)),
      hold_(std::move(hold)),
      journals_(std::move(journals)),
      log_(std::move(log)),
      clock_(clock) {}

// --- The exclusive run

Task<PersonalSourceAuthorityEnrollmentResult> PersonalSourceAuthorityEnrollmentCoordinator::exclusive(
    PersonalSourceAuthorityEnrollmentRun kind, std::optional<std::string> binding, Action action) {
  while (running_) {
    std::shared_ptr<Flight> flight = running_;
    if (flight->kind == kind && flight->binding == binding) {
      Result joined = co_await flight->done.future();
      co_return joined;
    }
    try {
      co_await flight->done.future();
    } catch (...) {
      // How the other run ended is its callers' business.
    }
  }
  auto flight = std::make_shared<Flight>(Flight{kind, std::move(binding), {}});
  running_ = flight;
  Task<Result> outcome = flight->done.future();
  detach(fly(shared_from_this(), flight, std::move(action)));
  Result result = co_await std::move(outcome);
  co_return result;
}

Task<void> PersonalSourceAuthorityEnrollmentCoordinator::fly(
    std::shared_ptr<PersonalSourceAuthorityEnrollmentCoordinator> self, std::shared_ptr<Flight> flight, Action action) {
  std::exception_ptr failure;
  std::optional<Result> result;
  try {
    result = co_await action();
  } catch (...) {
    failure = std::current_exception();
  }
  // Clear the record before anyone sees the result, so a caller that reacts
  // by calling again starts a new run.
  if (self->running_ == flight) self->running_.reset();
  if (failure) {
    flight->done.fail(failure);
  } else {
    flight->done.complete(std::move(*result));
  }
}

Task<PersonalSourceAuthorityEnrollmentResult> PersonalSourceAuthorityEnrollmentCoordinator::runAutomatic() {
  auto self = shared_from_this();
  Action action = [self]() { return self->automaticRun(false); };
  return exclusive(PersonalSourceAuthorityEnrollmentRun::automatic, std::nullopt, std::move(action));
}

Task<PersonalSourceAuthorityEnrollmentResult> PersonalSourceAuthorityEnrollmentCoordinator::runVirginBootstrap() {
  auto self = shared_from_this();
  Action action = [self]() { return self->automaticRun(true); };
  return exclusive(PersonalSourceAuthorityEnrollmentRun::virginBootstrap, std::nullopt, std::move(action));
}

Task<PersonalSourceAuthorityEnrollmentResult> PersonalSourceAuthorityEnrollmentCoordinator::runStagedBootstrap(
    std::string setupRequestId) {
  auto self = shared_from_this();
  Action action = [self, setupRequestId]() { return self->stagedRun(setupRequestId); };
  return exclusive(PersonalSourceAuthorityEnrollmentRun::stagedBootstrap, setupRequestId, std::move(action));
}

Task<PersonalSourceAuthorityEnrollmentResult> PersonalSourceAuthorityEnrollmentCoordinator::runRecoveryPromotion() {
  auto self = shared_from_this();
  Action action = [self]() { return self->promotionRun(); };
  return exclusive(PersonalSourceAuthorityEnrollmentRun::recoveryPromotion, std::nullopt, std::move(action));
}

// --- Automatic and virgin runs

Task<PersonalSourceAuthorityEnrollmentResult> PersonalSourceAuthorityEnrollmentCoordinator::automaticRun(bool virgin) {
  const bool signedIn = co_await api_->isLoggedIn();
  if (!signedIn) co_return resultOf(Status::enrollmentPending, false);
  try {
    co_await hold_->assertNoPendingRecovery();
  } catch (const LocalRecoveryPendingException&) {
    co_return resultOf(Status::recoveryInProgress, false);
  }
  std::exception_ptr failure;
  try {
    Result result = co_await automaticSteps(virgin);
    co_return result;
  } catch (...) {
    failure = std::current_exception();
  }
  Result mapped = co_await mappedFailure(failure);
  co_return mapped;
}

Task<PersonalSourceAuthorityEnrollmentResult> PersonalSourceAuthorityEnrollmentCoordinator::automaticSteps(
    bool virgin) {
  std::optional<Journal> journal = co_await journals_->read();
  if (journal) {
    Result resumed = co_await resume(std::move(*journal), false);
    co_return resumed;
  }
  const Json statusDocument = co_await getStatus(std::nullopt);
  const Status status = parseStatus(statusDocument);
  if (status == Status::enrolled) {
    co_await verifyEnrolledPayload(statusDocument);
    co_return resultOf(Status::enrolled, false);
  }
  if (status != Status::enrollmentPending && status != Status::unlockRequired) co_return resultOf(status, false);
  std::optional<keys::ResolvedKey> umk = co_await keys_->resolveUmk();
  if (!umk) co_return resultOf(Status::unlockRequired, false);
  const bool keypair = co_await ensureCurrentKeypair(umk->key, umk->keyId, virgin);
  if (!keypair) co_return resultOf(status, false);
  Journal fresh = newJournal(generateUuidV4());
  co_await hold_->assertNoPendingRecovery();
  co_await journals_->write(fresh);
  Result resumed = co_await resume(std::move(fresh), false);
  co_return resumed;
}

Task<PersonalSourceAuthorityEnrollmentResult> PersonalSourceAuthorityEnrollmentCoordinator::mappedFailure(
    std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const LocalRecoveryPendingException&) {
    co_return resultOf(Status::recoveryInProgress, false);
  } catch (const PersonalSourceAuthorityUnlockRequired&) {
    co_return resultOf(Status::unlockRequired, true);
  } catch (const crypto::FormatError&) {
    log_->warning(std::string(kLogTag) + "Protocol response was malformed");
    co_return resultOf(Status::anchorConflict, true);
  } catch (const EnrollmentHttpFailure& failure) {
    log_->warning(std::string(kLogTag) + failure.what());
    co_return resultOf(Status::enrollmentPending, true, failure.what());
  } catch (const std::exception& failure) {
    const std::string message = "Enrollment failed (" + kindOf(failure) + ")";
    log_->warning(std::string(kLogTag) + message);
    co_return resultOf(Status::enrollmentPending, true, message);
  }
}

Task<bool> PersonalSourceAuthorityEnrollmentCoordinator::ensureCurrentKeypair(const crypto::SecretKey& umk,
                                                                              const std::string& umkKeyId,
                                                                              bool virgin) {
  std::optional<Json> existing = co_await remote_->fetchOwnUmkKeypairForUmk(umkKeyId);
  if (existing) co_return true;
  if (!virgin) co_return false;
  co_await hold_->assertNoPendingRecovery();
  std::optional<Json> created = co_await keys_->generateAndWrapUmkKeypair(umk, umkKeyId, true);
  if (created) {
    co_await hold_->assertNoPendingRecovery();
    co_await remote_->uploadUmkKeypair(*created, true);
    std::optional<Json> uploaded = co_await remote_->fetchOwnUmkKeypairForUmk(umkKeyId);
    if (uploaded && uploaded->is_object() && uploaded->value("umk_key_id", Json()) == umkKeyId) co_return true;
  }
  throw crypto::StateError("Current UMK keypair is unavailable.");
}

// --- Staged and promotion runs

Task<PersonalSourceAuthorityEnrollmentResult> PersonalSourceAuthorityEnrollmentCoordinator::stagedRun(
    std::string setupRequestId) {
  const bool signedIn = co_await api_->isLoggedIn();
  if (!isStagedSetupRequestId(setupRequestId) || !signedIn) {
    throw crypto::StateError("Staged Personal authority enrollment is unavailable.");
  }
  co_await hold_->assertNoPendingRecovery();
  const Json body = {{"contract", kStagedEnrollmentPrepareContract}, {"setup_request_id", setupRequestId}};
  const Json answer = co_await post(access::paths::kAccessSetupStagingEnrollmentChallenges, body);
  const Status status = parseStatus(answer, true);
  if (status == Status::enrolled) {
    co_await verifyEnrolledPayload(answer);
    co_await journals_->clear();
    co_return resultOf(Status::enrolled, true);
  }
  const bool isChallenge =
      answer.is_object() &&
      answer.value("contract", Json()) == PossessionProofProtocol::enrollment().challengeContract &&
      answer.contains("request_id") && answer["request_id"].is_string();
  if (!isChallenge) throw crypto::FormatError("Malformed staged enrollment challenge.");
  const std::string requestId = answer["request_id"].get<std::string>();
  std::optional<Journal> stored = co_await journals_->read();
  if (stored) {
    // A journal past its prepare may name a commit the server holds: it is
    // resumed to its end, never dropped unread. Only a prepare is cleared.
    if (stored->phase() != Phase::prepareRequested) {
      const bool sameRequest = textRequestId(stored->prepareRequest()) == requestId;
      Result resumed = co_await resume(std::move(*stored), false);
      if (sameRequest) co_return resumed;
      std::optional<Journal> left = co_await journals_->read();
      if (left) co_return resumed;
    } else {
      co_await journals_->clear();
    }
  }
  Json commit = co_await buildProof(answer, requestId);
  Journal fresh = newJournal(requestId).withCommit(answer, std::move(commit));
  co_await journals_->write(fresh);
  Result resumed = co_await resume(std::move(fresh), false);
  co_return resumed;
}

Task<PersonalSourceAuthorityEnrollmentResult> PersonalSourceAuthorityEnrollmentCoordinator::promotionRun() {
  const bool signedIn = co_await api_->isLoggedIn();
  if (!signedIn) throw crypto::StateError("Recovery authority enrollment requires authentication.");
  std::optional<Journal> journal = co_await journals_->read();
  if (!journal) {
    journal = newJournal(generateUuidV4());
    co_await journals_->write(*journal);
  }
  Result resumed = co_await resume(std::move(*journal), true);
  co_return resumed;
}

// --- Resume

Task<bool> PersonalSourceAuthorityEnrollmentCoordinator::holdStops(bool promotion) {
  if (promotion) co_return false;
  try {
    co_await hold_->assertNoPendingRecovery();
  } catch (const LocalRecoveryPendingException&) {
    co_return true;
  }
  co_return false;
}

std::optional<PersonalSourceAuthorityEnrollmentResult>
PersonalSourceAuthorityEnrollmentCoordinator::restartableConflict(const Json& answer) {
  if (!answer.is_object() || answer.value("contract", Json()) != kEnrollmentContract) return std::nullopt;
  const Json status = answer.value("status", Json());
  if (status == "enrollment_challenge_expired") return resultOf(Status::enrollmentPending, true);
  if (status == "enrollment_request_conflict") return resultOf(Status::anchorConflict, true);
  return std::nullopt;
}

Task<PersonalSourceAuthorityEnrollmentResult> PersonalSourceAuthorityEnrollmentCoordinator::resume(Journal journal,
                                                                                                   bool promotion) {
  if (journal.phase() == Phase::prepareRequested) {
    std::optional<Result> ended = co_await resumePrepare(journal, promotion);
    if (ended) co_return *ended;
  }
  if (journal.phase() == Phase::commitRequested) {
    std::optional<Result> ended = co_await resumeCommit(journal, promotion);
    if (ended) co_return *ended;
  }
  Result readback = co_await readBack(journal);
  co_return readback;
}

Task<std::optional<PersonalSourceAuthorityEnrollmentResult>>
PersonalSourceAuthorityEnrollmentCoordinator::resumePrepare(Journal& journal, bool promotion) {
  const bool stoppedBeforePrepare = co_await holdStops(promotion);
  if (stoppedBeforePrepare) co_return resultOf(Status::recoveryInProgress, false);
  const Json answer = co_await post(access::paths::kSourceAuthorityEnrollmentChallenges, journal.prepareRequest());
  if (std::optional<Result> restart = restartableConflict(answer)) {
    co_await journals_->clear();
    co_return restart;
  }
  const Status status = parseStatus(answer, true);
  if (status == Status::enrolled) {
    co_await verifyEnrolledPayload(answer);
    co_await journals_->clear();
    co_return resultOf(Status::enrolled, true);
  }
  if (answer.value("contract", Json()) != PossessionProofProtocol::enrollment().challengeContract) {
    co_return resultOf(status, true);
  }
  const bool stoppedBeforeProof = co_await holdStops(promotion);
  if (stoppedBeforeProof) co_return resultOf(Status::recoveryInProgress, false);
  const std::optional<std::string> requestId = textRequestId(journal.prepareRequest());
  if (!requestId) throw crypto::FormatError(kMalformedJournal);
  Json commit = co_await buildProof(answer, *requestId);
  const bool stoppedBeforeWrite = co_await holdStops(promotion);
  if (stoppedBeforeWrite) co_return resultOf(Status::recoveryInProgress, false);
  journal = journal.withCommit(answer, std::move(commit));
  co_await journals_->write(journal);
  co_return std::nullopt;
}

Task<std::optional<PersonalSourceAuthorityEnrollmentResult>> PersonalSourceAuthorityEnrollmentCoordinator::resumeCommit(
    Journal& journal, bool promotion) {
  validatePersistedCommit(journal.prepareRequest(), journal.challenge(), journal.commitRequest());
  const bool stoppedBeforeCommit = co_await holdStops(promotion);
  if (stoppedBeforeCommit) co_return resultOf(Status::recoveryInProgress, false);
  const Json answer = co_await post(access::paths::kSourceAuthorityEnrollmentCommits, journal.commitRequest());
  if (std::optional<Result> restart = restartableConflict(answer)) {
    co_await journals_->clear();
    co_return restart;
  }
  const Status status = parseStatus(answer);
  if (status != Status::enrolled) co_return resultOf(status, true);
  co_await verifyEnrolledPayload(answer, journal.challenge());
  const bool stoppedBeforeWrite = co_await holdStops(promotion);
  if (stoppedBeforeWrite) co_return resultOf(Status::recoveryInProgress, false);
  journal = journal.withResponse(answer);
  co_await journals_->write(journal);
  co_return std::nullopt;
}

Task<PersonalSourceAuthorityEnrollmentResult> PersonalSourceAuthorityEnrollmentCoordinator::readBack(
    const Journal& journal) {
  const std::optional<std::string> requestId = textRequestId(journal.prepareRequest());
  if (!requestId) throw crypto::FormatError(kMalformedJournal);
  const Json answer = co_await getStatus(*requestId);
  co_await verifyEnrolledPayload(answer, journal.challenge());
  if (answer != journal.commitResponse()) throw crypto::FormatError("Authority enrollment read-back changed.");
  co_await journals_->clear();
  co_return resultOf(Status::enrolled, true);
}

// --- The proof

Task<Json> PersonalSourceAuthorityEnrollmentCoordinator::buildProof(Json challenge, std::string expectedRequestId,
                                                                    const PossessionProofProtocol& protocol) {
  // The device clock is read once per proof.
  checkChallengeEnvelope(challenge, expectedRequestId, protocol, clock_.now());
  const Json& selection = challenge["selection"];
  const std::string umkKeyId = selection["source_umk_key_id"].get<std::string>();
  const std::string recordId = selection["source_public_key_record_id"].get<std::string>();
  std::optional<keys::ResolvedKey> umk = co_await keys_->resolveUmk(umkKeyId);
  if (!umk || umk->keyId != umkKeyId) throw PersonalSourceAuthorityUnlockRequired();
  std::optional<Json> record = co_await remote_->fetchOwnUmkKeypairById(recordId);
  if (!record) throw crypto::StateError("Server-selected keypair is unavailable.");
  verifySelectionKeypair(selection, *record);
  std::optional<crypto::SecretKey> privateKey =
      co_await keys_->unwrapUmkKeypairPrivateKeyForAuthority(umkKeyId, *record);
  if (!privateKey || privateKey->size() != 32) throw PersonalSourceAuthorityUnlockRequired();
  const crypto::SecretBytes secret = openProofSecret(*privateKey, *record, challenge, protocol);
  co_return commitRequestFor(challenge, protocol.commitContract, secret);
}

Task<Json> PersonalSourceAuthorityEnrollmentCoordinator::buildCheckpointPossessionProof(Json challenge,
                                                                                        std::string expectedRequestId) {
  Json commit =
      co_await buildProof(std::move(challenge), std::move(expectedRequestId), PossessionProofProtocol::checkpoint());
  co_return commit;
}

Task<void> PersonalSourceAuthorityEnrollmentCoordinator::verifyAuthorityKeypairEvidence(Json evidence) {
  if (!evidence.is_object() || !evidence.contains("source_public_key_record_id") ||
      !evidence["source_public_key_record_id"].is_string()) {
    throw crypto::FormatError("Authority keypair evidence is malformed.");
  }
  std::optional<Json> record =
      co_await remote_->fetchOwnUmkKeypairById(evidence["source_public_key_record_id"].get<std::string>());
  if (!record) throw crypto::FormatError("Authority keypair is unavailable.");
  verifySelectionKeypair(evidence, *record);
}

Task<void> PersonalSourceAuthorityEnrollmentCoordinator::verifyEnrolledPayload(Json document,
                                                                               std::optional<Json> journaledChallenge) {
  checkEnrolledPayload(document);
  const Json& anchor = document["anchor"];
  std::optional<Json> record =
      co_await remote_->fetchOwnUmkKeypairById(anchor["source_public_key_record_id"].get<std::string>());
  if (!record) throw crypto::FormatError("Authority anchor keypair is unavailable.");
  verifySelectionKeypair(anchor, *record);
  if (journaledChallenge) checkEnrolledBinding(document, *journaledChallenge);
}

PersonalSourceAuthorityEnrollmentCoordinator::LineageFunctions
PersonalSourceAuthorityEnrollmentCoordinator::lineageFunctions() {
  std::weak_ptr<PersonalSourceAuthorityEnrollmentCoordinator> weak = weak_from_this();
  auto bound = [weak]() {
    auto self = weak.lock();
    if (!self) throw crypto::StateError("Authority enrollment is no longer available.");
    return self;
  };
  LineageFunctions functions;
  functions.buildCheckpointPossessionProof = [bound](Json challenge, std::string requestId) {
    return bound()->buildCheckpointPossessionProof(std::move(challenge), std::move(requestId));
  };
  functions.canonicalAuthorityDigest = [](const Json& document) { return canonicalAuthorityDigest(document); };
  functions.verifyAuthorityKeypairEvidence = [bound](Json evidence) {
    return bound()->verifyAuthorityKeypairEvidence(std::move(evidence));
  };
  return functions;
}

// --- Reads

Task<std::optional<PersonalSourceAuthorityEnrollmentStatus>>
PersonalSourceAuthorityEnrollmentCoordinator::inspectStatus() {
  try {
    const bool signedIn = co_await api_->isLoggedIn();
    if (!signedIn) co_return std::nullopt;
    const Json document = co_await getStatus(std::nullopt);
    Status status = parseStatus(document);
    if (status == Status::enrolled) co_await verifyEnrolledPayload(document);
    if (status == Status::enrollmentPending) {
      std::optional<keys::ResolvedKey> umk = co_await keys_->resolveUmk();
      if (!umk) status = Status::unlockRequired;
    }
    co_return status;
  } catch (...) {
    co_return std::nullopt;
  }
}

Task<bool> PersonalSourceAuthorityEnrollmentCoordinator::isPortalConnected() {
  const bool signedIn = co_await api_->isLoggedIn();
  if (!signedIn) co_return false;
  if (!api_->authenticationAvailable()) throw PersonalAccessSetupConnectionUnavailable();
  co_return true;
}

// --- HTTP

Json PersonalSourceAuthorityEnrollmentCoordinator::decodedBody(const HttpResponse& response) const {
  try {
    return access::decodeObject(response.body, "Malformed authority enrollment response.");
  } catch (const crypto::FormatError&) {
    throw;
  } catch (const std::exception&) {
    throw crypto::FormatError("Malformed authority enrollment response.");
  }
}

Task<Json> PersonalSourceAuthorityEnrollmentCoordinator::getStatus(std::optional<std::string> requestId) {
  std::string path = access::paths::kSourceAuthorityEnrollment;
  if (requestId) path += "?" + KeyWrapRemoteService::query({{"request_id", *requestId}});
  const HttpResponse response = co_await api_->authenticatedPortalGet(path);
  if (response.status < 200 || response.status > 299) {
    throw EnrollmentHttpFailure("GET " + pathWithoutQuery(path) + ": HTTP " + std::to_string(response.status));
  }
  co_return decodedBody(response);
}

Task<Json> PersonalSourceAuthorityEnrollmentCoordinator::post(std::string path, Json body) {
  const HttpResponse response = co_await api_->authenticatedPortalPost(path, std::move(body));
  const bool answered = (response.status >= 200 && response.status <= 299) || response.status == 409;
  if (!answered) {
    throw EnrollmentHttpFailure("POST " + pathWithoutQuery(path) + ": HTTP " + std::to_string(response.status));
  }
  co_return decodedBody(response);
}

PersonalSourceAuthorityEnrollmentCoordinator::Journal PersonalSourceAuthorityEnrollmentCoordinator::newJournal(
    std::string requestId) const {
  return Journal::prepare(journals_->profileId(), std::move(requestId));
}

}  // namespace qv::authority
