#include "quillvane/services/access/personal_dek_activation_contract.h"

#include <vector>

#include "quillvane/services/access/personal_canonical_json.h"
#include "quillvane/services/profile/journals/journal_store_core.h"
#include "quillvane_crypto/errors.h"

namespace qv::access {

namespace {

constexpr const char* kUnexpectedKeys = "Activation projection has unexpected keys.";
constexpr const char* kMalformedSelectionRequest = "Malformed activation selection request.";
constexpr const char* kMalformedSelectionResponse = "Malformed activation selection response.";
constexpr const char* kSelectionBinding = "Activation selection binding mismatch.";
constexpr const char* kMalformedRequest = "Malformed Personal DEK activation request.";
constexpr const char* kMalformedResponse = "Malformed Personal DEK activation response.";
constexpr const char* kMalformedReceipt = "Malformed Personal DEK activation receipt.";

[[noreturn]] void fail(const char* message) { throw crypto::FormatError(message); }

void require(bool condition, const char* message) {
  if (!condition) fail(message);
}

void requireKeys(const Json& document, const std::vector<std::string>& keys) {
  require(exactKeys(document, keys), kUnexpectedKeys);
}

void requireUuid(const Json& value) { require(isCanonicalUuid(value), "Expected lowercase UUID."); }
void requireDigest(const Json& value) { require(isDigest(value), "Expected lowercase SHA-256."); }
void requirePositive(const Json& value) { require(isGeneration(value), "Expected positive integer."); }

bool isPrincipal(const Json& value) { return value.is_string() && !value.get_ref<const std::string&>().empty(); }

bool isInstant(const Json& value) { return matchesCanonicalTimestampPattern(value); }

// Fails with the contract's own canonical-form messages.
bool canonicalBuilds(const Json& value) {
  try {
    canonicalPersonalDekActivationValue(value);
    return true;
  } catch (const crypto::FormatError&) {
    return false;
  }
}

void checkPredecessor(const Json& predecessor) {
  if (predecessor.value("kind", Json()) == "genesis") {
    requireKeys(predecessor, {"kind", "marker"});
    require(predecessor["marker"] == "no_predecessor_receipt", "Malformed genesis predecessor.");
    return;
  }
  requireKeys(predecessor, {"kind", "receipt_id", "receipt_digest"});
  requireUuid(predecessor["receipt_id"]);
  requireDigest(predecessor["receipt_digest"]);
  require(predecessor["kind"] == "receipt", "Malformed receipt predecessor.");
}

void checkExpectedPointer(const Json& pointer) {
  if (pointer.value("kind", Json()) == "absent") {
    requireKeys(pointer, {"kind", "marker", "generation"});
    const Json& generation = pointer["generation"];
    require(pointer["marker"] == "no_personal_active_dek_pointer" && generation.is_number_integer() &&
                generation == 0,
            "Malformed absent pointer.");
    return;
  }
  requireKeys(pointer, {"kind", "dek_id", "generation"});
  require(pointer["kind"] == "dek", "Malformed expected pointer.");
  requireUuid(pointer["dek_id"]);
  requirePositive(pointer["generation"]);
}

void checkCandidate(const Json& candidate) {
  requireKeys(candidate, {"dek_id", "generation"});
  requireUuid(candidate["dek_id"]);
  requirePositive(candidate["generation"]);
}

void checkUmkHead(const Json& head) {
  requireKeys(head, {"receipt_id", "umk_key_id", "source_public_key_record_generation", "committed_pointer_generation",
                     "receipt_digest"});
  requireUuid(head["receipt_id"]);
  requireUuid(head["umk_key_id"]);
  requirePositive(head["source_public_key_record_generation"]);
  requirePositive(head["committed_pointer_generation"]);
  requireDigest(head["receipt_digest"]);
}

void checkProposedWrap(const Json& wrap) {
  require(wrap.is_object(), "Malformed proposed activation wrap.");
  requireKeys(wrap, {"umk_key_id", "ciphertext", "metadata"});
  requireUuid(wrap["umk_key_id"]);
  const Json& ciphertext = wrap["ciphertext"];
  const bool blank = !ciphertext.is_string() ||
                     ciphertext.get_ref<const std::string&>().find_first_not_of(" \t\r\n\f\v") == std::string::npos;
  require(!blank && wrap["metadata"].is_object(), "Malformed proposed activation wrap.");
  canonicalPersonalDekActivationValue(wrap["metadata"]);
}

void checkPreviousAuthority(const Json& authority) {
  if (authority.value("kind", Json()) == "dek") {
    requireKeys(authority, {"kind", "dek_id", "pointer_generation"});
    requireUuid(authority["dek_id"]);
    requirePositive(authority["pointer_generation"]);
    return;
  }
  requireKeys(authority, {"kind", "marker"});
  const Json& marker = authority["marker"];
  require(authority["kind"] == "absent" &&
              (marker == "virgin_no_prior_personal_dek" || marker == "pre_lineage_healthy_head"),
          "Malformed previous authority.");
}

void checkCandidateAuthority(const Json& authority) {
  requireKeys(authority, {"dek_id", "pointer_generation"});
  requireUuid(authority["dek_id"]);
  requirePositive(authority["pointer_generation"]);
}

struct EvidenceRule {
  std::vector<std::string> uuids;
  std::vector<std::string> integers;
  std::vector<std::string> digests;
};

EvidenceRule evidenceRuleOf(const std::string& mode) {
  if (mode == "virgin_bootstrap") {
    return {{"source_authority_establishment_receipt_id", "umk_transition_receipt_id", "content_key_id", "dek_wrap_id"},
            {},
            {"dek_wrap_readback_digest", "transition_selection_digest"}};
  }
  if (mode == "ordinary_rotation") {
    return {{"source_dek_id", "candidate_dek_id", "content_key_id", "dek_wrap_id"},
            {"source_generation", "candidate_generation"},
            {"dek_wrap_readback_digest", "coverage_digest", "transition_selection_digest"}};
  }
  return {{"operation_id", "hold_generation", "umk_transition_receipt_id", "candidate_staging_receipt_id",
           "source_dek_id", "candidate_dek_id"},
          {"source_generation", "candidate_generation"},
          {"umk_transition_receipt_digest", "candidate_staging_receipt_digest", "resolved_history_artifact_digest",
           "coverage_digest"}};
}

void checkModeEvidence(const Json& evidence, const std::string& mode) {
  const EvidenceRule rule = evidenceRuleOf(mode);
  std::vector<std::string> keys = rule.uuids;
  keys.insert(keys.end(), rule.integers.begin(), rule.integers.end());
  keys.insert(keys.end(), rule.digests.begin(), rule.digests.end());
  requireKeys(evidence, keys);
  for (const std::string& key : rule.uuids) requireUuid(evidence[key]);
  for (const std::string& key : rule.integers) requirePositive(evidence[key]);
  for (const std::string& key : rule.digests) requireDigest(evidence[key]);
}

bool isSelectionMode(const Json& mode) { return mode == "virgin_bootstrap" || mode == "ordinary_rotation"; }
bool isTransitionMode(const Json& mode) { return isSelectionMode(mode) || mode == "recovery_promotion"; }

}  // namespace

std::string personalDekActivationDigest(const Json& document, std::string_view member) {
  return contractDigest(document, member, kActivationCanonicalWording);
}

Json validatePersonalDekActivationSelectionRequest(const Json& document) {
  std::vector<std::string> keys = {"contract",  "request_id", "canonical_principal_id", "transition_mode",
                                   "candidate", "selection_request_digest"};
  const bool bootstrap = document.is_object() && document.value("transition_mode", Json()) == "virgin_bootstrap";
  if (bootstrap) keys.emplace_back("proposed_wrap");
  requireKeys(document, keys);
  require(document["contract"] == kActivationSelectionRequestContract && isSelectionMode(document["transition_mode"]) &&
              isPrincipal(document["canonical_principal_id"]),
          kMalformedSelectionRequest);
  requireUuid(document["request_id"]);
  requireDigest(document["selection_request_digest"]);
  const Json& candidate = document["candidate"];
  require(candidate.is_object(), "Malformed activation selection candidate.");
  requireKeys(candidate, {"dek_id"});
  requireUuid(candidate["dek_id"]);
  if (bootstrap) checkProposedWrap(document["proposed_wrap"]);
  require(personalDekActivationDigest(document, "selection_request_digest") == document["selection_request_digest"],
          "Activation selection digest mismatch.");
  return document;
}

Json validatePersonalDekActivationSelectionResponse(const Json& response, const Json& selectionRequest) {
  requireKeys(response, {"contract", "status", "selection", "selection_digest"});
  require(response["contract"] == kActivationSelectionResponseContract && response["status"] == "eligible" &&
              response["selection"].is_object(),
          kMalformedSelectionResponse);
  const Json& selection = response["selection"];
  requireKeys(selection, {"contract", "request_id", "selection_request_digest", "canonical_principal_id",
                          "transition_mode", "predecessor", "expected_pointer", "candidate", "umk_lineage_head",
                          "mode_evidence"});
  const Json& request = selectionRequest;
  require(selection["contract"] == kActivationSelectionContract && selection["request_id"] == request["request_id"] &&
              selection["selection_request_digest"] == request["selection_request_digest"] &&
              selection["canonical_principal_id"] == request["canonical_principal_id"] &&
              selection["transition_mode"] == request["transition_mode"] && response["selection_digest"].is_string() &&
              selection["predecessor"].is_object() && selection["expected_pointer"].is_object() &&
              selection["candidate"].is_object() && selection["umk_lineage_head"].is_object() &&
              selection["mode_evidence"].is_object() && canonicalBuilds(selection),
          kSelectionBinding);
  require(personalDekActivationDigest(selection, "") == response["selection_digest"], kSelectionBinding);
  checkPredecessor(selection["predecessor"]);
  checkExpectedPointer(selection["expected_pointer"]);
  checkCandidate(selection["candidate"]);
  checkUmkHead(selection["umk_lineage_head"]);
  require(selection["candidate"]["dek_id"] == request["candidate"]["dek_id"], "Activation selection candidate mismatch.");
  const std::string mode = selection["transition_mode"].get<std::string>();
  if (mode == "virgin_bootstrap") {
    require(request["proposed_wrap"]["umk_key_id"] == selection["umk_lineage_head"]["umk_key_id"],
            "Activation selection UMK mismatch.");
  }
  Json evidence = selection["mode_evidence"];
  evidence["transition_selection_digest"] = response["selection_digest"];
  checkModeEvidence(evidence, mode);
  return response;
}

Json validatePersonalDekActivationRequest(const Json& document) {
  requireKeys(document, {"contract", "request_id", "canonical_principal_id", "transition_mode", "predecessor",
                         "expected_pointer", "candidate", "umk_lineage_head", "mode_evidence", "request_digest"});
  bool wellFormed = document["contract"] == kActivationRequestContract && isCanonicalUuid(document["request_id"]) &&
                    isDigest(document["request_digest"]) && isPrincipal(document["canonical_principal_id"]) &&
                    isTransitionMode(document["transition_mode"]);
  for (const char* member : {"predecessor", "expected_pointer", "candidate", "umk_lineage_head", "mode_evidence"}) {
    wellFormed = wellFormed && document[member].is_object();
  }
  require(wellFormed, kMalformedRequest);
  require(personalDekActivationDigest(document, "request_digest") == document["request_digest"], kMalformedRequest);
  const std::string mode = document["transition_mode"].get<std::string>();
  const Json& evidence = document["mode_evidence"];
  const Json& predecessor = document["predecessor"];
  const Json& pointer = document["expected_pointer"];
  const Json& candidate = document["candidate"];
  checkModeEvidence(evidence, mode);
  checkPredecessor(predecessor);
  checkExpectedPointer(pointer);
  checkCandidate(candidate);
  checkUmkHead(document["umk_lineage_head"]);
  if (mode == "virgin_bootstrap") {
    require(predecessor["kind"] == "genesis" && pointer["kind"] == "absent" && candidate["generation"] == 1,
            "Malformed bootstrap relationship.");
  } else {
    const std::int64_t expected = pointer["generation"].is_number_integer() ? pointer["generation"].get<std::int64_t>() : 0;
    require(predecessor["kind"] == "receipt" && pointer["kind"] == "dek" && candidate["generation"] == expected + 1 &&
                evidence["source_dek_id"] == pointer["dek_id"] && evidence["source_generation"] == pointer["generation"] &&
                evidence["candidate_dek_id"] == candidate["dek_id"] &&
                evidence["candidate_generation"] == candidate["generation"],
            "Malformed successor relationship.");
  }
  return document;
}

Json validatePersonalDekActivationResponse(const Json& response, const Json& request) {
  requireKeys(response, {"contract", "status", "request_id", "request_digest", "transition_mode", "activation_receipt"});
  require(response["contract"] == kActivationResponseContract && response["status"] == "committed" &&
              response["request_id"] == request["request_id"] && response["request_digest"] == request["request_digest"] &&
              response["transition_mode"] == request["transition_mode"] && response["activation_receipt"].is_object(),
          kMalformedResponse);
  const Json& receipt = response["activation_receipt"];
  requireKeys(receipt, {"contract", "receipt_id", "request_id", "request_digest", "canonical_principal_id",
                        "transition_mode", "predecessor", "previous_authority", "candidate_authority",
                        "umk_lineage_head", "expected_pointer", "mode_evidence", "committed_at",
                        "transition_receipt_digest"});
  bool bound = receipt["contract"] == kActivationReceiptContract;
  for (const char* member : {"request_id", "request_digest", "canonical_principal_id", "transition_mode"}) {
    bound = bound && receipt[member] == request[member];
  }
  for (const char* member : {"predecessor", "expected_pointer", "umk_lineage_head", "mode_evidence"}) {
    bound = bound && journals::deepEqual(receipt[member], request[member]);
  }
  bound = bound && isCanonicalUuid(receipt["receipt_id"]) && receipt["previous_authority"].is_object() &&
          receipt["candidate_authority"].is_object() && isInstant(receipt["committed_at"]) &&
          isDigest(receipt["transition_receipt_digest"]) && canonicalBuilds(receipt);
  require(bound, kMalformedReceipt);
  require(personalDekActivationDigest(receipt, "transition_receipt_digest") == receipt["transition_receipt_digest"],
          kMalformedReceipt);
  checkPreviousAuthority(receipt["previous_authority"]);
  checkCandidateAuthority(receipt["candidate_authority"]);
  const Json& authority = receipt["candidate_authority"];
  require(authority["dek_id"] == request["candidate"]["dek_id"] &&
              authority["pointer_generation"] == request["candidate"]["generation"],
          "Activation receipt changed the candidate.");
  return response;
}

}  // namespace qv::access
