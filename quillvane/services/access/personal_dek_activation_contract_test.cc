#include "quillvane/services/access/personal_dek_activation_contract.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "quillvane/services/access/testing/personal_access_documents.h"
#include "quillvane_crypto/errors.h"

namespace qv::access {
namespace {

using namespace qv::access::test;

Json selectionRequestWith(const std::function<void(Json&)>& change, const std::string& mode = "virgin_bootstrap") {
  return sealedActivation(changed(selectionRequest(mode), change), "selection_request_digest");
}

// A selection response whose selection was changed, digest recomputed.
Json selectionWith(const std::function<void(Json&)>& change, const Json& request = selectionRequest()) {
  Json response = selectionResponse(request);
  change(response["selection"]);
  response["selection_digest"] = personalDekActivationDigest(response["selection"], "");
  return response;
}

TEST(ActivationContract, SelectionRequests) {
  struct Row {
    const char* name;
    Json document;
    std::string failure;
  };
  const std::vector<Row> rows = {
      {"bootstrap", selectionRequest(), ""},
      {"rotation", selectionRequest("ordinary_rotation"), ""},
      {"rotation with a wrap", selectionRequestWith([](Json& r) {
         r["proposed_wrap"] = selectionRequest()["proposed_wrap"];
       }, "ordinary_rotation"),
       "Activation projection has unexpected keys."},
      {"bootstrap without a wrap", selectionRequestWith([](Json& r) { r.erase("proposed_wrap"); }),
       "Activation projection has unexpected keys."},
      {"recovery promotion", selectionRequestWith([](Json& r) { r["transition_mode"] = "recovery_promotion"; },
                                                  "ordinary_rotation"),
       "Malformed activation selection request."},
      {"upper-case request id",
       selectionRequestWith([](Json& r) { r["request_id"] = "0F8FAD5B-D9CB-469F-A165-70867728950E"; }),
       "Expected lowercase UUID."},
      {"a v6 request id", selectionRequestWith([](Json& r) { r["request_id"] = "1ef21d2f-1207-6660-8c4f-419efbd44d48"; }),
       ""},
      {"real number in the wrap metadata",
       changed(selectionRequest(), [](Json& r) { r["proposed_wrap"]["metadata"]["v"] = 1.5; }),
       "Unsupported activation canonical JSON value."},
      {"blank ciphertext", selectionRequestWith([](Json& r) { r["proposed_wrap"]["ciphertext"] = "  "; }),
       "Malformed proposed activation wrap."},
      {"candidate not an object", selectionRequestWith([](Json& r) { r["candidate"] = kCandidateDekId; }),
       "Malformed activation selection candidate."},
      {"stale digest", changed(selectionRequest(), [](Json& r) { r["candidate"]["dek_id"] = kDekId; }),
       "Activation selection digest mismatch."},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(failureOf([&] { validatePersonalDekActivationSelectionRequest(row.document); }), row.failure) << row.name;
  }
}

TEST(ActivationContract, SelectionResponses) {
  const Json request = selectionRequest();
  const Json rotation = selectionRequest("ordinary_rotation");
  struct Row {
    const char* name;
    Json response;
    Json request;
    std::string failure;
  };
  const std::vector<Row> rows = {
      {"bootstrap", selectionResponse(request), request, ""},
      {"rotation", selectionResponse(rotation), rotation, ""},
      {"bootstrap of candidate generation 2",
       selectionWith([](Json& s) { s["candidate"]["generation"] = 2; }), request, ""},
      {"not eligible", changed(selectionResponse(request), [](Json& r) { r["status"] = "ineligible"; }), request,
       "Malformed activation selection response."},
      {"stale selection digest",
       changed(selectionResponse(request), [](Json& r) { r["selection"]["candidate"]["generation"] = 2; }), request,
       "Activation selection binding mismatch."},
      {"for another request", selectionWith([](Json& s) { s["request_id"] = kCandidateDekId; }), request,
       "Activation selection binding mismatch."},
      {"another candidate", selectionWith([](Json& s) { s["candidate"]["dek_id"] = kDekId; }), request,
       "Activation selection candidate mismatch."},
      {"bootstrap whose wrap UMK is not the lineage head",
       selectionWith([](Json& s) { s["umk_lineage_head"]["umk_key_id"] = kDekId; }), request,
       "Activation selection UMK mismatch."},
      {"absent pointer of generation 1", selectionWith([](Json& s) { s["expected_pointer"]["generation"] = 1; }),
       request, "Malformed absent pointer."},
      {"genesis with another marker", selectionWith([](Json& s) { s["predecessor"]["marker"] = "none"; }), request,
       "Malformed genesis predecessor."},
      {"evidence with an upper-case digest",
       selectionWith([](Json& s) { s["mode_evidence"]["dek_wrap_readback_digest"] = std::string(64, 'A'); }), request,
       "Expected lowercase SHA-256."},
      {"evidence that already carries the selection digest",
       selectionWith([](Json& s) { s["mode_evidence"]["transition_selection_digest"] = kDigestA; }), request, ""},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(failureOf([&] { validatePersonalDekActivationSelectionResponse(row.response, row.request); }), row.failure)
        << row.name;
  }
}

TEST(ActivationContract, TransitionRequestsAndResponses) {
  const Json bootstrap = activationRequest();
  const Json rotation = activationRequest(selectionResponse(selectionRequest("ordinary_rotation")));
  auto rotationWith = [&](const std::function<void(Json&)>& change) {
    return sealedActivation(changed(rotation, change), "request_digest");
  };
  auto receiptWith = [&](const std::function<void(Json&)>& change) {
    Json response = activationResponse(bootstrap);
    change(response["activation_receipt"]);
    response["activation_receipt"] = sealedActivation(response["activation_receipt"], "transition_receipt_digest");
    return response;
  };
  struct Row {
    const char* name;
    std::function<void()> read;
    std::string failure;
  };
  const std::vector<Row> rows = {
      {"bootstrap", [&] { validatePersonalDekActivationRequest(bootstrap); }, ""},
      {"rotation from generation 4 to 5", [&] { validatePersonalDekActivationRequest(rotation); }, ""},
      {"bootstrap to candidate generation 2",
       [&] {
         validatePersonalDekActivationRequest(
             activationRequest(selectionWith([](Json& s) { s["candidate"]["generation"] = 2; })));
       },
       "Malformed bootstrap relationship."},
      {"rotation to generation 6",
       [&] {
         validatePersonalDekActivationRequest(rotationWith([](Json& r) {
           r["candidate"]["generation"] = 6;
           r["mode_evidence"]["candidate_generation"] = 6;
         }));
       },
       "Malformed successor relationship."},
      {"rotation whose evidence names another source",
       [&] { validatePersonalDekActivationRequest(rotationWith([](Json& r) { r["mode_evidence"]["source_generation"] = 3; })); },
       "Malformed successor relationship."},
      {"a real-number generation",
       [&] { validatePersonalDekActivationRequest(changed(rotation, [](Json& r) { r["candidate"]["generation"] = 5.0; })); },
       "Unsupported activation canonical JSON value."},
      {"stale request digest",
       [&] { validatePersonalDekActivationRequest(changed(rotation, [](Json& r) { r["canonical_principal_id"] = "bob"; })); },
       "Malformed Personal DEK activation request."},
      {"response", [&] { validatePersonalDekActivationResponse(activationResponse(bootstrap), bootstrap); }, ""},
      {"rotation response", [&] { validatePersonalDekActivationResponse(activationResponse(rotation), rotation); }, ""},
      {"response for another request id",
       [&] {
         validatePersonalDekActivationResponse(
             changed(activationResponse(bootstrap), [](Json& r) { r["request_id"] = kDekId; }), bootstrap);
       },
       "Malformed Personal DEK activation response."},
      {"response not committed",
       [&] {
         validatePersonalDekActivationResponse(
             changed(activationResponse(bootstrap), [](Json& r) { r["status"] = "pending"; }), bootstrap);
       },
       "Malformed Personal DEK activation response."},
      {"committed at with three digits",
       [&] {
         validatePersonalDekActivationResponse(
             receiptWith([](Json& receipt) { receipt["committed_at"] = "2026-03-01T10:20:30.123Z"; }), bootstrap);
       },
       "Malformed Personal DEK activation receipt."},
      {"receipt with other evidence",
       [&] {
         validatePersonalDekActivationResponse(
             receiptWith([](Json& receipt) { receipt["mode_evidence"]["dek_wrap_readback_digest"] = kDigestB; }),
             bootstrap);
       },
       "Malformed Personal DEK activation receipt."},
      {"receipt with another candidate generation",
       [&] {
         validatePersonalDekActivationResponse(
             receiptWith([](Json& receipt) { receipt["candidate_authority"]["pointer_generation"] = 2; }), bootstrap);
       },
       "Activation receipt changed the candidate."},
      {"previous authority with another marker",
       [&] {
         validatePersonalDekActivationResponse(
             receiptWith([](Json& receipt) { receipt["previous_authority"]["marker"] = "none"; }), bootstrap);
       },
       "Malformed previous authority."},
  };
  for (const Row& row : rows) EXPECT_EQ(failureOf(row.read), row.failure) << row.name;
}

TEST(ActivationContract, DigestsIgnoreTheirOwnMemberAndMemberOrder) {
  const Json request = activationRequest();
  Json without = request;
  without.erase("request_digest");
  EXPECT_EQ(personalDekActivationDigest(request, "request_digest"), personalDekActivationDigest(without, ""));
  Json reversed = Json::object();
  for (auto it = without.rbegin(); it != without.rend(); ++it) reversed[it.key()] = it.value();
  EXPECT_EQ(personalDekActivationDigest(reversed, ""), request["request_digest"]);
  EXPECT_NE(personalDekActivationDigest(changed(without, [](Json& r) { r["candidate"]["generation"] = 2; }), ""),
            request["request_digest"]);
}

}  // namespace
}  // namespace qv::access
