#include "quillvane/services/profile/journals/personal_identity_ownership_mutation_journal.h"

#include <initializer_list>
#include <string_view>
#include <utility>

#include "quillvane/services/access/contract_documents.h"
#include "quillvane/services/access/recovery_value_forms.h"
#include "quillvane/services/profile/journals/journal_store_core.h"
#include "quillvane_crypto/errors.h"

namespace qv::journals {

namespace {

using Journal = PersonalIdentityOwnershipMutationJournal;
using Json = Journal::Json;
using Phase = PersonalIdentityOwnershipMutationPhase;

constexpr std::array<const char*, 6> kPhaseNames = {"prepareRequested",  "proofRequested",        "commitRequested",
                                                    "mutationCommitted", "verificationRequested", "verified"};
constexpr std::array<const char*, 7> kLaterMembers = {"challenge_response", "proof_request",
                                                      "proof_response",     "commit_request",
                                                      "mutation_receipt",   "verification_request",
                                                      "verification_receipt"};
// Later documents present in each phase: the first N.
constexpr std::array<std::size_t, 6> kPresentCount = {0, 2, 4, 5, 6, 7};
constexpr const char* kReboundMessage = "Identity mutation journal cannot be rebound.";
constexpr const char* kSubtype = "bind_existing_unassigned_alias";

[[noreturn]] void malformed() { throw crypto::FormatError(Journal::kMalformedMessage); }

bool isPrincipal(const Json& value) {
  if (!value.is_string()) return false;
  const std::string& text = value.get_ref<const std::string&>();
  constexpr std::string_view kSpace = " \t\r\n\f\v";
  return !text.empty() && kSpace.find(text.front()) == std::string_view::npos &&
         kSpace.find(text.back()) == std::string_view::npos;
}

bool isBytes(const Json& value, std::size_t length) {
  if (!value.is_string() || value.get_ref<const std::string&>().find('=') != std::string::npos) return false;
  try {
    access::decodeBase64UrlField(value, Journal::kMalformedMessage, {length});
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

bool isGeneration(const Json& value) { return value.is_number_integer() && access::isGeneration(value); }

bool contains(const Json& list, const Json& alias) {
  for (const Json& entry : list) {
    if (entry == alias) return true;
  }
  return false;
}

// `a[member]` equals `b[other]` (both present, both strings or numbers).
bool same(const Json& a, const char* member, const Json& b, const char* other = nullptr) {
  const auto left = a.find(member);
  const auto right = b.find(other ? other : member);
  return left != a.end() && right != b.end() && !left->is_null() && deepEqual(*left, *right);
}

bool sameAll(const Json& a, const Json& b, std::initializer_list<const char*> members) {
  for (const char* member : members) {
    if (!same(a, member, b)) return false;
  }
  return true;
}

bool validPrepare(const Json& p) {
  if (!access::exactKeys(p, {"contract", "request_id", "operation_id", "operation_subtype", "alias_id",
                             "nominated_alias_set", "expected_observation_version", "source_package",
                             "source_authority", "confirmation"})) {
    return false;
  }
  if (p["contract"] != "personal_identity_ownership_mutation_prepare_request.v1" ||
      !access::isRecoveryUuid(p["request_id"]) || !access::isRecoveryUuid(p["operation_id"]) ||
      p["operation_subtype"] != kSubtype || !access::isRecoveryAlias(p["alias_id"]) ||
      !access::isSortedUniqueAliasList(p["nominated_alias_set"]) || !contains(p["nominated_alias_set"], p["alias_id"]) ||
      !access::isDigest(p["expected_observation_version"])) {
    return false;
  }
  const Json& package = p["source_package"];
  if (!access::exactKeys(package, {"contract", "backup_id", "artifact_sha256", "source_history_checkpoint",
                                   "alias_set"}) ||
      package["contract"] != "personal_recovery_source_package_binding.v1" ||
      !access::isRecoveryUuid(package["backup_id"]) || !access::isDigest(package["artifact_sha256"]) ||
      !access::isDigest(package["source_history_checkpoint"]) || !access::isSortedUniqueAliasList(package["alias_set"]) ||
      !contains(package["alias_set"], p["alias_id"])) {
    return false;
  }
  for (const Json& alias : package["alias_set"]) {
    if (!contains(p["nominated_alias_set"], alias)) return false;
  }
  const Json& authority = p["source_authority"];
  if (!access::exactKeys(authority, {"source_authority_anchor_id", "source_authority_anchor_digest",
                                     "source_authority_binding_id", "source_authority_binding_digest",
                                     "source_umk_key_id", "keypair_algorithm", "public_key_sha256",
                                     "keypair_record_digest"}) ||
      !access::isRecoveryUuid(authority["source_authority_anchor_id"]) ||
      !access::isDigest(authority["source_authority_anchor_digest"]) ||
      !access::isRecoveryUuid(authority["source_authority_binding_id"]) ||
      !access::isDigest(authority["source_authority_binding_digest"]) ||
      !access::isRecoveryUuid(authority["source_umk_key_id"]) || authority["keypair_algorithm"] != "X25519" ||
      !access::isDigest(authority["public_key_sha256"]) || !access::isDigest(authority["keypair_record_digest"])) {
    return false;
  }
  const Json& confirmation = p["confirmation"];
  return access::exactKeys(confirmation, {"contract", "confirmed", "operation_subtype", "alias_id"}) &&
         confirmation["contract"] == "personal_identity_ownership_confirmation.v1" &&
         confirmation["confirmed"].is_boolean() && confirmation["confirmed"].get<bool>() &&
         confirmation["operation_subtype"] == kSubtype && same(confirmation, "alias_id", p);
}

bool validAad(const Json& aad, const Json& c, const Json& p) {
  return access::exactKeys(aad, {"contract", "canonical_principal_id", "operation_id", "request_id", "request_digest",
                                 "challenge_id", "challenge_generation", "expires_at", "source_authority_anchor_id",
                                 "source_authority_anchor_digest", "source_authority_binding_id",
                                 "source_authority_binding_digest", "source_umk_key_id",
                                 "source_public_key_sha256"}) &&
         aad["contract"] == "personal_identity_ownership_challenge_aad.v1" && same(aad, "operation_id", p) &&
         sameAll(aad, c,
                 {"canonical_principal_id", "request_id", "request_digest", "challenge_id", "challenge_generation",
                  "expires_at", "source_authority_anchor_id", "source_authority_anchor_digest",
                  "source_authority_binding_id", "source_authority_binding_digest", "source_umk_key_id",
                  "source_public_key_sha256"});
}

bool validChallenge(const Json& c, const Json& cr, const Json& p) {
  if (!access::exactKeys(c, {"contract", "canonical_principal_id", "request_id", "request_digest", "challenge_id",
                             "challenge_generation", "expires_at", "source_authority_anchor_id",
                             "source_authority_anchor_digest", "source_authority_binding_id",
                             "source_authority_binding_digest", "source_umk_key_id", "source_public_key_sha256",
                             "ephemeral_public_key", "hkdf_salt", "aead_nonce", "ciphertext_and_tag", "aad",
                             "challenge_digest"})) {
    return false;
  }
  const Json& authority = p["source_authority"];
  return c["contract"] == "personal_identity_ownership_challenge.v1" && same(c, "canonical_principal_id", cr) &&
         same(c, "request_id", p) && same(c, "request_digest", cr) && access::isRecoveryUuid(c["challenge_id"]) &&
         isGeneration(c["challenge_generation"]) && access::matchesCanonicalTimestampPattern(c["expires_at"]) &&
         sameAll(c, authority,
                 {"source_authority_anchor_id", "source_authority_anchor_digest", "source_authority_binding_id",
                  "source_authority_binding_digest", "source_umk_key_id"}) &&
         same(c, "source_public_key_sha256", authority, "public_key_sha256") && isBytes(c["ephemeral_public_key"], 32) &&
         isBytes(c["hkdf_salt"], 16) && isBytes(c["aead_nonce"], 12) && isBytes(c["ciphertext_and_tag"], 48) &&
         validAad(c["aad"], c, p) && access::isDigest(c["challenge_digest"]);
}

bool validChallengeResponse(const Json& cr, const Json& p) {
  if (!access::exactKeys(cr, {"contract", "status", "canonical_principal_id", "request_id", "request_digest",
                              "challenge"})) {
    return false;
  }
  return cr["contract"] == "personal_identity_ownership_prepare_response.v1" &&
         (cr["status"] == "challenge_issued" || cr["status"] == "challenge_reissued") &&
         isPrincipal(cr["canonical_principal_id"]) && same(cr, "request_id", p) &&
         access::isDigest(cr["request_digest"]) && validChallenge(cr["challenge"], cr, p);
}

bool validProofRequest(const Json& pr, const Json& cr, const Json& p) {
  return access::exactKeys(pr, {"contract", "request_id", "challenge_id", "request_digest", "challenge_secret"}) &&
         pr["contract"] == "personal_identity_ownership_proof_response.v1" && same(pr, "request_id", p) &&
         same(pr, "challenge_id", cr["challenge"]) && same(pr, "request_digest", cr) &&
         isBytes(pr["challenge_secret"], 32);
}

bool validProof(const Json& proof, const Json& response, const Json& challenge, const Json& p) {
  return access::exactKeys(proof, {"contract", "proof_id", "canonical_principal_id", "operation_id", "request_id",
                                   "request_digest", "challenge_id", "challenge_generation", "challenge_digest",
                                   "challenge_commitment", "source_authority_anchor_id",
                                   "source_authority_anchor_digest", "source_authority_binding_id",
                                   "source_authority_binding_digest", "source_umk_key_id",
                                   "source_public_key_sha256", "authorization_snapshot_digest", "verified_at",
                                   "proof_digest"}) &&
         proof["contract"] == "personal_identity_ownership_proof.v1" && access::isRecoveryUuid(proof["proof_id"]) &&
         same(proof, "canonical_principal_id", response) && sameAll(proof, p, {"operation_id", "request_id"}) &&
         same(proof, "request_digest", response) &&
         sameAll(proof, challenge,
                 {"challenge_id", "challenge_generation", "challenge_digest", "source_authority_anchor_id",
                  "source_authority_anchor_digest", "source_authority_binding_id", "source_authority_binding_digest",
                  "source_umk_key_id", "source_public_key_sha256"}) &&
         access::isDigest(proof["challenge_commitment"]) && access::isDigest(proof["authorization_snapshot_digest"]) &&
         access::matchesCanonicalTimestampPattern(proof["verified_at"]) && access::isDigest(proof["proof_digest"]);
}

bool validProofResponse(const Json& prs, const Json& cr, const Json& p) {
  return access::exactKeys(prs, {"contract", "status", "canonical_principal_id", "request_id", "request_digest",
                                 "proof"}) &&
         prs["contract"] == "personal_identity_ownership_proof_response_envelope.v1" &&
         prs["status"] == "proof_verified" && isPrincipal(prs["canonical_principal_id"]) &&
         same(prs, "request_id", p) && same(prs, "request_digest", cr) &&
         validProof(prs["proof"], prs, cr["challenge"], p);
}

bool validCommitRequest(const Json& cm, const Json& prs, const Json& p) {
  return access::exactKeys(cm, {"contract", "request_id", "request_digest", "proof_id", "proof_digest"}) &&
         cm["contract"] == "personal_identity_ownership_mutation_commit_request.v1" && same(cm, "request_id", p) &&
         same(cm, "request_digest", prs) && sameAll(cm, prs["proof"], {"proof_id", "proof_digest"});
}

bool validMutationReceipt(const Json& r, const Json& prs, const Json& p) {
  if (!access::exactKeys(r, {"contract", "receipt_id", "canonical_principal_id", "operation_id", "request_id",
                             "request_digest", "proof_id", "proof_digest", "operation_subtype", "alias_id",
                             "source_package_alias_set", "nominated_alias_set", "source_package",
                             "before_observation_version", "after_observation_version", "target_row_version_before",
                             "target_row_version_after", "affected_row_count", "canonical_id_before",
                             "canonical_id_after", "committed_at", "receipt_digest"})) {
    return false;
  }
  const Json& before = r["target_row_version_before"];
  const Json& after = r["target_row_version_after"];
  const bool rowVersions = before.is_string() && after.is_string() && !before.get_ref<const std::string&>().empty() &&
                           !after.get_ref<const std::string&>().empty() && before != after;
  return r["contract"] == "personal_identity_ownership_mutation_receipt.v1" &&
         access::isRecoveryUuid(r["receipt_id"]) && isPrincipal(r["canonical_principal_id"]) &&
         sameAll(r, p, {"operation_id", "request_id", "alias_id", "nominated_alias_set", "source_package"}) &&
         same(r, "request_digest", prs) && sameAll(r, prs["proof"], {"proof_id", "proof_digest"}) &&
         r["operation_subtype"] == kSubtype && same(r, "source_package_alias_set", p["source_package"], "alias_set") &&
         same(r, "before_observation_version", p, "expected_observation_version") &&
         access::isDigest(r["after_observation_version"]) && rowVersions && r["affected_row_count"].is_number_integer() &&
         r["affected_row_count"] == 1 && r["canonical_id_before"].is_null() &&
         same(r, "canonical_id_after", r, "canonical_principal_id") && access::matchesCanonicalTimestampPattern(r["committed_at"]) &&
         access::isDigest(r["receipt_digest"]);
}

bool validVerificationRequest(const Json& v, const Json& r, const Json& p) {
  return access::exactKeys(v, {"contract", "request_id", "mutation_receipt_id", "mutation_receipt_digest",
                               "postflight_observation_version"}) &&
         v["contract"] == "personal_identity_ownership_verification_request.v1" && same(v, "request_id", p) &&
         same(v, "mutation_receipt_id", r, "receipt_id") && same(v, "mutation_receipt_digest", r, "receipt_digest") &&
         access::isDigest(v["postflight_observation_version"]);
}

bool validVerificationReceipt(const Json& v, const Json& request, const Json& r, const Json& p) {
  return access::exactKeys(v, {"contract", "verification_receipt_id", "canonical_principal_id", "operation_id",
                               "request_id", "request_digest", "mutation_receipt_id", "mutation_receipt_digest",
                               "postflight_observation_version", "target_classification", "verified_at",
                               "verification_receipt_digest"}) &&
         v["contract"] == "personal_identity_ownership_verification_receipt.v1" &&
         access::isRecoveryUuid(v["verification_receipt_id"]) && same(v, "canonical_principal_id", r) &&
         sameAll(v, p, {"operation_id", "request_id"}) && same(v, "request_digest", r) &&
         same(v, "mutation_receipt_id", r, "receipt_id") && same(v, "mutation_receipt_digest", r, "receipt_digest") &&
         same(v, "postflight_observation_version", request) && v["target_classification"] == "bound_to_principal" &&
         access::matchesCanonicalTimestampPattern(v["verified_at"]) && access::isDigest(v["verification_receipt_digest"]);
}

bool validLater(const std::array<Json, 7>& d, const Json& p, std::size_t present) {
  const auto due = [present](std::size_t index) { return index < present; };
  return (!due(0) || validChallengeResponse(d[0], p)) && (!due(1) || validProofRequest(d[1], d[0], p)) &&
         (!due(2) || validProofResponse(d[2], d[0], p)) && (!due(3) || validCommitRequest(d[3], d[2], p)) &&
         (!due(4) || validMutationReceipt(d[4], d[2], p)) && (!due(5) || validVerificationRequest(d[5], d[4], p)) &&
         (!due(6) || validVerificationReceipt(d[6], d[5], d[4], p));
}

// A reissued challenge of exactly the next generation for the same request.
bool challengeReplacement(const Journal& stored, const Journal& offered) {
  if (stored.phase() != Phase::proofRequested || offered.phase() != Phase::proofRequested) return false;
  const Json& before = stored.challengeResponse();
  const Json& after = offered.challengeResponse();
  if (!before.is_object() || !after.is_object() || !stored.proofRequest().is_object() ||
      !offered.proofRequest().is_object()) {
    return false;
  }
  const auto challengeOf = [](const Json& response) -> const Json* {
    const auto found = response.find("challenge");
    return found != response.end() && found->is_object() ? &*found : nullptr;
  };
  const Json* oldChallenge = challengeOf(before);
  const Json* newChallenge = challengeOf(after);
  if (!oldChallenge || !newChallenge) return false;
  const auto oldGeneration = oldChallenge->find("challenge_generation");
  const auto newGeneration = newChallenge->find("challenge_generation");
  if (oldGeneration == oldChallenge->end() || newGeneration == newChallenge->end() ||
      !oldGeneration->is_number_integer() || !newGeneration->is_number_integer()) {
    return false;
  }
  return newGeneration->get<std::int64_t>() == oldGeneration->get<std::int64_t>() + 1 &&
         after.value("status", Json()) == "challenge_reissued" && same(before, "request_id", after) &&
         same(before, "request_digest", after);
}

bool allowed(const Journal& stored, const Journal& offered) {
  const bool samePrepare = deepEqual(stored.prepareRequest(), offered.prepareRequest());
  // A finished repair does not hold up the next one: its first journal
  // replaces it.
  if (stored.phase() == Phase::verified && offered.phase() == Phase::prepareRequested && !samePrepare) return true;
  const auto from = static_cast<std::size_t>(stored.phase());
  const auto to = static_cast<std::size_t>(offered.phase());
  if (!samePrepare || (to != from && to != from + 1)) return false;
  const bool replacing = challengeReplacement(stored, offered);
  for (std::size_t i = 0; i < kLaterMembers.size(); ++i) {
    if (replacing && i < 2) continue;
    if (!unchangedOrInitiallyNull(stored.laterDocuments()[i], offered.laterDocuments()[i])) return false;
  }
  return true;
}

}  // namespace

Journal::PersonalIdentityOwnershipMutationJournal(std::string profileId, Json prepareRequest)
    : Journal(std::move(profileId), Phase::prepareRequested, std::move(prepareRequest), {}) {}

Journal::PersonalIdentityOwnershipMutationJournal(std::string profileId, Phase phase, Json prepareRequest,
                                                  std::array<Json, 7> later)
    : profileId_(std::move(profileId)),
      phase_(phase),
      prepareRequest_(std::move(prepareRequest)),
      later_(std::move(later)) {}

Journal Journal::copyWith(Phase phase, Documents documents) const {
  std::array<Json, 7> later = later_;
  std::array<std::optional<Json>*, 7> given = {
      &documents.challengeResponse, &documents.proofRequest,        &documents.proofResponse,
      &documents.commitRequest,     &documents.mutationReceipt,     &documents.verificationRequest,
      &documents.verificationReceipt};
  for (std::size_t i = 0; i < later.size(); ++i) {
    if (*given[i] && !(*given[i])->is_null()) later[i] = std::move(**given[i]);
  }
  return Journal(profileId_, phase, prepareRequest_, std::move(later));
}

Journal Journal::copyWith(Phase phase) const { return Journal(profileId_, phase, prepareRequest_, later_); }

Json Journal::toJson() const {
  Json document = Json::object();
  document["contract"] = kContract;
  document["profile_id"] = profileId_;
  document["phase"] = kPhaseNames[static_cast<std::size_t>(phase_)];
  document["prepare_request"] = prepareRequest_;
  for (std::size_t i = 0; i < later_.size(); ++i) document[kLaterMembers[i]] = later_[i];
  return document;
}

Journal Journal::fromJson(const Json& document, const std::string& expectedProfileId) {
  if (!access::exactKeys(document, {"contract", "profile_id", "phase", "prepare_request", "challenge_response",
                                    "proof_request", "proof_response", "commit_request", "mutation_receipt",
                                    "verification_request", "verification_receipt"})) {
    malformed();
  }
  if (document["contract"] != kContract || document["profile_id"] != expectedProfileId ||
      !document["phase"].is_string() || !document["prepare_request"].is_object()) {
    malformed();
  }
  std::size_t step = kPhaseNames.size();
  for (std::size_t i = 0; i < kPhaseNames.size(); ++i) {
    if (document["phase"] == kPhaseNames[i]) step = i;
  }
  if (step == kPhaseNames.size()) malformed();
  std::array<Json, 7> later;
  for (std::size_t i = 0; i < later.size(); ++i) {
    later[i] = document[kLaterMembers[i]];
    if (!later[i].is_null() && !later[i].is_object()) malformed();
  }
  const Json& prepare = document["prepare_request"];
  if (!validPrepare(prepare)) malformed();
  for (std::size_t i = 0; i < later.size(); ++i) {
    if (later[i].is_object() != (i < kPresentCount[step])) malformed();
  }
  if (!validLater(later, prepare, kPresentCount[step])) malformed();
  return Journal(expectedProfileId, static_cast<Phase>(step), prepare, std::move(later));
}

PersonalIdentityOwnershipMutationJournalStore::PersonalIdentityOwnershipMutationJournalStore(std::string activeProfileId,
                                                                               std::shared_ptr<SecureStorage> sessionStorage)
    : RecoveryJournalStore(std::move(activeProfileId), std::move(sessionStorage),
                           {kJournalKey, nullptr, kReboundMessage, &allowed}) {}

}  // namespace qv::journals
