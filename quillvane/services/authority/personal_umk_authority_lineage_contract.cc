#include "quillvane/services/authority/personal_umk_authority_lineage_contract.h"

#include <array>
#include <string_view>

#include "quillvane/services/access/contract_documents.h"
#include "quillvane_crypto/errors.h"

namespace qv::authority {

namespace {

using Status = PersonalUmkAuthorityLineageStatus;

constexpr const char* kMalformedStatus = "Malformed UMK lineage status.";
constexpr const char* kMalformedReceipt = "Malformed UMK lineage receipt.";
constexpr const char* kDigestMismatch = "UMK lineage digest mismatch.";
constexpr const char* kMalformedEvidence = "Malformed UMK authority evidence.";
constexpr const char* kMalformedShape = "Malformed UMK authority transition shape.";
constexpr const char* kMalformedVirgin = "Malformed virgin UMK authority genesis.";
constexpr const char* kMalformedHealthy = "Malformed healthy UMK authority checkpoint.";
constexpr const char* kMalformedSuccessor = "Malformed recovery UMK authority successor.";
constexpr const char* kMalformedPromotion = "Malformed recovery promotion evidence.";
constexpr const char* kRebound = "UMK lineage receipt was rebound.";
constexpr const char* kMalformedPersistedCommit = "Malformed persisted UMK lineage commit.";
constexpr const char* kMalformedPersistedBytes = "Malformed persisted UMK lineage bytes.";
constexpr const char* kMalformedPersistedChallenge = "Malformed persisted UMK lineage challenge.";

struct StatusName {
  Status status;
  const char* name;
  const char* wire;
  bool retry;
};

// The aliases of one value follow it; the first wire name is the value's own.
constexpr std::array<StatusName, 14> kStatuses = {{
    {Status::enrolled, "enrolled", "enrolled", false},
    {Status::checkpointRequired, "checkpointRequired", "checkpoint_required", true},
    {Status::checkpointPending, "checkpointPending", "checkpoint_pending", true},
    {Status::checkpointExpired, "checkpointExpired", "lineage_challenge_expired", true},
    {Status::unlockRequired, "unlockRequired", "unlock_required", false},
    {Status::missingPointer, "missingPointer", "missing_pointer", false},
    {Status::pointerMismatch, "pointerMismatch", "pointer_mismatch", false},
    {Status::lineageConflict, "lineageConflict", "lineage_conflict", false},
    {Status::lineageConflict, "lineageConflict", "lineage_request_conflict", false},
    {Status::lineageConflict, "lineageConflict", "lineage_challenge_mismatch", false},
    {Status::anchorConflict, "anchorConflict", "anchor_conflict", false},
    {Status::coverageIncomplete, "coverageIncomplete", "coverage_incomplete", false},
    {Status::recoveryInProgress, "recoveryInProgress", "recovery_in_progress", false},
    {Status::unsupportedLegacyState, "unsupportedLegacyState", "unsupported_legacy_state", false},
}};

bool isText(const Json& value, std::string_view text) { return value.is_string() && value == text; }
bool isUuid(const Json& value) { return access::isCanonicalUuid(value); }
bool isDigest(const Json& value) { return access::isDigest(value); }
bool isPositive(const Json& value) { return access::isGeneration(value); }
bool isGenerationOne(const Json& value) { return value.is_number_integer() && value == 1; }

bool isLineageInstant(const Json& value) {
  if (!access::matchesCanonicalTimestampPattern(value)) return false;
  try {
    access::parseCanonicalTimestamp(value, kMalformedShape);
  } catch (const crypto::FormatError&) {
    return false;
  }
  return true;
}

const Json& member(const Json& document, const char* key) {
  static const Json kAbsent;
  if (!document.is_object()) return kAbsent;
  const auto found = document.find(key);
  return found == document.end() ? kAbsent : *found;
}

void require(bool holds, const char* message) {
  if (!holds) throw crypto::FormatError(message);
}

Json without(Json document, const char* key) {
  document.erase(key);
  return document;
}

// --- The enrolled status, step by step

void checkStatusShape(const Json& document, bool requireTerminalHead) {
  require(access::exactKeys(document, {"contract", "status", "retry", "chain_length", "head_receipt"}),
          kMalformedReceipt);
  const Json& chain = document["chain_length"];
  const bool chainFits = chain.is_null() ? !requireTerminalHead : isPositive(chain);
  require(isText(document["contract"], kLineageStatusContract) && isText(document["status"], "enrolled") &&
              document["retry"].is_boolean() && document["retry"] == false && chainFits &&
              document["head_receipt"].is_object(),
          kMalformedReceipt);
}

void checkReceiptShape(const Json& r) {
  require(access::exactKeys(r, {"contract", "transition_receipt_id", "canonical_principal_id", "transition_mode",
                                "predecessor", "previous_authority", "new_authoritative_umk_key_id",
                                "source_authority_evidence", "recovery_promotion_evidence",
                                "expected_pointer_precondition", "committed_pointer_generation", "request_id",
                                "request_digest", "committed_at", "transition_receipt_digest"}),
          kMalformedReceipt);
  const Json& mode = r["transition_mode"];
  require(isText(r["contract"], kLineageTransitionContract) && isUuid(r["transition_receipt_id"]) &&
              isUuid(r["new_authoritative_umk_key_id"]) && isUuid(r["request_id"]) && isDigest(r["request_digest"]) &&
              isDigest(r["transition_receipt_digest"]) && isNonBlankText(r["canonical_principal_id"]) &&
              (isText(mode, "virgin_bootstrap") || isText(mode, "healthy_checkpoint") ||
               isText(mode, "recovery_promotion")) &&
              isPositive(r["committed_pointer_generation"]) && r["committed_at"].is_string() &&
              r["source_authority_evidence"].is_object() && r["predecessor"].is_object() &&
              r["previous_authority"].is_object() && r["expected_pointer_precondition"].is_object(),
          kMalformedReceipt);
}

void checkEvidence(const Json& e) {
  require(access::exactKeys(e, {"source_authority_anchor_id", "source_authority_anchor_digest",
                                "source_public_key_record_id", "source_public_key_record_generation",
                                "source_keypair_record_digest", "source_public_key_sha256",
                                "source_private_key_wrap_sha256", "authority_establishment_receipt_id",
                                "authority_establishment_receipt_digest"}),
          kMalformedEvidence);
  require(isUuid(e["source_authority_anchor_id"]) && isDigest(e["source_authority_anchor_digest"]) &&
              isUuid(e["source_public_key_record_id"]) && isGenerationOne(e["source_public_key_record_generation"]) &&
              isDigest(e["source_keypair_record_digest"]) && isDigest(e["source_public_key_sha256"]) &&
              isDigest(e["source_private_key_wrap_sha256"]) && isUuid(e["authority_establishment_receipt_id"]) &&
              isDigest(e["authority_establishment_receipt_digest"]),
          kMalformedEvidence);
}

void checkTransitionShape(const Json& r) {
  const Json& precondition = r["expected_pointer_precondition"];
  require(access::exactKeys(precondition, {"generation", "authority"}) &&
              precondition["generation"].is_number_integer() && precondition["authority"].is_object() &&
              isLineageInstant(r["committed_at"]),
          kMalformedShape);
}

const Json kGenesis = {{"kind", "genesis"}, {"marker", "no_predecessor_receipt"}};

bool umkAuthorityIs(const Json& authority, const Json& umkKeyId) {
  return exactMap(authority, Json{{"kind", "umk"}, {"umk_key_id", umkKeyId}});
}

void checkVirgin(const Json& r) {
  const Json& precondition = r["expected_pointer_precondition"];
  require(exactMap(r["predecessor"], kGenesis) &&
              exactMap(r["previous_authority"], Json{{"kind", "absent"}, {"marker", "virgin_no_prior_authority"}}) &&
              precondition["generation"] == 0 &&
              exactMap(precondition["authority"], Json{{"kind", "absent"}, {"marker", "no_personal_pointer"}}) &&
              r["committed_pointer_generation"] == 1 && r["recovery_promotion_evidence"].is_null(),
          kMalformedVirgin);
}

void checkHealthy(const Json& r) {
  const Json& precondition = r["expected_pointer_precondition"];
  require(exactMap(r["predecessor"], kGenesis) &&
              exactMap(r["previous_authority"], Json{{"kind", "absent"}, {"marker", "pre_lineage_healthy_head"}}) &&
              precondition["generation"] == r["committed_pointer_generation"] &&
              umkAuthorityIs(precondition["authority"], r["new_authoritative_umk_key_id"]) &&
              r["recovery_promotion_evidence"].is_null(),
          kMalformedHealthy);
}

void checkPromotionEvidence(const Json& e, const Json& r, const LineageDigest& digest) {
  require(access::exactKeys(e, {"contract", "operation_id", "hold_generation", "expected_observation_version",
                                "source_umk_key_id", "candidate_umk_key_id", "promotion_evidence_digest"}),
          kMalformedPromotion);
  require(isText(e["contract"], kLineagePromotionEvidenceContract) && isUuid(e["operation_id"]) &&
              isUuid(e["hold_generation"]) && isDigest(e["expected_observation_version"]) &&
              e["source_umk_key_id"] == r["previous_authority"]["umk_key_id"] &&
              e["candidate_umk_key_id"] == r["new_authoritative_umk_key_id"] &&
              isDigest(e["promotion_evidence_digest"]),
          kMalformedPromotion);
  require(e["promotion_evidence_digest"] == digest(without(e, "promotion_evidence_digest")), kMalformedPromotion);
}

void checkSuccessor(const Json& r, const LineageDigest& digest) {
  const Json& predecessor = r["predecessor"];
  const Json& previous = r["previous_authority"];
  const Json& precondition = r["expected_pointer_precondition"];
  const bool predecessorFits = access::exactKeys(predecessor, {"kind", "transition_receipt_id",
                                                               "transition_receipt_digest"}) &&
                               isText(predecessor["kind"], "receipt") &&
                               isUuid(predecessor["transition_receipt_id"]) &&
                               isDigest(predecessor["transition_receipt_digest"]);
  const bool previousFits = access::exactKeys(previous, {"kind", "umk_key_id"}) && isText(previous["kind"], "umk") &&
                            isUuid(previous["umk_key_id"]);
  const bool preconditionFits =
      previousFits && precondition["generation"].is_number_integer() &&
      precondition["generation"] == r["committed_pointer_generation"].get<std::int64_t>() - 1 &&
      umkAuthorityIs(precondition["authority"], previous["umk_key_id"]);
  require(predecessorFits && previousFits && preconditionFits && r["recovery_promotion_evidence"].is_object(),
          kMalformedSuccessor);
  checkPromotionEvidence(r["recovery_promotion_evidence"], r, digest);
}

}  // namespace

std::string lineageStatusName(PersonalUmkAuthorityLineageStatus status) {
  if (status == Status::unavailable) return "unavailable";
  for (const StatusName& name : kStatuses) {
    if (name.status == status) return name.name;
  }
  return "unavailable";
}

std::optional<bool> lineageStatusRetry(PersonalUmkAuthorityLineageStatus status) {
  for (const StatusName& name : kStatuses) {
    if (name.status == status) return name.retry;
  }
  return std::nullopt;
}

PersonalUmkAuthorityLineageStatus parseLineageStatus(const Json& document) {
  require(document.is_object() && isText(member(document, "contract"), kLineageStatusContract) &&
              member(document, "status").is_string() && member(document, "retry").is_boolean(),
          kMalformedStatus);
  const StatusName* found = nullptr;
  for (const StatusName& name : kStatuses) {
    if (document["status"] == name.wire) found = &name;
  }
  require(found != nullptr, kMalformedStatus);
  require(document["retry"] == found->retry, kMalformedStatus);
  if (found->status == Status::enrolled) return found->status;
  require(access::exactKeys(document, {"contract", "status", "retry"}), kMalformedStatus);
  return found->status;
}

void checkEnrolledLineageStatus(const Json& document, bool requireTerminalHead, const LineageDigest& digest) {
  checkStatusShape(document, requireTerminalHead);
  const Json& receipt = document["head_receipt"];
  checkReceiptShape(receipt);
  require(receipt["transition_receipt_digest"] == digest(without(receipt, "transition_receipt_digest")),
          kDigestMismatch);
  checkEvidence(receipt["source_authority_evidence"]);
  checkTransitionShape(receipt);
  const Json& mode = receipt["transition_mode"];
  if (mode == "virgin_bootstrap") {
    checkVirgin(receipt);
  } else if (mode == "healthy_checkpoint") {
    checkHealthy(receipt);
  } else {
    checkSuccessor(receipt, digest);
  }
}

Json lineageKeypairEvidence(const Json& receipt) {
  const Json& evidence = receipt["source_authority_evidence"];
  Json bound = evidence;
  bound["canonical_principal_id"] = receipt["canonical_principal_id"];
  bound["source_umk_key_id"] = receipt["new_authoritative_umk_key_id"];
  bound["keypair_algorithm"] = "X25519";
  bound["source_public_key_sha256"] = evidence["source_public_key_sha256"];
  bound["source_private_key_wrap_sha256"] = evidence["source_private_key_wrap_sha256"];
  return bound;
}

void checkLineageReceiptBinding(const Json& receipt, const Json& prepareRequest, const Json& challenge) {
  const Json& selection = member(challenge, "selection");
  require(selection.is_object(), kRebound);
  const Json& evidence = member(receipt, "source_authority_evidence");
  const Json& precondition = member(receipt, "expected_pointer_precondition");
  bool bound = member(receipt, "canonical_principal_id") == member(selection, "canonical_principal_id") &&
               member(receipt, "request_id") == member(prepareRequest, "request_id") &&
               member(receipt, "request_digest") == member(challenge, "request_digest") &&
               isText(member(receipt, "transition_mode"), "healthy_checkpoint") &&
               member(receipt, "new_authoritative_umk_key_id") == member(selection, "current_umk_key_id") &&
               member(precondition, "generation") == member(selection, "pointer_generation") &&
               umkAuthorityIs(member(precondition, "authority"), member(selection, "current_umk_key_id"));
  for (const char* key : {"source_authority_anchor_id", "source_authority_anchor_digest", "source_public_key_record_id",
                          "source_public_key_record_generation", "source_keypair_record_digest",
                          "source_public_key_sha256", "source_private_key_wrap_sha256"}) {
    bound = bound && member(evidence, key) == member(selection, key);
  }
  require(bound, kRebound);
}

bool validCheckpointSelection(const Json& s) {
  if (!access::exactKeys(s, {"contract", "canonical_principal_id", "pointer_generation", "current_umk_key_id",
                             "source_umk_key_id", "source_authority_anchor_id", "source_authority_anchor_digest",
                             "source_public_key_record_id", "source_public_key_record_generation",
                             "keypair_algorithm", "source_public_key_sha256", "source_private_key_wrap_sha256",
                             "source_keypair_record_digest", "checkpoint_precondition_version"})) {
    return false;
  }
  return isText(s["contract"], kCheckpointSelectionContract) && isNonBlankText(s["canonical_principal_id"]) &&
         isPositive(s["pointer_generation"]) && isUuid(s["current_umk_key_id"]) &&
         s["source_umk_key_id"] == s["current_umk_key_id"] && isUuid(s["source_authority_anchor_id"]) &&
         isDigest(s["source_authority_anchor_digest"]) && isUuid(s["source_public_key_record_id"]) &&
         isGenerationOne(s["source_public_key_record_generation"]) && isText(s["keypair_algorithm"], "X25519") &&
         isDigest(s["source_public_key_sha256"]) && isDigest(s["source_private_key_wrap_sha256"]) &&
         isDigest(s["source_keypair_record_digest"]) && isDigest(s["checkpoint_precondition_version"]);
}

crypto::Bytes checkpointB64(const Json& value, std::size_t length) {
  return access::decodeBase64UrlField(value, kMalformedPersistedBytes, {length, false});
}

bool exactMap(const Json& a, const Json& b) {
  if (a.is_object() || b.is_object()) {
    if (!a.is_object() || !b.is_object() || a.size() != b.size()) return false;
    for (const auto& item : a.items()) {
      const auto other = b.find(item.key());
      if (other == b.end() || !exactMap(item.value(), *other)) return false;
    }
    return true;
  }
  if (a.is_array() || b.is_array()) {
    if (!a.is_array() || !b.is_array() || a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (!exactMap(a[i], b[i])) return false;
    }
    return true;
  }
  return a == b;
}

void validatePersistedCheckpointCommit(const Json& prepareRequest, const Json& challenge, const Json& commit,
                                       const LineageDigest& digest) {
  const Json& requestId = member(prepareRequest, "request_id");
  const bool challengeFits =
      requestId.is_string() &&
      access::exactKeys(challenge, {"contract", "request_id", "request_digest", "challenge_id", "selection",
                                    "server_ephemeral_public_key", "hkdf_salt", "aes_gcm_nonce",
                                    "encrypted_proof_secret", "issued_at", "expires_at", "challenge_digest"}) &&
      isText(challenge["contract"], kCheckpointChallengeContract) && challenge["request_id"] == requestId &&
      isDigest(challenge["request_digest"]) && isUuid(challenge["challenge_id"]) &&
      challenge["selection"].is_object() && validCheckpointSelection(challenge["selection"]) &&
      isLineageInstant(challenge["issued_at"]) && isLineageInstant(challenge["expires_at"]) &&
      isDigest(challenge["challenge_digest"]);
  require(challengeFits, kMalformedPersistedCommit);
  const bool commitFits =
      access::exactKeys(commit, {"contract", "request_id", "challenge_id", "challenge_digest", "proof_secret"}) &&
      isText(commit["contract"], kCheckpointCommitContract) && commit["request_id"] == requestId &&
      commit["challenge_id"] == challenge["challenge_id"] &&
      commit["challenge_digest"] == challenge["challenge_digest"];
  require(commitFits, kMalformedPersistedCommit);
  checkpointB64(challenge["server_ephemeral_public_key"], 32);
  checkpointB64(challenge["hkdf_salt"], 16);
  checkpointB64(challenge["aes_gcm_nonce"], 12);
  checkpointB64(challenge["encrypted_proof_secret"], 48);
  checkpointB64(commit["proof_secret"], 32);
  const Instant issuedAt = access::parseCanonicalTimestamp(challenge["issued_at"], kMalformedPersistedChallenge);
  const Instant expiresAt = access::parseCanonicalTimestamp(challenge["expires_at"], kMalformedPersistedChallenge);
  require(expiresAt - issuedAt == kChallengeWindow &&
              challenge["challenge_digest"] == digest(without(challenge, "challenge_digest")),
          kMalformedPersistedChallenge);
}

Json checkpointPrepareRequest(const std::string& requestId) {
  return {{"contract", kCheckpointPrepareContract}, {"request_id", requestId}};
}

}  // namespace qv::authority
