// Valid documents of the authority reconstruction and the DEK activation
// exchanges, with their digests, for tests that change one value at a time.
#pragma once

#include <functional>
#include <string>

#include "quillvane/services/access/personal_authority_reconstruction_contract.h"
#include "quillvane/services/access/personal_dek_activation_contract.h"
#include "quillvane_crypto/errors.h"

namespace qv::access::test {

inline constexpr const char* kRequestId = "0f8fad5b-d9cb-469f-a165-70867728950e";
inline constexpr const char* kPrincipal = "alice";
inline constexpr const char* kUmkKeyId = "3b241101-e2bb-4255-8caf-4136c566a962";
inline constexpr const char* kDekId = "9d8e7f6a-5b4c-4d3e-8f2a-1b0c9d8e7f6a";
inline constexpr const char* kCandidateDekId = "c4f3b2a1-0e9d-4c8b-a7f6-e5d4c3b2a190";
inline const std::string kDigestA(64, 'a');
inline const std::string kDigestB(64, 'b');

// `document` after `change`.
inline Json changed(Json document, const std::function<void(Json&)>& change) {
  change(document);
  return document;
}

// The message of the `Error` that `act` throws, "" when it succeeds.
template <class Error = crypto::FormatError>
std::string failureOf(const std::function<void()>& act) {
  try {
    act();
  } catch (const Error& error) {
    return error.what();
  }
  return "";
}

// `document` with `member` set to the digest of the rest.
inline Json sealedReconstruction(Json document, const char* member) {
  document[member] = personalAuthorityReconstructionDigest(document, member);
  return document;
}
inline Json sealedActivation(Json document, const char* member) {
  document[member] = personalDekActivationDigest(document, member);
  return document;
}

// ---- Authority reconstruction

inline Json preflightRequest(const std::string& mode = "umk_and_dek") {
  return Json{{"contract", kReconstructionPreflightRequestContract},
              {"request_id", kRequestId},
              {"canonical_principal_id", kPrincipal},
              {"requested_reconstruction", mode}};
}

inline Json preflight(const std::string& mode = "umk_and_dek") {
  const Json umkHead = {{"transition_receipt_id", "11111111-2222-4333-8444-555555555555"},
                        {"transition_receipt_digest", kDigestA},
                        {"umk_key_id", kUmkKeyId},
                        {"committed_pointer_generation", 3}};
  const Json dekHead = {{"receipt_id", "66666666-7777-4888-9999-aaaaaaaaaaaa"},
                        {"transition_receipt_digest", kDigestB},
                        {"dek_id", kDekId},
                        {"pointer_generation", 7},
                        {"umk_transition_receipt_id", "11111111-2222-4333-8444-555555555555"},
                        {"umk_transition_receipt_digest", kDigestA},
                        {"umk_key_id", kUmkKeyId},
                        {"umk_committed_pointer_generation", 3}};
  const bool umkMissing = mode != "dek";
  const bool dekMissing = mode != "umk";
  const Json umkSeen = umkMissing ? Json{{"kind", "absent"}, {"marker", "no_personal_umk_pointer"}}
                                  : Json{{"kind", "umk"}, {"umk_key_id", kUmkKeyId}, {"generation", 3}};
  const Json dekSeen = dekMissing ? Json{{"kind", "absent"}, {"marker", "no_personal_active_dek_pointer"}}
                                  : Json{{"kind", "dek"}, {"dek_id", kDekId}, {"generation", 7}};
  Json document = {{"contract", kReconstructionPreflightContract},
                   {"status", "eligible"},
                   {"request_id", kRequestId},
                   {"canonical_principal_id", kPrincipal},
                   {"requested_reconstruction", mode},
                   {"umk_lineage_head", umkHead},
                   {"dek_lineage_head", dekHead},
                   {"pointer_observation", {{"umk", umkSeen}, {"dek", dekSeen}}},
                   {"recovery_observation", {{"kind", "none"}, {"marker", "no_active_personal_recovery"}}}};
  return sealedReconstruction(std::move(document), "proof_digest");
}

inline Json reconstructionRequest(const Json& checkedPreflight = preflight()) {
  Json document = {{"contract", kReconstructionRequestContract},
                   {"request_id", checkedPreflight["request_id"]},
                   {"canonical_principal_id", checkedPreflight["canonical_principal_id"]},
                   {"requested_reconstruction", checkedPreflight["requested_reconstruction"]},
                   {"preflight", checkedPreflight}};
  return sealedReconstruction(std::move(document), "request_digest");
}

inline Json reconstructionReceipt(const Json& request = reconstructionRequest()) {
  const Json& proof = request["preflight"];
  const std::string mode = request["requested_reconstruction"].get<std::string>();
  Json created = Json::object();
  if (mode != "dek") {
    created["umk"] = {{"kind", "umk"},
                      {"umk_key_id", proof["umk_lineage_head"]["umk_key_id"]},
                      {"generation", proof["umk_lineage_head"]["committed_pointer_generation"]}};
  }
  if (mode != "umk") {
    created["dek"] = {{"kind", "dek"},
                      {"dek_id", proof["dek_lineage_head"]["dek_id"]},
                      {"generation", proof["dek_lineage_head"]["pointer_generation"]}};
  }
  Json document = {{"contract", kReconstructionReceiptContract},
                   {"reconstruction_receipt_id", "7c9e6679-7425-40de-944b-e07fc1f90ae7"},
                   {"request_id", request["request_id"]},
                   {"request_digest", request["request_digest"]},
                   {"canonical_principal_id", request["canonical_principal_id"]},
                   {"reconstruction_mode", mode},
                   {"proof", proof},
                   {"created_pointers", created},
                   {"committed_at", "2026-03-01T10:20:30.123456Z"}};
  return sealedReconstruction(std::move(document), "reconstruction_receipt_digest");
}

inline Json reconstructionResponse(const Json& request = reconstructionRequest()) {
  return Json{{"contract", kReconstructionResponseContract},
              {"status", "committed"},
              {"request_id", request["request_id"]},
              {"request_digest", request["request_digest"]},
              {"reconstruction_receipt", reconstructionReceipt(request)}};
}

// ---- DEK activation

inline Json selectionRequest(const std::string& mode = "virgin_bootstrap") {
  Json document = {{"contract", kActivationSelectionRequestContract},
                   {"request_id", kRequestId},
                   {"canonical_principal_id", kPrincipal},
                   {"transition_mode", mode},
                   {"candidate", {{"dek_id", kCandidateDekId}}}};
  if (mode == "virgin_bootstrap") {
    document["proposed_wrap"] = {
        {"umk_key_id", kUmkKeyId}, {"ciphertext", "c2VhbGVk"}, {"metadata", {{"alg", "aes-gcm"}, {"v", 1}}}};
  }
  return sealedActivation(std::move(document), "selection_request_digest");
}

inline Json selectionResponse(const Json& request = selectionRequest()) {
  const bool bootstrap = request["transition_mode"] == "virgin_bootstrap";
  Json selection = {{"contract", kActivationSelectionContract},
                    {"request_id", request["request_id"]},
                    {"selection_request_digest", request["selection_request_digest"]},
                    {"canonical_principal_id", request["canonical_principal_id"]},
                    {"transition_mode", request["transition_mode"]}};
  if (bootstrap) {
    selection["predecessor"] = {{"kind", "genesis"}, {"marker", "no_predecessor_receipt"}};
    selection["expected_pointer"] = {{"kind", "absent"}, {"marker", "no_personal_active_dek_pointer"}, {"generation", 0}};
    selection["candidate"] = {{"dek_id", kCandidateDekId}, {"generation", 1}};
  } else {
    selection["predecessor"] = {
        {"kind", "receipt"}, {"receipt_id", "66666666-7777-4888-9999-aaaaaaaaaaaa"}, {"receipt_digest", kDigestB}};
    selection["expected_pointer"] = {{"kind", "dek"}, {"dek_id", kDekId}, {"generation", 4}};
    selection["candidate"] = {{"dek_id", kCandidateDekId}, {"generation", 5}};
  }
  selection["umk_lineage_head"] = {{"receipt_id", "11111111-2222-4333-8444-555555555555"},
                                   {"umk_key_id", kUmkKeyId},
                                   {"source_public_key_record_generation", 2},
                                   {"committed_pointer_generation", 3},
                                   {"receipt_digest", kDigestA}};
  if (bootstrap) {
    selection["mode_evidence"] = {{"source_authority_establishment_receipt_id", "21111111-2222-4333-8444-555555555555"},
                                  {"umk_transition_receipt_id", "11111111-2222-4333-8444-555555555555"},
                                  {"content_key_id", "31111111-2222-4333-8444-555555555555"},
                                  {"dek_wrap_id", "41111111-2222-4333-8444-555555555555"},
                                  {"dek_wrap_readback_digest", kDigestA}};
  } else {
    selection["mode_evidence"] = {{"source_dek_id", kDekId},
                                  {"source_generation", 4},
                                  {"candidate_dek_id", kCandidateDekId},
                                  {"candidate_generation", 5},
                                  {"content_key_id", "31111111-2222-4333-8444-555555555555"},
                                  {"dek_wrap_id", "41111111-2222-4333-8444-555555555555"},
                                  {"dek_wrap_readback_digest", kDigestA},
                                  {"coverage_digest", kDigestB}};
  }
  return Json{{"contract", kActivationSelectionResponseContract},
              {"status", "eligible"},
              {"selection", selection},
              {"selection_digest", personalDekActivationDigest(selection, "")}};
}

// The transition request a device builds from a selection response.
inline Json activationRequest(const Json& response = selectionResponse()) {
  const Json& selection = response["selection"];
  Json document = {{"contract", kActivationRequestContract}};
  for (const char* member : {"request_id", "canonical_principal_id", "transition_mode", "predecessor",
                             "expected_pointer", "candidate", "umk_lineage_head"}) {
    document[member] = selection[member];
  }
  document["mode_evidence"] = selection["mode_evidence"];
  document["mode_evidence"]["transition_selection_digest"] = response["selection_digest"];
  return sealedActivation(std::move(document), "request_digest");
}

inline Json activationResponse(const Json& request = activationRequest()) {
  const bool bootstrap = request["transition_mode"] == "virgin_bootstrap";
  Json receipt = {{"contract", kActivationReceiptContract},
                  {"receipt_id", "51111111-2222-4333-8444-555555555555"},
                  {"request_id", request["request_id"]},
                  {"request_digest", request["request_digest"]},
                  {"canonical_principal_id", request["canonical_principal_id"]},
                  {"transition_mode", request["transition_mode"]},
                  {"predecessor", request["predecessor"]},
                  {"previous_authority", bootstrap ? Json{{"kind", "absent"}, {"marker", "virgin_no_prior_personal_dek"}}
                                                   : Json{{"kind", "dek"},
                                                          {"dek_id", request["expected_pointer"]["dek_id"]},
                                                          {"pointer_generation", request["expected_pointer"]["generation"]}}},
                  {"candidate_authority",
                   {{"dek_id", request["candidate"]["dek_id"]}, {"pointer_generation", request["candidate"]["generation"]}}},
                  {"umk_lineage_head", request["umk_lineage_head"]},
                  {"expected_pointer", request["expected_pointer"]},
                  {"mode_evidence", request["mode_evidence"]},
                  {"committed_at", "2026-03-01T10:20:30.123456Z"}};
  return Json{{"contract", kActivationResponseContract},
              {"status", "committed"},
              {"request_id", request["request_id"]},
              {"request_digest", request["request_digest"]},
              {"transition_mode", request["transition_mode"]},
              {"activation_receipt", sealedActivation(std::move(receipt), "transition_receipt_digest")}};
}

}  // namespace qv::access::test
