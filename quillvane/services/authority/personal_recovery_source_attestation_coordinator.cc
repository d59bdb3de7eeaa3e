#include "quillvane/services/authority/personal_recovery_source_attestation_coordinator.h"

#include <string_view>
#include <utility>
#include <vector>

#include "base/async/background.h"
#include "base/async/detach.h"
#include "base/fs/atomic_file.h"
#include "base/http/http_message.h"
#include "base/ids/sha256.h"
#include "base/ids/uuid.h"
#include "quillvane/services/access/contract_documents.h"
#include "quillvane/services/access/personal_access_backend_paths.h"
#include "quillvane/services/access/recovery_value_forms.h"
#include "quillvane/services/api/quillvane_api_service.h"
#include "quillvane/services/keys/epoch_key_manager.h"
#include "quillvane/services/keys/remote/key_wrap_remote_service.h"
#include "quillvane/services/keys/remote/remote_answer.h"
#include "quillvane/services/profile/recovery_hold/local_recovery_pending_state_store.h"
#include "quillvane/services/recovery/local_recovery_source_backup_service.h"
#include "quillvane/services/recovery/personal_identity_ownership_mutation_contract.h"
#include "quillvane_crypto/errors.h"

namespace qv::authority {

namespace {

using Json = AttestationJson;
using Phase = journals::PersonalRecoverySourceAttestationPhase;
using recovery_hold::LocalRecoveryBlockerReason;

constexpr char kMalformedJournal[] = "Malformed source attestation journal.";
constexpr std::size_t kMaxReplicaBytes = std::size_t(1) << 30;

PersonalRecoverySourceAttestationException attestationFailure(const char* code, const char* message, bool retry) {
  return PersonalRecoverySourceAttestationException(code, message, retry);
}

const Json& member(const Json& document, const char* key) {
  static const Json kAbsent;
  if (!document.is_object()) return kAbsent;
  const auto found = document.find(key);
  return found == document.end() ? kAbsent : *found;
}

bool isExpiredChallenge(const PersonalRecoverySourceAttestationException& error) {
  return error.code() == "source_attestation_challenge_expired" && error.retry();
}

// Hashes of the replicas as they are now; an unreadable one is empty.
std::vector<std::string> replicaDigests(const std::vector<std::string>& locations) {
  std::vector<std::string> digests;
  for (const std::string& location : locations) {
    try {
      digests.push_back(sha256Hex(readRegularFile(location, kMaxReplicaBytes)));
    } catch (...) {
      digests.emplace_back();
    }
  }
  return digests;
}

}  // namespace

// Within one call, the package check reuses the first full verification
// while the hold and the replica bytes are those it verified: each full one
// decrypts the backup twice.
struct PersonalRecoverySourceAttestationCoordinator::PackageMemo {
  std::optional<std::string> fingerprint;
  Json binding;
};

PersonalRecoverySourceAttestationCoordinator::PersonalRecoverySourceAttestationCoordinator(
    PersonalRecoverySourceAttestationCollaborators with)
    : api_(std::move(with.api)),
      remote_(std::move(with.remote)),
      keys_(std::move(with.keyManager)),
      hold_(std::move(with.hold)),
      backups_(std::move(with.backups)),
      journals_(std::move(with.journals)),
      principal_(std::move(with.canonicalPrincipalId)),
      database_path_(std::move(with.databasePath)),
      uuid_(with.uuid ? std::move(with.uuid) : std::function<std::string()>(&generateUuidV4)) {}

// --- Single flight

Task<PersonalRecoverySourceAttestationResult> PersonalRecoverySourceAttestationCoordinator::startAttestation() {
  if (running_) {
    Task<Result> joined = running_->future();
    Result result = co_await std::move(joined);
    co_return result;
  }
  Completer<Result> done;
  running_ = done;
  Task<Result> outcome = done.future();
  auto self = shared_from_this();
  auto fly = [](std::shared_ptr<PersonalRecoverySourceAttestationCoordinator> self,
                Completer<Result> done) -> Task<void> {
    std::exception_ptr failure;
    std::optional<Result> result;
    try {
      result = co_await self->attest();
    } catch (...) {
      failure = std::current_exception();
    }
    // Cleared before anyone sees the outcome, so a caller that reacts by
    // calling again starts a new attestation.
    self->running_.reset();
    if (failure) {
      done.fail(failure);
    } else {
      done.complete(std::move(*result));
    }
  };
  detach(fly(self, std::move(done)));
  Result result = co_await std::move(outcome);
  co_return result;
}

// --- The attestation

Task<PersonalRecoverySourceAttestationResult> PersonalRecoverySourceAttestationCoordinator::attest() {
  auto memo = std::make_shared<PackageMemo>();
  std::optional<Journal> journal = co_await journals_->read();
  const recovery_hold::LocalRecoveryPendingInspection inspection = co_await hold_->inspect();
  const bool pending = inspection.reason == LocalRecoveryBlockerReason::pending && inspection.state.has_value();
  // A finished attestation of an earlier recovery does not hold up this
  // one; an unfinished journal is always resumed.
  const bool finishedElsewhere = journal && journal->phase() == Phase::receiptVerified && pending &&
                                 member(journal->prepareRequest(), "operation_id") != inspection.state->operationId;
  if (journal && !finishedElsewhere) {
    Result resumed = co_await resume(std::move(*journal), memo);
    co_return resumed;
  }
  if (!pending) {
    throw attestationFailure("invalid_local_pending_state", "A complete profile-bound recovery operation is required.",
                             false);
  }
  Json binding = co_await currentBinding(memo);
  Json prepareRequest = {{"contract", kAttestationPrepareRequestContract},
                         {"request_id", uuid_()},
                         {"operation_id", inspection.state->operationId},
                         {"source_package", std::move(binding)}};
  Journal fresh(journals_->activeProfileId(), std::move(prepareRequest));
  co_await journals_->write(fresh);
  Result resumed = co_await resume(std::move(fresh), memo);
  co_return resumed;
}

Task<PersonalRecoverySourceAttestationResult> PersonalRecoverySourceAttestationCoordinator::resume(
    Journal journal, std::shared_ptr<PackageMemo> memo) {
  const bool wasReadback = journal.phase() == Phase::readbackRequired;
  if (journal.phase() == Phase::prepareRequested) {
    co_await assertPackageUnchanged(journal, memo);
    Json answer = co_await post(access::paths::kSourcePackageAttestationChallenges, journal.prepareRequest());
    if (member(answer, "contract") == kAttestationCommitResponseContract) {
      verifyCompletedAttestationReceipt(answer, journal.prepareRequest(), principal_);
      journal = journal.withVerifiedReceipt(std::move(answer));
    } else {
      Json commit = co_await buildCommitRequest(answer, journal.prepareRequest());
      co_await assertPackageUnchanged(journal, memo);
      journal = journal.withCommit(std::move(answer), std::move(commit));
    }
    co_await journals_->write(journal);
  }
  if (journal.phase() == Phase::commitRequested) {
    co_await assertPackageUnchanged(journal, memo);
    co_await validatePersistedCommit(journal);
    co_await assertPackageUnchanged(journal, memo);
    std::optional<Json> answer;
    std::optional<PersonalRecoverySourceAttestationException> expired;
    try {
      answer = co_await post(access::paths::kSourcePackageAttestationCommits, journal.commitRequest());
    } catch (const PersonalRecoverySourceAttestationException& error) {
      if (!isExpiredChallenge(error)) throw;
      expired = error;
    }
    if (expired) {
      // One new challenge; whatever this one meets ends the call.
      co_await assertPackageUnchanged(journal, memo);
      Json renewed = co_await post(access::paths::kSourcePackageAttestationChallenges, journal.prepareRequest());
      Json commit = co_await buildCommitRequest(renewed, journal.prepareRequest());
      co_await assertPackageUnchanged(journal, memo);
      journal = journal.withCommit(std::move(renewed), std::move(commit));
      co_await journals_->write(journal);
      co_await assertPackageUnchanged(journal, memo);
      answer = co_await post(access::paths::kSourcePackageAttestationCommits, journal.commitRequest());
    }
    verifyAttestationReceipt(*answer, journal.prepareRequest(), journal.challengeResponse(), principal_);
    journal = journal.withResponse(std::move(*answer));
    co_await journals_->write(journal);
  }
  if (wasReadback) {
    co_await assertPackageUnchanged(journal, memo);
    co_await validatePersistedCommit(journal);
    verifyAttestationReceipt(journal.commitResponse(), journal.prepareRequest(), journal.challengeResponse(),
                             principal_);
  }
  if (journal.phase() == Phase::receiptVerified) {
    co_await assertPackageUnchanged(journal, memo);
    verifyCompletedAttestationReceipt(journal.commitResponse(), journal.prepareRequest(), principal_);
  }
  const Json& requestId = member(journal.prepareRequest(), "request_id");
  if (!requestId.is_string()) throw crypto::FormatError(kMalformedJournal);
  std::string readbackPath = access::paths::kSourcePackageAttestations;
  readbackPath += '?';
  readbackPath += KeyWrapRemoteService::query({{"request_id", requestId.get<std::string>()}});
  const Json readback = co_await get(std::move(readbackPath));
  Json receipt;
  if (journal.phase() == Phase::readbackRequired) {
    receipt = verifyAttestationReceipt(readback, journal.prepareRequest(), journal.challengeResponse(), principal_);
  } else if (journal.phase() == Phase::receiptVerified) {
    receipt = verifyCompletedAttestationReceipt(readback, journal.prepareRequest(), principal_);
  } else {
    throw crypto::FormatError(kMalformedJournal);
  }
  if (!deepEqual(readback, journal.commitResponse())) {
    throw attestationFailure("source_attestation_readback_mismatch",
                             "Recovery source verification read-back did not match.", false);
  }
  if (journal.phase() == Phase::readbackRequired) {
    journal = journal.withVerifiedReceipt(readback);
    co_await journals_->write(journal);
  }
  co_return Result{PersonalRecoverySourceAttestationStatus::attested, std::move(receipt)};
}

// --- The package check

Task<Json> PersonalRecoverySourceAttestationCoordinator::currentBinding(std::shared_ptr<PackageMemo> memo) {
  // What the binding is made of: the hold (state and bundle) and the
  // replicas' bytes.
  const recovery_hold::LocalRecoveryPendingInspection inspection = co_await hold_->inspect();
  std::optional<std::string> fingerprint;
  if (inspection.state && inspection.state->sourcePreRekey) {
    const recovery_hold::LocalRecoveryPendingState& state = *inspection.state;
    std::string bundleDigest;
    try {
      const recovery_hold::LocalRecoveryPendingKeyBundle bundle =
          co_await hold_->readPendingBundleForRecovery(state.operationId);
      // Key material enters only hashed, straight from its zeroing storage.
      const crypto::ByteView unlock =
          bundle.backupUnlockSecret ? bundle.backupUnlockSecret->bytes() : crypto::ByteView();
      bundleDigest = sha256Hex(bundle.profileId + "\n" + bundle.operationId + "\n" + bundle.sourceUmkKeyId + "\n" +
                               std::to_string(bundle.sourceUmk.size()) + "\n" +
                               sha256Hex(std::string_view(reinterpret_cast<const char*>(unlock.data()), unlock.size())));
    } catch (...) {
      bundleDigest.clear();
    }
    if (!bundleDigest.empty()) {
      std::vector<std::string> locations = state.sourcePreRekey->replicaLocations;
      auto hashAll = [locations = std::move(locations)]() { return replicaDigests(locations); };
      const std::vector<std::string> digests = co_await runInBackground(std::move(hashAll));
      std::string material = state.toJson().dump() + "\n" + bundleDigest;
      for (const std::string& digest : digests) material += "\n" + digest;
      fingerprint = sha256Hex(material);
    }
  }
  if (fingerprint && memo->fingerprint == fingerprint) co_return memo->binding;
  const recovery::PersonalRecoverySourcePackageBinding binding =
      co_await backups_->buildSourcePackageBindingAfterRestart(principal_, database_path_);
  Json document = binding.toJson();
  if (!memo->fingerprint && fingerprint) {
    memo->fingerprint = fingerprint;
    memo->binding = document;
  }
  co_return document;
}

Task<void> PersonalRecoverySourceAttestationCoordinator::assertPackageUnchanged(const Journal& journal,
                                                                                std::shared_ptr<PackageMemo> memo) {
  const recovery_hold::LocalRecoveryPendingInspection inspection = co_await hold_->inspect();
  const bool sameOperation = inspection.reason == LocalRecoveryBlockerReason::pending && inspection.state &&
                             member(journal.prepareRequest(), "operation_id") == inspection.state->operationId;
  if (!sameOperation) {
    throw attestationFailure("invalid_local_pending_state", "The profile-bound recovery operation changed.", false);
  }
  const Json binding = co_await currentBinding(memo);
  if (!deepEqual(binding, member(journal.prepareRequest(), "source_package"))) {
    throw attestationFailure("source_attestation_source_package_mismatch",
                             "The protected recovery source package changed.", false);
  }
}

// --- Building and re-validating the commit

Task<void> PersonalRecoverySourceAttestationCoordinator::validateSourceAuthority(Json selection, Json prepareRequest) {
  const recovery_hold::LocalRecoveryPendingInspection inspection = co_await hold_->inspect();
  checkAttestationSelectionShape(selection, prepareRequest, principal_);
  const bool bound = inspection.reason == LocalRecoveryBlockerReason::pending && inspection.state &&
                     selection["operation_id"] == inspection.state->operationId &&
                     selection["source_umk_key_id"] == inspection.state->sourceUmkKeyId;
  if (!bound) throw crypto::FormatError(kMalformedAttestationSelection);
  checkAttestationSelectionDigests(selection);
}

Task<Json> PersonalRecoverySourceAttestationCoordinator::buildCommitRequest(Json prepareResponse, Json prepareRequest) {
  const std::string requestDigest = attestationRequestDigest(principal_, prepareRequest);
  checkAttestationPrepareResponse(prepareResponse, prepareRequest, principal_, requestDigest);
  const Json& challenge = prepareResponse["challenge"];
  const Json selection = challenge["source_authority"];
  co_await validateSourceAuthority(selection, prepareRequest);
  std::optional<Json> record = co_await remote_->fetchOwnUmkKeypairById(selection["source_public_key_record_id"].get<std::string>());
  if (!record) {
    throw attestationFailure("source_attestation_anchor_mismatch",
                             "The anchored recovery source keypair is unavailable.", false);
  }
  verifyAttestationKeypair(principal_, selection, *record);
  const Json& operationId = member(prepareRequest, "operation_id");
  if (!operationId.is_string()) throw crypto::FormatError(kMalformedAttestationRequest);
  const std::string umkKeyId = selection["source_umk_key_id"].get<std::string>();
  std::optional<recovery_hold::LocalRecoveryPendingKeyBundle> bundle;
  try {
    bundle = co_await hold_->readPendingBundleForRecovery(operationId.get<std::string>());
  } catch (const crypto::FormatError& error) {
    // The store refuses a bundle of another operation; for this check that
    // is a changed package, not a malformed document.
    if (std::string_view(error.what()) != "Recovery key bundle binding mismatch.") throw;
  }
  const bool sameBundle = bundle && bundle->profileId == journals_->activeProfileId() &&
                          bundle->operationId == operationId.get<std::string>() && bundle->sourceUmkKeyId == umkKeyId &&
                          bundle->sourceUmk.size() == 32;
  if (!sameBundle) {
    throw attestationFailure("source_attestation_source_package_mismatch",
                             "The retained recovery source package changed.", false);
  }
  const std::optional<crypto::SecretKey> privateKey =
      keys::EpochKeyManager::unwrapUmkKeypairPrivateKeyWithRetainedUmkForAuthority(principal_, *record,
                                                                                   bundle->sourceUmk, umkKeyId);
  bundle.reset();
  if (!privateKey || privateKey->size() != 32) {
    throw attestationFailure("source_attestation_source_locked", "The retained recovery source authority is locked.",
                             true);
  }
  const Json aad = attestationChallengeAad(principal_, prepareRequest, prepareResponse);
  const std::string info = attestationHkdfInfo(challenge["challenge_id"].get<std::string>(), principal_,
                                               operationId.get<std::string>(), requestDigest, umkKeyId);
  const crypto::SecretBytes secret =
      proof_.decrypt(challenge["aes_gcm_nonce"], aad, *privateKey, (*record)["public_key"],
                     challenge["encrypted_proof_secret"], info, challenge["hkdf_salt"],
                     challenge["server_ephemeral_public_key"]);
  co_return attestationCommitRequest(prepareRequest, challenge, secret);
}

Task<void> PersonalRecoverySourceAttestationCoordinator::validatePersistedCommit(Journal journal) {
  if (!journal.challengeResponse().is_object() || !journal.commitRequest().is_object()) {
    throw crypto::FormatError(kMalformedPersistedAttestation);
  }
  validatePersistedAttestation(principal_, journal.challengeResponse(), journal.commitRequest(),
                               journal.prepareRequest());
  const Json rebuilt = co_await buildCommitRequest(journal.challengeResponse(), journal.prepareRequest());
  if (!deepEqual(rebuilt, journal.commitRequest())) throw crypto::FormatError(kMalformedPersistedAttestation);
}

// --- The identity ownership proof

Task<Json> PersonalRecoverySourceAttestationCoordinator::buildIdentityOwnershipProof(Json receipt, Json prepareResponse,
                                                                                      Json prepareRequest) {
  recovery::checkIdentityOwnershipChallengeResponse(prepareResponse, prepareRequest, principal_);
  const Json& c = prepareResponse["challenge"];
  const Json& authority = prepareRequest["source_authority"];
  bool sameBinding = true;
  for (const char* key : {"source_authority_binding_id", "source_authority_binding_digest",
                          "source_authority_anchor_id", "source_authority_anchor_digest", "source_umk_key_id"}) {
    sameBinding = sameBinding && member(receipt, key) == authority[key];
  }
  sameBinding = sameBinding && member(receipt, "source_public_key_sha256") == authority["public_key_sha256"] &&
                member(receipt, "source_keypair_record_digest") == member(authority, "keypair_record_digest") &&
                member(receipt, "source_package").is_object() &&
                deepEqual(receipt["source_package"], member(prepareRequest, "source_package"));
  if (!sameBinding) throw crypto::FormatError("Identity ownership binding changed.");
  if (!isAttestationUuid(member(receipt, "source_public_key_record_id")) ||
      !isAttestationUuid(member(receipt, "source_umk_key_id"))) {
    throw crypto::FormatError("Malformed identity ownership binding.");
  }
  std::optional<Json> record = co_await remote_->fetchOwnUmkKeypairById(receipt["source_public_key_record_id"].get<std::string>());
  if (!record) {
    throw attestationFailure("identity_ownership_source_binding_mismatch",
                             "The retained recovery source authority is unavailable.", false);
  }
  Json selectionLike = Json::object();
  for (const char* key : {"source_public_key_record_id", "source_umk_key_id", "source_public_key_record_generation",
                          "source_public_key_sha256", "source_private_key_wrap_sha256",
                          "source_keypair_record_digest"}) {
    selectionLike[key] = receipt[key];
  }
  selectionLike["source_public_key"] = member(*record, "public_key");
  verifyAttestationKeypair(principal_, selectionLike, *record);
  const Json& operationId = member(prepareRequest, "operation_id");
  if (!isAttestationUuid(operationId)) throw crypto::FormatError("Malformed identity ownership request.");
  const std::string umkKeyId = receipt["source_umk_key_id"].get<std::string>();
  std::optional<recovery_hold::LocalRecoveryPendingKeyBundle> bundle;
  try {
    bundle = co_await hold_->readPendingBundleForRecovery(operationId.get<std::string>());
  } catch (const crypto::FormatError& error) {
    if (std::string_view(error.what()) != "Recovery key bundle binding mismatch.") throw;
  }
  const bool sameBundle = bundle && bundle->profileId == journals_->activeProfileId() &&
                          bundle->operationId == operationId.get<std::string>() && bundle->sourceUmkKeyId == umkKeyId &&
                          bundle->sourceUmk.size() == 32;
  if (!sameBundle) {
    throw attestationFailure("identity_ownership_source_binding_mismatch",
                             "The retained recovery source package changed.", false);
  }
  const std::optional<crypto::SecretKey> privateKey =
      keys::EpochKeyManager::unwrapUmkKeypairPrivateKeyWithRetainedUmkForAuthority(principal_, *record,
                                                                                   bundle->sourceUmk, umkKeyId);
  bundle.reset();
  if (!privateKey || privateKey->size() != 32) {
    throw attestationFailure("identity_ownership_source_locked", "The retained recovery source authority is locked.",
                             true);
  }
  const Json aad = recovery::identityOwnershipChallengeAad(principal_, prepareRequest, c, umkKeyId);
  if (!deepEqual(aad, c["aad"])) throw crypto::FormatError(recovery::kMalformedIdentityChallenge);
  const std::string info = recovery::identityOwnershipHkdfInfo(
      c["challenge_id"].get<std::string>(), principal_, operationId.get<std::string>(),
      aad["request_digest"].get<std::string>(), umkKeyId);
  const crypto::SecretBytes secret = proof_.decrypt(c["aead_nonce"], aad, *privateKey, (*record)["public_key"],
                                                    c["ciphertext_and_tag"], info, c["hkdf_salt"],
                                                    c["ephemeral_public_key"]);
  co_return recovery::identityOwnershipProofResponse(prepareRequest, prepareResponse, secret);
}

// --- HTTP

Json PersonalRecoverySourceAttestationCoordinator::answerOf(int status, const std::string& body) const {
  // Text that is not JSON fails with the reader's own error.
  const Json decoded = access::decodeObject(body, kMalformedAttestationResponse);
  if (status < 200 || status > 299) throw attestationProtocolError(decoded, status);
  return decoded;
}

Task<Json> PersonalRecoverySourceAttestationCoordinator::get(std::string path) {
  const HttpResponse response = co_await api_->authenticatedPortalGet(std::move(path));
  co_return answerOf(response.status, response.body);
}

Task<Json> PersonalRecoverySourceAttestationCoordinator::post(std::string path, Json body) {
  const HttpResponse response = co_await api_->authenticatedPortalPost(std::move(path), std::move(body));
  co_return answerOf(response.status, response.body);
}

}  // namespace qv::authority
