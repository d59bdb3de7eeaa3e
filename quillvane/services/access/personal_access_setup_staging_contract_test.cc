#include "quillvane/services/access/personal_access_setup_staging_contract.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "quillvane/services/access/testing/setup_staging_documents.h"
#include "quillvane_crypto/errors.h"

namespace qv::access {
namespace {

using namespace qv::access::test;

TEST(SetupStagingContract, DekWrapIdIsStablePerPrincipalAndRequest) {
  EXPECT_EQ(personalAccessSetupDekWrapId("principal-1", "11111111-1111-4111-8111-111111111111"),
            "e16fea36-62db-5742-81ef-1f1e5d1a93c1");
  EXPECT_EQ(personalAccessSetupDekWrapId("principal-1", kRequestId),
            personalAccessSetupDekWrapId("principal-1", kRequestId));
  EXPECT_NE(personalAccessSetupDekWrapId("principal-2", kRequestId),
            personalAccessSetupDekWrapId("principal-1", kRequestId));
  EXPECT_NE(personalAccessSetupDekWrapId("principal-1", kSetupRequestId),
            personalAccessSetupDekWrapId("principal-1", kRequestId));
}

TEST(SetupStagingContract, TheRequestCarriesTheEnvelopeEncodedAndNoBookkeeping) {
  SetupMaterial material = setupMaterial();
  material.dekWrap.metadata["last_upload_attempt_id"] = "attempt-1";
  material.dekWrap.metadata["upload_state"] = "pending";
  material.umkWrap.metadata = {{"label", "laptop"}};
  const Json request = setupRequest(material);

  const Json envelope = Json::parse(material.umkWrap.ciphertext);
  EXPECT_EQ(request["umk_wrap"]["ciphertext"], encodedEnvelope(envelope)) << "members in the order they were read";
  EXPECT_EQ(request["umk_wrap"]["metadata"], (Json{{"label", "laptop"}, {"kek", envelope["kek"]}}));
  EXPECT_EQ(request["umk_keypair"]["metadata"], (Json{{"alg", "X25519"}}));
  EXPECT_FALSE(request["umk_keypair"].contains("user_id"));
  EXPECT_EQ(request["personal_dek_wrap"]["metadata"],
            (Json{{"wrap_id", personalAccessSetupDekWrapId(kSetupPrincipal, kSetupRequestId)},
                  {"setup_request_id", kSetupRequestId}}));
  EXPECT_EQ(request["request_digest"], personalAccessSetupDigest(request, "request_digest"));

  // A wrap stored in its encoded form gives the same request; a key pair
  // that names no algorithm is an X25519 one.
  SetupMaterial encoded = material;
  encoded.umkWrap.ciphertext = encodedEnvelope(envelope);
  encoded.keypair.erase("alg");
  EXPECT_EQ(setupRequest(encoded), request);
}

TEST(SetupStagingContract, MaterialThatDoesNotFitIsRefusedBeforeAnythingElse) {
  struct Row {
    const char* name;
    std::function<void(SetupMaterial&, std::string&)> change;
    std::string failure;
  };
  const std::vector<Row> rows = {
      {"fits", [](SetupMaterial&, std::string&) {}, ""},
      {"request id no UUID", [](SetupMaterial&, std::string& id) { id = "request-1"; },
       kSetupStagingMaterialInconsistent},
      {"a device wrap", [](SetupMaterial& m, std::string&) { m.umkWrap.wrapType = "device"; },
       kSetupStagingMaterialInconsistent},
      {"DEK under another UMK", [](SetupMaterial& m, std::string&) { m.dekWrap.accessKeyId = kDekId; },
       kSetupStagingMaterialInconsistent},
      {"key pair of another UMK", [](SetupMaterial& m, std::string&) { m.keypair["umk_key_id"] = kDekId; },
       kSetupStagingMaterialInconsistent},
      {"a workspace DEK", [](SetupMaterial& m, std::string&) { m.dekWrap.domain = "workspace"; },
       kSetupStagingMaterialInconsistent},
      {"DEK wrap id of another set-up",
       [](SetupMaterial& m, std::string&) { m.dekWrap.metadata["wrap_id"] = kUmkWrapRowId; },
       kSetupStagingMaterialInconsistent},
      {"envelope with a 16-byte iv",
       [](SetupMaterial& m, std::string&) {
         m.umkWrap.ciphertext = setupEnvelope(Json::parse(m.umkWrap.ciphertext)["kek"], 16).dump();
       },
       "Malformed Personal setup base64url."},
      {"envelope of another version",
       [](SetupMaterial& m, std::string&) {
         Json envelope = Json::parse(m.umkWrap.ciphertext);
         envelope["v"] = 2;
         m.umkWrap.ciphertext = envelope.dump();
       },
       "Malformed Personal setup envelope."},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    SetupMaterial material = setupMaterial();
    std::string requestId = kSetupRequestId;
    row.change(material, requestId);
    std::string failure;
    try {
      buildPersonalAccessSetupStagingRequest(kSetupPrincipal, material.dekWrap, requestId, material.keypair,
                                             material.umkWrap);
    } catch (const std::exception& error) {
      failure = error.what();
      if (failure == kSetupStagingMaterialInconsistent) {
        EXPECT_NE(dynamic_cast<const crypto::ArgumentError*>(&error), nullptr);
      }
    }
    EXPECT_EQ(failure, row.failure);
  }
}

TEST(SetupStagingContract, AValidStagingGivesItsReceipt) {
  const Json request = setupRequest();
  const Json response = stagingFor(request);
  const PersonalAccessSetupStagingReceipt receipt =
      validatePersonalAccessSetupStagingResponse(kSetupPrincipal, response, request);
  EXPECT_EQ(receipt.response, response);
  EXPECT_EQ(receipt.requestId, kSetupRequestId);
  EXPECT_EQ(receipt.canonicalPrincipalId, kSetupPrincipal);
  EXPECT_EQ(receipt.umkKeyId, kUmkKeyId);
  EXPECT_EQ(receipt.dekId, kCandidateDekId);
  const std::string wrapId = personalAccessSetupDekWrapId(kSetupPrincipal, kSetupRequestId);
  EXPECT_EQ(receipt.personalDekWrapId, wrapId);
  EXPECT_EQ(receipt.umkWrap.wrapId, kUmkWrapId);
  EXPECT_EQ(receipt.umkWrap.scope, "umk");
  EXPECT_EQ(receipt.umkWrap.wrapType, "recovery");
  EXPECT_EQ(receipt.umkWrap.userId, kSetupPrincipal);
  EXPECT_EQ(receipt.umkWrap.apiRowId, kUmkWrapRowId);
  EXPECT_EQ(receipt.umkKeypair["id"], kUmkKeypairRowId);
  EXPECT_EQ(receipt.personalDekWrap.wrapId(), wrapId);
  EXPECT_EQ(receipt.personalDekWrap.domain, "personal");
  EXPECT_EQ(receipt.personalDekWrap.accessKeyId, kUmkKeyId);
  EXPECT_EQ(receipt.personalDekWrap.userId, kSetupPrincipal);
  EXPECT_EQ(receipt.personalDekWrap.ciphertext, request["personal_dek_wrap"]["ciphertext"]);
}

// A response changed by `change`, every digest computed again.
Json resealedWith(const std::function<void(Json&)>& change) {
  Json response = stagingFor(setupRequest());
  change(response);
  return resealedStaging(std::move(response));
}

TEST(SetupStagingContract, ResponsesAreRefusedAtTheirFirstFailedRule) {
  const Json request = setupRequest();
  SetupMaterial otherDevice = setupMaterial();
  otherDevice.umkWrap.ciphertext =
      setupEnvelope({{"type", "recovery"}, {"params", {{"salt", bytesText(16, 4)}}}, {"wrap_id", kUmkWrapId}}).dump();
  const Json otherStaging = stagingFor(setupRequest(otherDevice));
  struct Row {
    const char* name;
    Json response;
    std::optional<Json> expected;
    std::string failure;
  };
  const std::vector<Row> rows = {
      {"another device's staging alone", otherStaging, std::nullopt, ""},
      {"another device's staging against this request", otherStaging, request,
       "Personal setup staging read-back mismatch."},
      {"key pair alg in lower case",
       resealedWith([](Json& r) { r["artifacts"]["umk_keypair"]["metadata"]["alg"] = "x25519"; }), std::nullopt,
       "Personal setup staging binding mismatch."},
      {"key pair metadata otherwise changed, against the request",
       resealedWith([](Json& r) { r["artifacts"]["umk_keypair"]["metadata"]["label"] = "laptop"; }), request,
       "Personal setup staging read-back mismatch."},
      {"key pair metadata otherwise changed, alone",
       changed(stagingFor(request),
               [&request](Json& r) {
                 r["artifacts"]["umk_keypair"]["metadata"]["label"] = "laptop";
                 r = resealedStaging(r);
                 r["staging"]["request_digest"] = request["request_digest"];
                 r["staging"]["staging_digest"] = personalAccessSetupDigest(r["staging"], "staging_digest");
               }),
       std::nullopt, "Personal setup request digest mismatch."},
      {"key pair generation 2", resealedWith([](Json& r) { r["artifacts"]["umk_keypair"]["generation"] = 2; }),
       std::nullopt, "Personal setup staging binding mismatch."},
      {"DEK wrap kek with params",
       resealedWith([](Json& r) {
         r["artifacts"]["personal_dek_wrap"]["ciphertext"] =
             encodedEnvelope(setupEnvelope({{"type", "device"}, {"params", {{"salt", "x"}}}}));
       }),
       std::nullopt, "Personal setup staging binding mismatch."},
      {"staged_at with three digits",
       resealedWith([](Json& r) { r["staging"]["staged_at"] = "2026-03-01T10:20:30.123Z"; }), std::nullopt,
       "Malformed Personal setup timestamp."},
      {"an iv of 16 bytes",
       resealedWith([](Json& r) {
         r["artifacts"]["umk_keypair"]["private_key_wrap"] = encodedEnvelope(setupEnvelope(nullptr, 16));
       }),
       std::nullopt, "Malformed Personal setup base64url."},
      {"a public key of 31 bytes",
       resealedWith([](Json& r) { r["artifacts"]["umk_keypair"]["public_key"] = bytesText(31, 5); }), std::nullopt,
       "Malformed Personal setup base64url."},
      {"another principal", stagingFor(request, "principal-2"), std::nullopt,
       "Personal setup staging binding mismatch."},
      {"one field more", changed(stagingFor(request), [](Json& r) { r["note"] = "x"; }), std::nullopt,
       "Unexpected setup staging fields."},
      {"staging without its digest", changed(stagingFor(request), [](Json& r) { r["staging"].erase("staging_digest"); }),
       std::nullopt, "Unexpected setup staging fields."},
      {"not staged", changed(stagingFor(request), [](Json& r) { r["status"] = "pending"; }), std::nullopt,
       "Malformed Personal setup staging response."},
      {"an artifact no object", changed(stagingFor(request), [](Json& r) { r["artifacts"]["umk_wrap"] = "w"; }),
       std::nullopt, "Expected a JSON object."},
      {"upper-case DEK id",
       resealedWith([](Json& r) { r["staging"]["dek_id"] = "C4F3B2A1-0E9D-4C8B-A7F6-E5D4C3B2A190"; }), std::nullopt,
       "Expected a UUID."},
      {"a DEK wrap id of another request",
       resealedWith([](Json& r) {
         const std::string other = personalAccessSetupDekWrapId(kSetupPrincipal, kRequestId);
         r["staging"]["personal_dek_wrap_id"] = other;
         r["artifacts"]["personal_dek_wrap"]["id"] = other;
         r["artifacts"]["personal_dek_wrap"]["metadata"]["wrap_id"] = other;
       }),
       std::nullopt, "Personal setup staging binding mismatch."},
      {"UMK wrap metadata kek differs",
       resealedWith([](Json& r) { r["artifacts"]["umk_wrap"]["metadata"]["kek"]["params"] = Json::object(); }),
       std::nullopt, "Personal setup staging binding mismatch."},
      {"stale artifact digest",
       changed(stagingFor(request), [](Json& r) { r["staging"]["umk_wrap_digest"] = kDigestA; }), std::nullopt,
       "Personal setup artifact digest mismatch."},
      {"stale staging digest",
       changed(stagingFor(request), [](Json& r) { r["staging"]["staging_digest"] = kDigestA; }), std::nullopt,
       "Personal setup staging digest mismatch."},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(failureOf([&] { validatePersonalAccessSetupStagingResponse(kSetupPrincipal, row.response, row.expected); }),
              row.failure);
  }
}

TEST(SetupStagingContract, MemberOrderChangesNoDigest) {
  const Json request = setupRequest();
  Json reordered = Json::object();
  for (auto it = request.rbegin(); it != request.rend(); ++it) reordered[it.key()] = it.value();
  EXPECT_EQ(personalAccessSetupDigest(reordered, "request_digest"), request["request_digest"]);
  const Json response = stagingFor(request);
  Json shuffled = Json::object();
  for (auto it = response.rbegin(); it != response.rend(); ++it) shuffled[it.key()] = it.value();
  EXPECT_NO_THROW(validatePersonalAccessSetupStagingResponse(kSetupPrincipal, shuffled, request));
}

}  // namespace
}  // namespace qv::access
