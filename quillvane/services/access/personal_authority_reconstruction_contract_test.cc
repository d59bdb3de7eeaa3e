#include "quillvane/services/access/personal_authority_reconstruction_contract.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "quillvane/services/access/personal_canonical_json.h"
#include "quillvane/services/access/testing/personal_access_documents.h"
#include "quillvane_crypto/errors.h"

namespace qv::access {
namespace {

using namespace qv::access::test;

// A preflight with one change, its proof digest recomputed.
Json preflightWith(const std::function<void(Json&)>& change, const std::string& mode = "umk_and_dek") {
  return sealedReconstruction(changed(preflight(mode), change), "proof_digest");
}

TEST(ReconstructionContract, PreflightsAreReadAgainstTheirRequest) {
  struct Row {
    const char* name;
    Json preflight;
    Json request;
    std::string failure;
  };
  const std::vector<Row> rows = {
      {"each mode", preflight("umk"), preflightRequest("umk"), ""},
      {"dek mode", preflight("dek"), preflightRequest("dek"), ""},
      {"both", preflight(), preflightRequest(), ""},
      {"extra member", preflightWith([](Json& p) { p["extra"] = 1; }), preflightRequest(),
       "Reconstruction projection has unexpected keys."},
      {"proof digest of another document", changed(preflight(), [](Json& p) { p["status"] = "eligible "; }),
       preflightRequest(), "Malformed Personal authority reconstruction preflight."},
      {"proof digest stale", changed(preflight(), [](Json& p) { p["dek_lineage_head"]["pointer_generation"] = 8; }),
       preflightRequest(), "Malformed Personal authority reconstruction preflight."},
      {"upper-case request id", preflightWith([](Json& p) { p["request_id"] = "0F8FAD5B-D9CB-469F-A165-70867728950E"; }),
       preflightRequest(), "Malformed Personal authority reconstruction preflight."},
      {"UMK head id not a UUID", preflightWith([](Json& p) { p["umk_lineage_head"]["umk_key_id"] = "umk"; }),
       preflightRequest(), "Malformed UMK reconstruction head."},
      {"DEK head generation 0", preflightWith([](Json& p) { p["dek_lineage_head"]["pointer_generation"] = 0; }),
       preflightRequest(), "Malformed DEK reconstruction head."},
      {"heads disagree",
       preflightWith([](Json& p) { p["dek_lineage_head"]["umk_committed_pointer_generation"] = 4; }),
       preflightRequest(), "Reconstruction lineage heads disagree."},
      {"umk mode with the dek slot absent too", preflightWith([](Json& p) {
         p["pointer_observation"]["dek"] = {{"kind", "absent"}, {"marker", "no_personal_active_dek_pointer"}};
       }, "umk"),
       preflightRequest("umk"), "Reconstruction requested state changed."},
      {"both with a present umk slot", preflightWith([](Json& p) {
         p["pointer_observation"]["umk"] = {{"kind", "umk"}, {"umk_key_id", kUmkKeyId}, {"generation", 3}};
       }),
       preflightRequest(), "Reconstruction requested state changed."},
      {"dek mode, present umk of another generation",
       preflightWith([](Json& p) { p["pointer_observation"]["umk"]["generation"] = 2; }, "dek"), preflightRequest("dek"),
       "Reconstruction UMK observation changed."},
      {"umk mode, present dek of another id",
       preflightWith([](Json& p) { p["pointer_observation"]["dek"]["dek_id"] = kCandidateDekId; }, "umk"),
       preflightRequest("umk"), "Reconstruction DEK observation changed."},
      {"absent umk slot with the dek marker",
       preflightWith([](Json& p) { p["pointer_observation"]["umk"]["marker"] = "no_personal_active_dek_pointer"; }),
       preflightRequest(), "Malformed absent pointer observation."},
      {"slot not an object", preflightWith([](Json& p) { p["pointer_observation"]["umk"] = "absent"; }),
       preflightRequest(), "Malformed pointer observation."},
      {"recovery under way", preflightWith([](Json& p) { p["recovery_observation"]["kind"] = "active"; }),
       preflightRequest(), "Malformed reconstruction recovery state."},
      {"another principal than asked", preflight(), changed(preflightRequest(), [](Json& r) {
         r["canonical_principal_id"] = "bob";
       }),
       "Reconstruction preflight binding changed."},
      {"a request with a v6 id", preflight(), changed(preflightRequest(), [](Json& r) {
         r["request_id"] = "1ef21d2f-1207-6660-8c4f-419efbd44d48";
       }),
       "Malformed Personal authority reconstruction preflight request."},
      {"a request principal with blanks", preflight(), changed(preflightRequest(), [](Json& r) {
         r["canonical_principal_id"] = " alice";
       }),
       "Malformed Personal authority reconstruction preflight request."},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(failureOf([&] { validatePersonalAuthorityReconstructionPreflight(row.preflight, row.request); }),
              row.failure)
        << row.name;
  }
}

TEST(ReconstructionContract, RequestsResponsesAndReceiptsStayBoundToTheProof) {
  const Json request = reconstructionRequest();
  auto receiptWith = [&](const std::function<void(Json&)>& change) {
    Json response = reconstructionResponse(request);
    change(response["reconstruction_receipt"]);
    response["reconstruction_receipt"] =
        sealedReconstruction(response["reconstruction_receipt"], "reconstruction_receipt_digest");
    return response;
  };
  struct Row {
    const char* name;
    std::function<void()> read;
    std::string failure;
  };
  const std::vector<Row> rows = {
      {"request", [&] { validatePersonalAuthorityReconstructionRequest(request); }, ""},
      {"request digest stale",
       [&] {
         validatePersonalAuthorityReconstructionRequest(
             changed(request, [](Json& r) { r["canonical_principal_id"] = "bob"; }));
       },
       "Malformed Personal authority reconstruction request."},
      {"request for another principal than its preflight",
       [&] {
         validatePersonalAuthorityReconstructionRequest(sealedReconstruction(
             changed(request, [](Json& r) { r["canonical_principal_id"] = "bob"; }), "request_digest"));
       },
       "Reconstruction preflight binding changed."},
      {"request with a real number",
       [&] {
         validatePersonalAuthorityReconstructionRequest(
             changed(request, [](Json& r) { r["preflight"]["umk_lineage_head"]["committed_pointer_generation"] = 3.0; }));
       },
       "Unsupported reconstruction canonical JSON value."},
      {"response", [&] { validatePersonalAuthorityReconstructionResponse(reconstructionResponse(request), request); },
       ""},
      {"response for another request id",
       [&] {
         validatePersonalAuthorityReconstructionResponse(
             changed(reconstructionResponse(request), [](Json& r) { r["request_id"] = kCandidateDekId; }), request);
       },
       "Malformed Personal authority reconstruction response."},
      {"receipt proof in another member order",
       [&] {
         validatePersonalAuthorityReconstructionResponse(receiptWith([](Json& receipt) {
           Json reordered = Json::object();
           const Json proof = receipt["proof"];
           for (auto it = proof.rbegin(); it != proof.rend(); ++it) reordered[it.key()] = it.value();
           receipt["proof"] = reordered;
         }),
                                                         request);
       },
       ""},
      {"receipt proof with another value",
       [&] {
         validatePersonalAuthorityReconstructionResponse(receiptWith([](Json& receipt) {
           receipt["proof"]["umk_lineage_head"]["transition_receipt_digest"] = kDigestB;
           receipt["proof"]["dek_lineage_head"]["umk_transition_receipt_digest"] = kDigestB;
           receipt["proof"] = sealedReconstruction(receipt["proof"], "proof_digest");
         }),
                                                         request);
       },
       "Reconstruction receipt proof changed."},
      {"committed at with three digits",
       [&] {
         validatePersonalAuthorityReconstructionResponse(
             receiptWith([](Json& receipt) { receipt["committed_at"] = "2026-03-01T10:20:30.123Z"; }), request);
       },
       "Malformed Personal authority reconstruction receipt."},
      {"receipt id upper case",
       [&] {
         validatePersonalAuthorityReconstructionResponse(receiptWith([](Json& receipt) {
           receipt["reconstruction_receipt_id"] = "7C9E6679-7425-40DE-944B-E07FC1F90AE7";
         }),
                                                         request);
       },
       "Malformed Personal authority reconstruction receipt."},
      {"umk mode creating both pointers",
       [&] {
         const Json umkRequest = reconstructionRequest(preflight("umk"));
         Json response = reconstructionResponse(umkRequest);
         response["reconstruction_receipt"]["created_pointers"]["dek"] =
             reconstructionReceipt(request)["created_pointers"]["dek"];
         response["reconstruction_receipt"] =
             sealedReconstruction(response["reconstruction_receipt"], "reconstruction_receipt_digest");
         validatePersonalAuthorityReconstructionResponse(response, umkRequest);
       },
       "Reconstruction projection has unexpected keys."},
      {"created UMK of another generation",
       [&] {
         validatePersonalAuthorityReconstructionResponse(
             receiptWith([](Json& receipt) { receipt["created_pointers"]["umk"]["generation"] = 4; }), request);
       },
       "Malformed created UMK pointer."},
      {"created DEK of another id",
       [&] {
         validatePersonalAuthorityReconstructionResponse(
             receiptWith([](Json& receipt) { receipt["created_pointers"]["dek"]["dek_id"] = kCandidateDekId; }),
             request);
       },
       "Malformed created DEK pointer."},
  };
  for (const Row& row : rows) EXPECT_EQ(failureOf(row.read), row.failure) << row.name;
}

TEST(ReconstructionContract, ErrorDocumentsAreClosed) {
  const Json error = {{"contract", kReconstructionErrorContract},
                      {"status", "rejected"},
                      {"code", "pointer_conflict"},
                      {"request_id", kRequestId},
                      {"retryable", false}};
  struct Row {
    const char* name;
    Json document;
    std::optional<std::string> expected;
    bool accepted;
  };
  const std::vector<Row> rows = {
      {"bound", error, std::string(kRequestId), true},
      {"null id unbound", changed(error, [](Json& e) { e["request_id"] = nullptr; }), std::nullopt, true},
      {"null id with an expected id", changed(error, [](Json& e) { e["request_id"] = nullptr; }),
       std::string(kRequestId), false},
      {"another id", error, std::string(kCandidateDekId), false},
      {"retryable", changed(error, [](Json& e) { e["retryable"] = true; }), std::nullopt, false},
      {"retryable as 0", changed(error, [](Json& e) { e["retryable"] = 0; }), std::nullopt, false},
      {"unknown code", changed(error, [](Json& e) { e["code"] = "rate_limited"; }), std::nullopt, false},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(failureOf([&] { validatePersonalAuthorityReconstructionError(row.document, row.expected); }),
              row.accepted ? "" : "Malformed Personal authority reconstruction error.")
        << row.name;
  }
}

TEST(ReconstructionContract, DigestsIgnoreTheirOwnMemberAndMemberOrder) {
  const Json request = reconstructionRequest();
  Json without = request;
  without.erase("request_digest");
  EXPECT_EQ(personalAuthorityReconstructionDigest(request, "request_digest"),
            personalAuthorityReconstructionDigest(without, "request_digest"));
  EXPECT_EQ(personalAuthorityReconstructionDigest(without, ""), request["request_digest"]);
  Json reversed = Json::object();
  for (auto it = without.rbegin(); it != without.rend(); ++it) reversed[it.key()] = it.value();
  EXPECT_EQ(personalAuthorityReconstructionDigest(reversed, ""), request["request_digest"]);
  EXPECT_NE(personalAuthorityReconstructionDigest(changed(without, [](Json& r) { r["requested_reconstruction"] = "umk"; }), ""),
            request["request_digest"]);
  EXPECT_EQ(failureOf([] { canonicalPersonalAuthorityReconstructionValue(Json{{"n", 1.5}}); }),
            "Unsupported reconstruction canonical JSON value.");
  EXPECT_EQ(canonicalPersonalAuthorityReconstructionJson(Json{{"b", 1}, {"a", {{"d", true}, {"c", nullptr}}}}),
            R"({"a":{"c":null,"d":true},"b":1})");
}

}  // namespace
}  // namespace qv::access
