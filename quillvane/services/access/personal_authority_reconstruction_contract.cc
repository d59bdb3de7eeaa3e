#include "quillvane/services/access/personal_authority_reconstruction_contract.h"

#include <algorithm>
#include <array>
#include <set>

#include "quillvane/services/access/personal_canonical_json.h"
#include "quillvane_crypto/errors.h"

namespace qv::access {

namespace {

constexpr const char* kUnexpectedKeys = "Reconstruction projection has unexpected keys.";
constexpr const char* kMalformedPreflightRequest = "Malformed Personal authority reconstruction preflight request.";
constexpr const char* kMalformedPreflight = "Malformed Personal authority reconstruction preflight.";
constexpr const char* kMalformedRequest = "Malformed Personal authority reconstruction request.";
constexpr const char* kMalformedResponse = "Malformed Personal authority reconstruction response.";
constexpr const char* kMalformedReceipt = "Malformed Personal authority reconstruction receipt.";
constexpr const char* kMalformedError = "Malformed Personal authority reconstruction error.";

constexpr std::array<std::string_view, 17> kErrorCodes = {
    "invalid_reconstruction_request", "invalid_reconstruction_proof", "principal_mismatch",
    "requested_state_mismatch",       "missing_umk_lineage",          "incomplete_umk_lineage",
    "forked_umk_lineage",             "missing_dek_lineage",          "incomplete_dek_lineage",
    "forked_dek_lineage",             "lineage_principal_mismatch",   "lineage_head_binding_mismatch",
    "unsupported_legacy_state",       "recovery_in_progress",         "pointer_conflict",
    "authority_changed",              "reconstruction_request_conflict"};

[[noreturn]] void fail(const char* message) { throw crypto::FormatError(message); }

void require(bool condition, const char* message) {
  if (!condition) fail(message);
}

void requireKeys(const Json& document, std::initializer_list<std::string_view> keys) {
  require(exactKeys(document, keys), kUnexpectedKeys);
}

bool isPrincipal(const Json& value) {
  if (!value.is_string()) return false;
  const std::string& text = value.get_ref<const std::string&>();
  if (text.empty() || text.find('\0') != std::string::npos) return false;
  constexpr const char* kBlanks = " \t\r\n\f\v";
  return text.find_first_not_of(kBlanks) == 0 && text.find_last_not_of(kBlanks) == text.size() - 1;
}

bool isMode(const Json& value) { return value == "umk" || value == "dek" || value == "umk_and_dek"; }

std::set<std::string> slotsOf(const std::string& mode) {
  if (mode == "umk") return {"umk"};
  if (mode == "dek") return {"dek"};
  return {"umk", "dek"};
}

// The preflight request a request stands on: its own id, principal and mode.
Json preflightRequestOf(const Json& request) {
  return Json{{"contract", kReconstructionPreflightRequestContract},
              {"request_id", request["request_id"]},
              {"canonical_principal_id", request["canonical_principal_id"]},
              {"requested_reconstruction", request["requested_reconstruction"]}};
}

void checkUmkHead(const Json& head) {
  requireKeys(head, {"transition_receipt_id", "transition_receipt_digest", "umk_key_id", "committed_pointer_generation"});
  require(isCanonicalUuid(head["transition_receipt_id"]) && isDigest(head["transition_receipt_digest"]) &&
              isCanonicalUuid(head["umk_key_id"]) && isGeneration(head["committed_pointer_generation"]),
          "Malformed UMK reconstruction head.");
}

void checkDekHead(const Json& head) {
  requireKeys(head, {"receipt_id", "transition_receipt_digest", "dek_id", "pointer_generation",
                     "umk_transition_receipt_id", "umk_transition_receipt_digest", "umk_key_id",
                     "umk_committed_pointer_generation"});
  require(isCanonicalUuid(head["receipt_id"]) && isDigest(head["transition_receipt_digest"]) &&
              isCanonicalUuid(head["dek_id"]) && isGeneration(head["pointer_generation"]) &&
              isCanonicalUuid(head["umk_transition_receipt_id"]) && isDigest(head["umk_transition_receipt_digest"]) &&
              isCanonicalUuid(head["umk_key_id"]) && isGeneration(head["umk_committed_pointer_generation"]),
          "Malformed DEK reconstruction head.");
}

// One slot of the pointer observation; true when it reports the pointer absent.
bool readObservation(const Json& observation, const std::string& slot) {
  require(observation.is_object(), "Malformed pointer observation.");
  if (observation.value("kind", Json()) == "absent") {
    requireKeys(observation, {"kind", "marker"});
    const char* marker = slot == "umk" ? "no_personal_umk_pointer" : "no_personal_active_dek_pointer";
    require(observation["marker"] == marker, "Malformed absent pointer observation.");
    return true;
  }
  const std::string_view idMember = slot == "umk" ? "umk_key_id" : "dek_id";
  requireKeys(observation, {"kind", idMember, "generation"});
  require(observation["kind"] == slot && isCanonicalUuid(observation[std::string(idMember)]) &&
              isGeneration(observation["generation"]),
          "Malformed present pointer observation.");
  return false;
}

}  // namespace

Json canonicalPersonalAuthorityReconstructionValue(const Json& value) {
  return canonicalContractValue(value, kReconstructionCanonicalWording);
}

crypto::Bytes canonicalPersonalAuthorityReconstructionBytes(const Json& value) {
  return canonicalContractBytes(value, kReconstructionCanonicalWording);
}

std::string personalAuthorityReconstructionDigest(const Json& document, std::string_view member) {
  return contractDigest(document, member, kReconstructionCanonicalWording);
}

Json validatePersonalAuthorityReconstructionPreflightRequest(const Json& document) {
  requireKeys(document, {"contract", "request_id", "canonical_principal_id", "requested_reconstruction"});
  require(document["contract"] == kReconstructionPreflightRequestContract && isUuid4(document["request_id"]) &&
              isPrincipal(document["canonical_principal_id"]) && isMode(document["requested_reconstruction"]),
          kMalformedPreflightRequest);
  return document;
}

Json validatePersonalAuthorityReconstructionPreflight(const Json& preflight, const Json& preflightRequest) {
  requireKeys(preflight, {"contract", "status", "request_id", "canonical_principal_id", "requested_reconstruction",
                          "umk_lineage_head", "dek_lineage_head", "pointer_observation", "recovery_observation",
                          "proof_digest"});
  require(preflight["contract"] == kReconstructionPreflightContract && preflight["status"] == "eligible" &&
              isUuid4(preflight["request_id"]) && isPrincipal(preflight["canonical_principal_id"]) &&
              isMode(preflight["requested_reconstruction"]) && preflight["umk_lineage_head"].is_object() &&
              preflight["dek_lineage_head"].is_object() && preflight["pointer_observation"].is_object() &&
              preflight["recovery_observation"].is_object() && isDigest(preflight["proof_digest"]),
          kMalformedPreflight);
  require(personalAuthorityReconstructionDigest(preflight, "proof_digest") == preflight["proof_digest"],
          kMalformedPreflight);

  const Json& umk = preflight["umk_lineage_head"];
  const Json& dek = preflight["dek_lineage_head"];
  checkUmkHead(umk);
  checkDekHead(dek);
  require(dek["umk_transition_receipt_id"] == umk["transition_receipt_id"] &&
              dek["umk_transition_receipt_digest"] == umk["transition_receipt_digest"] &&
              dek["umk_key_id"] == umk["umk_key_id"] &&
              dek["umk_committed_pointer_generation"] == umk["committed_pointer_generation"],
          "Reconstruction lineage heads disagree.");

  const Json& observation = preflight["pointer_observation"];
  requireKeys(observation, {"umk", "dek"});
  std::set<std::string> absent;
  for (const char* slot : {"umk", "dek"}) {
    if (readObservation(observation[slot], slot)) absent.insert(slot);
  }
  require(absent == slotsOf(preflight["requested_reconstruction"].get<std::string>()),
          "Reconstruction requested state changed.");
  const Json& umkSeen = observation["umk"];
  if (umkSeen["kind"] == "umk") {
    require(umkSeen["umk_key_id"] == umk["umk_key_id"] && umkSeen["generation"] == umk["committed_pointer_generation"],
            "Reconstruction UMK observation changed.");
  }
  const Json& dekSeen = observation["dek"];
  if (dekSeen["kind"] == "dek") {
    require(dekSeen["dek_id"] == dek["dek_id"] && dekSeen["generation"] == dek["pointer_generation"],
            "Reconstruction DEK observation changed.");
  }

  const Json& recovery = preflight["recovery_observation"];
  requireKeys(recovery, {"kind", "marker"});
  require(recovery["kind"] == "none" && recovery["marker"] == "no_active_personal_recovery",
          "Malformed reconstruction recovery state.");

  const Json request = validatePersonalAuthorityReconstructionPreflightRequest(preflightRequest);
  require(preflight["request_id"] == request["request_id"] &&
              preflight["canonical_principal_id"] == request["canonical_principal_id"] &&
              preflight["requested_reconstruction"] == request["requested_reconstruction"],
          "Reconstruction preflight binding changed.");
  return preflight;
}

Json validatePersonalAuthorityReconstructionRequest(const Json& document) {
  requireKeys(document, {"contract", "request_id", "canonical_principal_id", "requested_reconstruction", "preflight",
                         "request_digest"});
  require(document["contract"] == kReconstructionRequestContract && isUuid4(document["request_id"]) &&
              isPrincipal(document["canonical_principal_id"]) && isMode(document["requested_reconstruction"]) &&
              isDigest(document["request_digest"]) && document["preflight"].is_object(),
          kMalformedRequest);
  require(personalAuthorityReconstructionDigest(document, "request_digest") == document["request_digest"],
          kMalformedRequest);
  validatePersonalAuthorityReconstructionPreflight(document["preflight"], preflightRequestOf(document));
  return document;
}

Json validatePersonalAuthorityReconstructionResponse(const Json& response, const Json& request) {
  requireKeys(response, {"contract", "status", "request_id", "request_digest", "reconstruction_receipt"});
  const Json checked = validatePersonalAuthorityReconstructionRequest(request);
  require(response["contract"] == kReconstructionResponseContract && response["status"] == "committed" &&
              response["request_id"] == checked["request_id"] &&
              response["request_digest"] == checked["request_digest"] &&
              response["reconstruction_receipt"].is_object(),
          kMalformedResponse);
  validatePersonalAuthorityReconstructionReceipt(response["reconstruction_receipt"], checked);
  return response;
}

Json validatePersonalAuthorityReconstructionReceipt(const Json& receipt, const Json& request) {
  requireKeys(receipt, {"contract", "reconstruction_receipt_id", "request_id", "request_digest",
                        "canonical_principal_id", "reconstruction_mode", "proof", "created_pointers", "committed_at",
                        "reconstruction_receipt_digest"});
  const Json checked = validatePersonalAuthorityReconstructionRequest(request);
  require(receipt["contract"] == kReconstructionReceiptContract && isUuid4(receipt["reconstruction_receipt_id"]) &&
              receipt["request_id"] == checked["request_id"] &&
              receipt["request_digest"] == checked["request_digest"] &&
              receipt["canonical_principal_id"] == checked["canonical_principal_id"] &&
              receipt["reconstruction_mode"] == checked["requested_reconstruction"] &&
              receipt["proof"].is_object() && receipt["created_pointers"].is_object() &&
              isCanonicalTimestamp(receipt["committed_at"]) && isDigest(receipt["reconstruction_receipt_digest"]),
          kMalformedReceipt);
  require(personalAuthorityReconstructionDigest(receipt, "reconstruction_receipt_digest") ==
              receipt["reconstruction_receipt_digest"],
          kMalformedReceipt);

  validatePersonalAuthorityReconstructionPreflight(receipt["proof"], preflightRequestOf(checked));
  require(canonicalPersonalAuthorityReconstructionJson(receipt["proof"]) ==
              canonicalPersonalAuthorityReconstructionJson(checked["preflight"]),
          "Reconstruction receipt proof changed.");

  const std::string mode = checked["requested_reconstruction"].get<std::string>();
  const Json& created = receipt["created_pointers"];
  const Json& heads = checked["preflight"];
  if (mode == "umk") requireKeys(created, {"umk"});
  if (mode == "dek") requireKeys(created, {"dek"});
  if (mode == "umk_and_dek") requireKeys(created, {"umk", "dek"});
  if (created.contains("umk")) {
    const Json& umk = created["umk"];
    const Json& head = heads["umk_lineage_head"];
    require(exactKeys(umk, {"kind", "umk_key_id", "generation"}) && umk["kind"] == "umk" &&
                umk["umk_key_id"] == head["umk_key_id"] && umk["generation"] == head["committed_pointer_generation"],
            "Malformed created UMK pointer.");
  }
  if (created.contains("dek")) {
    const Json& dek = created["dek"];
    const Json& head = heads["dek_lineage_head"];
    require(exactKeys(dek, {"kind", "dek_id", "generation"}) && dek["kind"] == "dek" &&
                dek["dek_id"] == head["dek_id"] && dek["generation"] == head["pointer_generation"],
            "Malformed created DEK pointer.");
  }
  return receipt;
}

Json validatePersonalAuthorityReconstructionError(const Json& document,
                                                  const std::optional<std::string>& expectedRequestId) {
  requireKeys(document, {"contract", "status", "code", "request_id", "retryable"});
  const Json& code = document["code"];
  const bool knownCode =
      code.is_string() && std::find(kErrorCodes.begin(), kErrorCodes.end(), code.get<std::string>()) != kErrorCodes.end();
  const Json& requestId = document["request_id"];
  require(document["contract"] == kReconstructionErrorContract && document["status"] == "rejected" && knownCode &&
              (requestId.is_null() || isUuid4(requestId)) && document["retryable"].is_boolean() && !document["retryable"].get<bool>(),
          kMalformedError);
  if (expectedRequestId) require(requestId == *expectedRequestId, kMalformedError);
  return document;
}

}  // namespace qv::access
