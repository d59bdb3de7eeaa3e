#include "quillvane/services/recovery/personal_identity_ownership_mutation_contract.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "quillvane/services/profile/journals/journal_store_core.h"
#include "quillvane_crypto/errors.h"
#include "testing/fakes/fake_base64url.h"
#include "testing/fakes/fake_digest.h"

namespace qv::recovery {
namespace {

using Json = IdentityMutationJson;
using qv::test::fakeDigestOf;

constexpr char kPrincipal[] = "principal-1";
constexpr char kOperation[] = "11111111-2222-4333-8444-555555555555";
constexpr char kRequest[] = "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee";
constexpr char kUmk[] = "66666666-7777-4888-9999-000000000000";

std::string hex(char c) { return std::string(64, c); }

Json sealedWith(Json document, const char* member) {
  document.erase(member);
  document[member] = fakeDigestOf(document);
  return document;
}

Json bindingReceipt() {
  return {{"source_authority_binding_id", "12345678-1234-4234-8234-123456789abc"},
          {"source_authority_binding_digest", hex('b')},
          {"source_authority_anchor_id", "87654321-4321-4321-8321-cba987654321"},
          {"source_authority_anchor_digest", hex('a')},
          {"source_umk_key_id", kUmk},
          {"keypair_algorithm", "X25519"},
          {"source_public_key_sha256", hex('c')},
          {"source_keypair_record_digest", hex('d')}};
}

Json sourcePackage() {
  return {{"contract", "personal_recovery_source_package_binding.v1"},
          {"backup_id", "99999999-8888-4777-a666-555555555555"},
          {"artifact_sha256", hex('1')},
          {"source_history_checkpoint", hex('2')},
          {"alias_set", {"u1"}}};
}

Json prepareRequest() {
  IdentityOwnershipPrepareInput input;
  input.requestId = kRequest;
  input.operationId = kOperation;
  input.aliasId = "u1";
  input.nominatedAliasSet = {"u1", "u2"};
  input.expectedObservationVersion = hex('e');
  input.sourcePackage = sourcePackage();
  input.bindingReceipt = bindingReceipt();
  return buildIdentityOwnershipPrepareRequest(input);
}

std::string requestDigestOf(const Json& prepare) {
  return fakeDigestOf({{"contract", "personal_identity_ownership_request_digest_input.v1"},
                       {"canonical_principal_id", kPrincipal},
                       {"request", prepare}});
}

// The prepare response the server sends for `prepare`, after `edit` touched
// the challenge (resealed) and `editResponse` the response.
Json challengeResponse(const Json& prepare, const std::function<void(Json&)>& edit = {},
                       const std::function<void(Json&)>& editResponse = {}) {
  const std::string digest = requestDigestOf(prepare);
  const Json& authority = prepare["source_authority"];
  Json challenge = {{"contract", "personal_identity_ownership_challenge.v1"},
                    {"canonical_principal_id", kPrincipal},
                    {"request_id", kRequest},
                    {"request_digest", digest},
                    {"challenge_id", "cccccccc-dddd-4eee-8fff-000000000001"},
                    {"challenge_generation", 1},
                    {"expires_at", "2026-12-31T01:00:00.000000Z"}};
  for (const char* name : {"source_authority_anchor_id", "source_authority_anchor_digest",
                           "source_authority_binding_id", "source_authority_binding_digest", "source_umk_key_id"}) {
    challenge[name] = authority[name];
  }
  challenge["source_public_key_sha256"] = authority["public_key_sha256"];
  challenge["ephemeral_public_key"] = qv::test::fakeBase64Url(std::string(32, '\x01'));
  challenge["hkdf_salt"] = qv::test::fakeBase64Url(std::string(16, '\x02'));
  challenge["aead_nonce"] = qv::test::fakeBase64Url(std::string(12, '\x03'));
  challenge["ciphertext_and_tag"] = qv::test::fakeBase64Url(std::string(48, '\x04'));
  Json aad = {{"contract", "personal_identity_ownership_challenge_aad.v1"}, {"operation_id", kOperation}};
  for (const char* name : {"canonical_principal_id", "request_id", "request_digest", "challenge_id",
                           "challenge_generation", "expires_at", "source_authority_anchor_id",
                           "source_authority_anchor_digest", "source_authority_binding_id",
                           "source_authority_binding_digest", "source_umk_key_id", "source_public_key_sha256"}) {
    aad[name] = challenge[name];
  }
  challenge["aad"] = aad;
  if (edit) edit(challenge);
  Json response = {{"contract", "personal_identity_ownership_prepare_response.v1"},
                   {"status", "challenge_issued"},
                   {"canonical_principal_id", kPrincipal},
                   {"request_id", kRequest},
                   {"request_digest", digest},
                   {"challenge", sealedWith(challenge, "challenge_digest")}};
  if (editResponse) editResponse(response);
  return response;
}

std::string formatErrorOf(const std::function<void()>& action) {
  try {
    action();
  } catch (const crypto::FormatError& error) {
    return error.what();
  }
  return "(none)";
}

TEST(IdentityMutationContract, ThePrepareRequestCarriesTheReceiptsAuthorityInTheTablesOrder) {
  const Json prepare = prepareRequest();
  std::vector<std::string> keys;
  for (const auto& [key, value] : prepare.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"contract", "request_id", "operation_id", "operation_subtype", "alias_id",
                                            "nominated_alias_set", "expected_observation_version", "source_package",
                                            "source_authority", "confirmation"}));
  EXPECT_EQ(prepare["source_authority"]["public_key_sha256"], hex('c'));
  EXPECT_EQ(prepare["source_authority"]["keypair_record_digest"], hex('d'));
  EXPECT_EQ(prepare["confirmation"]["alias_id"], "u1");
  EXPECT_EQ(prepare["confirmation"]["confirmed"], true);
  EXPECT_EQ(identityOwnershipRequestDigest(kPrincipal, prepare), requestDigestOf(prepare));

  for (const char* broken : {"source_umk_key_id", "keypair_algorithm", "source_keypair_record_digest"}) {
    IdentityOwnershipPrepareInput input;
    input.bindingReceipt = bindingReceipt();
    input.bindingReceipt[broken] = "X448";
    EXPECT_EQ(formatErrorOf([&] { buildIdentityOwnershipPrepareRequest(input); }),
              "Malformed source authority receipt.")
        << broken;
  }
}

TEST(IdentityMutationContract, ChallengeResponsesAreCheckedAgainstTheRequest) {
  const Json prepare = prepareRequest();
  struct Case {
    const char* name;
    std::function<void(Json&)> edit;
    std::function<void(Json&)> editResponse;
    std::string expected;
  };
  const std::string bareDigest = fakeDigestOf(prepare);
  const std::vector<Case> cases = {
      {"as sent", {}, {}, "(none)"},
      {"digest over the bare request",
       [&](Json& c) {
         c["request_digest"] = bareDigest;
         c["aad"]["request_digest"] = bareDigest;
       },
       [&](Json& r) { r["request_digest"] = bareDigest; },
       "Malformed identity ownership challenge."},
      {"reissued status", {}, [](Json& r) { r["status"] = "challenge_reissued"; }, "(none)"},
      {"replayed status", {}, [](Json& r) { r["status"] = "challenge_replayed"; },
       "Malformed identity ownership challenge."},
      {"30 February passes the stored form",
       [](Json& c) {
         c["expires_at"] = "2026-02-30T00:00:00.000000Z";
         c["aad"]["expires_at"] = "2026-02-30T00:00:00.000000Z";
       },
       {}, "(none)"},
      {"a fifteenth aad member", [](Json& c) { c["aad"]["note"] = "x"; }, {},
       "Malformed identity ownership challenge."},
      {"another public key digest",
       [](Json& c) {
         c["source_public_key_sha256"] = hex('f');
         c["aad"]["source_public_key_sha256"] = hex('f');
       },
       {}, "Identity ownership authority changed."},
      {"47-byte ciphertext",
       [](Json& c) { c["ciphertext_and_tag"] = qv::test::fakeBase64Url(std::string(47, '\x04')); }, {},
       "Malformed identity ownership challenge."},
      {"padded ciphertext",
       [](Json& c) { c["ciphertext_and_tag"] = c["ciphertext_and_tag"].get<std::string>() + "=="; }, {},
       "Malformed identity ownership challenge."},
      {"generation 0",
       [](Json& c) {
         c["challenge_generation"] = 0;
         c["aad"]["challenge_generation"] = 0;
       },
       {}, "Malformed identity ownership challenge."},
      {"a stale challenge digest", {}, [](Json& r) { r["challenge"]["challenge_generation"] = 2; },
       "Malformed identity ownership challenge."},
      {"another operation in the aad", [](Json& c) { c["aad"]["operation_id"] = kRequest; }, {},
       "Malformed identity ownership challenge."},
  };
  for (const Case& c : cases) {
    const Json response = challengeResponse(prepare, c.edit, c.editResponse);
    EXPECT_EQ(formatErrorOf([&] { checkIdentityOwnershipChallengeResponse(response, prepare, kPrincipal); }),
              c.expected)
        << c.name;
  }
}

TEST(IdentityMutationContract, TheProofReadsTheExpiryStrictlyAndBindsTheLabel) {
  const Json prepare = prepareRequest();
  const Json challenge = challengeResponse(prepare)["challenge"];
  const Json aad = identityOwnershipChallengeAad(kPrincipal, prepare, challenge, kUmk);
  EXPECT_TRUE(journals::deepEqual(aad, challenge["aad"]));
  EXPECT_EQ(aad.size(), 14u);

  Json february = challenge;
  february["expires_at"] = "2026-02-30T00:00:00.000000Z";
  EXPECT_EQ(formatErrorOf([&] { identityOwnershipChallengeAad(kPrincipal, prepare, february, kUmk); }),
            "Malformed identity ownership challenge.");

  EXPECT_EQ(identityOwnershipHkdfInfo("c-id", kPrincipal, kOperation, hex('9'), kUmk),
            std::string("quillvane:personal-identity-ownership-proof:v1:c-id:principal-1:") + kOperation + ":" +
                hex('9') + ":" + kUmk);
  const std::vector<std::uint8_t> secret(32, 7);
  const Json proof = identityOwnershipProofResponse(prepare, challengeResponse(prepare), secret);
  EXPECT_EQ(proof["challenge_secret"], qv::test::fakeBase64Url(std::string(32, '\x07')));
  EXPECT_EQ(proof["request_digest"], requestDigestOf(prepare));
  EXPECT_EQ(proof.size(), 5u);
}

// An envelope, a mutation receipt and a verification receipt as the server
// answers them for `prepare`.
struct Answers {
  Json response;
  Json envelope;
  Json receipt;
  Json verificationRequest;
  Json verification;
};

Answers answersFor(const Json& prepare, const std::function<void(Json&)>& editReceipt = {},
                   const std::function<void(Json&)>& editVerification = {}) {
  Answers a;
  a.response = challengeResponse(prepare);
  const Json& challenge = a.response["challenge"];
  Json proof = {{"contract", "personal_identity_ownership_proof.v1"},
                {"proof_id", "dddddddd-0000-4000-8000-000000000001"},
                {"canonical_principal_id", kPrincipal},
                {"operation_id", kOperation},
                {"request_id", kRequest},
                {"request_digest", requestDigestOf(prepare)}};
  for (const char* name : {"challenge_id", "challenge_generation", "challenge_digest"}) proof[name] = challenge[name];
  proof["challenge_commitment"] = hex('3');
  for (const char* name : {"source_authority_anchor_id", "source_authority_anchor_digest",
                           "source_authority_binding_id", "source_authority_binding_digest", "source_umk_key_id",
                           "source_public_key_sha256"}) {
    proof[name] = challenge[name];
  }
  proof["authorization_snapshot_digest"] = hex('4');
  proof["verified_at"] = "2026-12-31T00:10:00.000000Z";
  a.envelope = {{"contract", "personal_identity_ownership_proof_response_envelope.v1"},
                {"status", "proof_verified"},
                {"canonical_principal_id", kPrincipal},
                {"request_id", kRequest},
                {"request_digest", requestDigestOf(prepare)},
                {"proof", sealedWith(proof, "proof_digest")}};
  Json receipt = {{"contract", "personal_identity_ownership_mutation_receipt.v1"},
                  {"receipt_id", "eeeeeeee-0000-4000-8000-000000000001"},
                  {"canonical_principal_id", kPrincipal},
                  {"operation_id", kOperation},
                  {"request_id", kRequest},
                  {"request_digest", requestDigestOf(prepare)},
                  {"proof_id", a.envelope["proof"]["proof_id"]},
                  {"proof_digest", a.envelope["proof"]["proof_digest"]},
                  {"operation_subtype", "bind_existing_unassigned_alias"},
                  {"alias_id", "u1"},
                  {"source_package_alias_set", {"u1"}},
                  {"nominated_alias_set", {"u1", "u2"}},
                  {"source_package", sourcePackage()},
                  {"before_observation_version", hex('e')},
                  {"after_observation_version", hex('5')},
                  {"target_row_version_before", "v1"},
                  {"target_row_version_after", "v2"},
                  {"affected_row_count", 1},
                  {"canonical_id_before", nullptr},
                  {"canonical_id_after", kPrincipal},
                  {"committed_at", "2026-12-31T00:11:00.000000Z"}};
  if (editReceipt) editReceipt(receipt);
  a.receipt = sealedWith(receipt, "receipt_digest");
  a.verificationRequest = identityOwnershipVerificationRequest(prepare, a.receipt, hex('6'));
  Json verification = {{"contract", "personal_identity_ownership_verification_receipt.v1"},
                       {"verification_receipt_id", "ffffffff-0000-4000-8000-000000000001"},
                       {"canonical_principal_id", kPrincipal},
                       {"operation_id", kOperation},
                       {"request_id", kRequest},
                       {"request_digest", requestDigestOf(prepare)},
                       {"mutation_receipt_id", a.receipt["receipt_id"]},
                       {"mutation_receipt_digest", a.receipt["receipt_digest"]},
                       {"postflight_observation_version", hex('6')},
                       {"target_classification", "bound_to_principal"},
                       {"verified_at", "2026-12-31T00:12:00.000000Z"}};
  if (editVerification) editVerification(verification);
  a.verification = sealedWith(verification, "verification_receipt_digest");
  return a;
}

TEST(IdentityMutationContract, ProofCommitAndReceiptsFollowTheChain) {
  const Json prepare = prepareRequest();
  const Answers a = answersFor(prepare);
  EXPECT_EQ(formatErrorOf([&] { checkIdentityOwnershipProofEnvelope(a.envelope, prepare, a.response, kPrincipal); }),
            "(none)");
  const Json commit = identityOwnershipCommitRequest(prepare, a.envelope);
  EXPECT_EQ(commit["proof_digest"], a.envelope["proof"]["proof_digest"]);
  EXPECT_EQ(commit.size(), 5u);
  EXPECT_EQ(formatErrorOf([&] { checkIdentityOwnershipMutationReceipt(a.receipt, prepare, a.envelope, kPrincipal); }),
            "(none)");
  EXPECT_EQ(a.verificationRequest["mutation_receipt_digest"], a.receipt["receipt_digest"]);
  EXPECT_EQ(formatErrorOf([&] {
              checkIdentityOwnershipVerificationReceipt(a.verification, a.verificationRequest, a.receipt, prepare,
                                                        kPrincipal);
            }),
            "(none)");

  Json otherChallenge = a.envelope;
  otherChallenge["proof"]["challenge_generation"] = 2;
  otherChallenge["proof"] = sealedWith(otherChallenge["proof"], "proof_digest");
  EXPECT_EQ(formatErrorOf([&] { checkIdentityOwnershipProofEnvelope(otherChallenge, prepare, a.response, kPrincipal); }),
            "Malformed identity ownership proof.");
}

TEST(IdentityMutationContract, AReceiptOfAnythingButOneUnownedRowIsRefused) {
  const Json prepare = prepareRequest();
  const std::vector<std::pair<const char*, std::function<void(Json&)>>> cases = {
      {"two rows", [](Json& r) { r["affected_row_count"] = 2; }},
      {"owned before", [](Json& r) { r["canonical_id_before"] = "someone"; }},
      {"equal row versions", [](Json& r) { r["target_row_version_after"] = "v1"; }},
      {"another alias set", [](Json& r) { r["nominated_alias_set"] = {"u1"}; }},
      {"another principal after", [](Json& r) { r["canonical_id_after"] = "someone"; }},
  };
  for (const auto& [name, edit] : cases) {
    const Answers a = answersFor(prepare, edit);
    EXPECT_EQ(formatErrorOf([&] { checkIdentityOwnershipMutationReceipt(a.receipt, prepare, a.envelope, kPrincipal); }),
              "Malformed identity mutation receipt.")
        << name;
  }
  const Answers unassigned =
      answersFor(prepare, {}, [](Json& v) { v["target_classification"] = "unassigned_no_personal_history"; });
  EXPECT_EQ(formatErrorOf([&] {
              checkIdentityOwnershipVerificationReceipt(unassigned.verification, unassigned.verificationRequest,
                                                        unassigned.receipt, prepare, kPrincipal);
            }),
            "Malformed identity verification receipt.");
}

TEST(IdentityMutationContract, ErrorAnswersAreReadBodyFirst) {
  const Json document = {{"contract", "personal_identity_ownership_mutation_error.v1"},
                         {"status", "error"},
                         {"code", "identity_ownership_challenge_conflict"},
                         {"retry", false}};
  Json fiveKeys = document;
  fiveKeys["detail"] = "server text";
  struct Case {
    int status;
    std::string body;
    std::string code;
    std::string message;
    bool retry;
  };
  const std::vector<Case> cases = {
      {400, document.dump(), "identity_ownership_challenge_conflict", "Identity repair could not continue safely.",
       false},
      {502, document.dump(), "identity_ownership_challenge_conflict", "Identity repair is temporarily unavailable.",
       false},
      {400, fiveKeys.dump(), "identity_ownership_mutation_unavailable", "Identity repair is temporarily unavailable.",
       true},
      {409, R"({"detail":"Conflict"})", "identity_ownership_mutation_unavailable",
       "Identity repair is temporarily unavailable.", true},
  };
  for (const Case& c : cases) {
    try {
      readIdentityOwnershipAnswer(c.status, c.body);
      ADD_FAILURE() << c.body;
    } catch (const PersonalIdentityOwnershipMutationException& error) {
      EXPECT_EQ(error.code(), c.code) << c.status << c.body;
      EXPECT_EQ(error.message(), c.message) << c.status << c.body;
      EXPECT_EQ(error.retry(), c.retry) << c.status << c.body;
    }
  }
  for (const char* body : {"<html>503</html>", "[1]", ""}) {
    EXPECT_EQ(formatErrorOf([&] { readIdentityOwnershipAnswer(503, body); }), "Malformed response.") << body;
  }
  EXPECT_EQ(readIdentityOwnershipAnswer(200, R"({"a":1})")["a"], 1);
}

}  // namespace
}  // namespace qv::recovery
