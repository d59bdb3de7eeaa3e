#include "quillvane/services/authority/personal_recovery_source_attestation_contract.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "quillvane/services/access/contract_documents.h"
#include "quillvane_crypto/errors.h"

namespace qv::authority {
namespace {

using Json = AttestationJson;

constexpr char kPrincipal[] = "principal-1";
constexpr char kOperation[] = "3f2c1a7e-9b4d-4c6a-8e1f-2d3c4b5a6978";
constexpr char kRequest[] = "a1b2c3d4-e5f6-4a7b-8c9d-0e1f2a3b4c5d";
const std::string kPublicKey = access::b64UrlNoPad(crypto::Bytes(32, 9));

std::string failureOf(const std::function<void()>& action) {
  try {
    action();
  } catch (const std::exception& error) {
    return error.what();
  }
  return "(no failure)";
}

Json sealed(Json document, const char* member) {
  document.erase(member);
  document[member] = attestationDigest(document);
  return document;
}

Json prepareRequest() {
  return {{"contract", kAttestationPrepareRequestContract},
          {"request_id", kRequest},
          {"operation_id", kOperation},
          {"source_package",
           {{"contract", "personal_recovery_source_package_binding.v1"},
            {"backup_id", "0b1c2d3e-4f50-4617-8293-a4b5c6d7e8f9"},
            {"artifact_sha256", std::string(64, 'a')},
            {"source_history_checkpoint", std::string(64, 'b')},
            {"alias_set", {"u1", "user-sys"}}}}};
}

Json selection() {
  Json s = {{"contract", kAttestationSelectionContract},
            {"source_authority_anchor_id", "5e6f7a8b-9c0d-4e1f-a2b3-c4d5e6f7a8b9"},
            {"source_authority_anchor_digest", ""},
            {"canonical_principal_id", kPrincipal},
            {"operation_id", kOperation},
            {"source_umk_key_id", "6a7b8c9d-0e1f-4a2b-9c3d-4e5f6a7b8c9d"},
            {"keypair_algorithm", "X25519"},
            {"source_public_key_record_id", "7b8c9d0e-1f2a-4b3c-8d4e-5f6a7b8c9d0e"},
            {"source_public_key_record_generation", 1},
            {"source_public_key", kPublicKey},
            {"source_public_key_sha256", attestationBytesDigest(crypto::Bytes(32, 9))},
            {"source_private_key_wrap_sha256", std::string(64, 'c')},
            {"source_keypair_record_digest", std::string(64, 'd')},
            {"authority_establishment_receipt_id", "8c9d0e1f-2a3b-4c4d-9e5f-6a7b8c9d0e1f"},
            {"authority_establishment_receipt_digest", std::string(64, 'e')},
            {"enrollment_challenge_digest", std::string(64, 'f')},
            {"anchored_at", "2026-03-01T10:00:00.000000Z"},
            {"creation_observation_version", std::string(64, '1')}};
  s["source_authority_anchor_digest"] = attestationDigest(attestationAnchorOf(s));
  return s;
}

Json challengeOf(const Json& prepare, Json authority) {
  return sealed({{"contract", kAttestationChallengeContract},
                 {"canonical_principal_id", kPrincipal},
                 {"operation_id", prepare["operation_id"]},
                 {"request_id", prepare["request_id"]},
                 {"request_digest", attestationRequestDigest(kPrincipal, prepare)},
                 {"challenge_id", "9d0e1f2a-3b4c-4d5e-8f6a-7b8c9d0e1f2a"},
                 {"challenge_generation", 1},
                 {"source_package", prepare["source_package"]},
                 {"source_authority", std::move(authority)},
                 {"server_ephemeral_public_key", access::b64UrlNoPad(crypto::Bytes(32, 3))},
                 {"hkdf_salt", access::b64UrlNoPad(crypto::Bytes(16, 4))},
                 {"aes_gcm_nonce", access::b64UrlNoPad(crypto::Bytes(12, 5))},
                 {"encrypted_proof_secret", access::b64UrlNoPad(crypto::Bytes(48, 6))},
                 {"issued_at", "2026-03-02T10:00:00.000000Z"},
                 {"expires_at", "2026-03-02T10:05:00.000000Z"}},
                "challenge_digest");
}

Json responseOf(const Json& prepare, Json challenge) {
  return {{"contract", kAttestationPrepareResponseContract},
          {"status", "challenge_issued"},
          {"canonical_principal_id", kPrincipal},
          {"request_id", prepare["request_id"]},
          {"request_digest", attestationRequestDigest(kPrincipal, prepare)},
          {"challenge", std::move(challenge)}};
}

Json receiptFor(const Json& prepare, const Json& challenge) {
  const Json& s = challenge["source_authority"];
  return sealed({{"contract", kAttestationReceiptContract},
                 {"source_authority_binding_id", "0e1f2a3b-4c5d-4e6f-9a7b-8c9d0e1f2a3b"},
                 {"source_authority_anchor_id", s["source_authority_anchor_id"]},
                 {"source_authority_anchor_digest", s["source_authority_anchor_digest"]},
                 {"canonical_principal_id", kPrincipal},
                 {"operation_id", prepare["operation_id"]},
                 {"source_package", prepare["source_package"]},
                 {"source_umk_key_id", s["source_umk_key_id"]},
                 {"keypair_algorithm", "X25519"},
                 {"source_public_key_record_id", s["source_public_key_record_id"]},
                 {"source_public_key_record_generation", 1},
                 {"source_public_key_sha256", s["source_public_key_sha256"]},
                 {"source_private_key_wrap_sha256", s["source_private_key_wrap_sha256"]},
                 {"source_keypair_record_digest", s["source_keypair_record_digest"]},
                 {"attestation_request_id", prepare["request_id"]},
                 {"attestation_request_digest", attestationRequestDigest(kPrincipal, prepare)},
                 {"package_binding_challenge_id", challenge["challenge_id"]},
                 {"package_binding_challenge_generation", challenge["challenge_generation"]},
                 {"package_binding_challenge_digest", challenge["challenge_digest"]},
                 {"creation_observation_version", s["creation_observation_version"]},
                 {"registered_at", "2026-03-02T10:01:00.000000Z"}},
                "source_authority_binding_digest");
}

Json commitResponseOf(const Json& prepare, Json receipt) {
  return {{"contract", kAttestationCommitResponseContract},
          {"status", "attested"},
          {"canonical_principal_id", kPrincipal},
          {"request_id", prepare["request_id"]},
          {"request_digest", attestationRequestDigest(kPrincipal, prepare)},
          {"receipt", std::move(receipt)}};
}

TEST(AttestationContract, TheRequestDigestIsOverThePrincipalAndTheRequest) {
  const Json prepare = prepareRequest();
  const Json input = attestationRequestDigestInput(kPrincipal, prepare);
  EXPECT_EQ(input, Json({{"contract", "personal_recovery_source_package_attestation_request_digest_input.v1"},
                         {"canonical_principal_id", kPrincipal},
                         {"request", prepare}}));
  EXPECT_NE(attestationRequestDigest(kPrincipal, prepare), attestationDigest(prepare));
  EXPECT_NE(attestationRequestDigest(kPrincipal, prepare), attestationRequestDigest("principal-2", prepare));
  EXPECT_EQ(attestationHkdfInfo("c", kPrincipal, "o", "d", "u"),
            "quillvane:personal-recovery-source-package-attestation:v1:c:principal-1:o:d:u");
}

TEST(AttestationContract, AChallengeIsCheckedAgainstTheRequestItAnswers) {
  const Json prepare = prepareRequest();
  const std::string digest = attestationRequestDigest(kPrincipal, prepare);
  const Json good = responseOf(prepare, challengeOf(prepare, selection()));
  EXPECT_NO_THROW(checkAttestationPrepareResponse(good, prepare, kPrincipal, digest));

  struct Case {
    const char* name;
    std::function<void(Json& response, Json& challenge)> edit;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"reissued is identity ownership's", [](Json& r, Json&) { r["status"] = "challenge_reissued"; },
       kMalformedAttestationChallenge},
      {"replayed", [](Json& r, Json&) { r["status"] = "challenge_replayed"; }, nullptr},
      {"aliases in another order",
       [](Json&, Json& c) { c["source_package"]["alias_set"] = {"user-sys", "u1"}; }, kMalformedAttestationChallenge},
      {"package members in another order",
       [](Json&, Json& c) {
         Json reordered = Json::object();
         const Json package = c["source_package"];
         for (auto it = package.rbegin(); it != package.rend(); ++it) reordered[it.key()] = it.value();
         c["source_package"] = reordered;
       },
       nullptr},
      {"a version 6 challenge id",
       [](Json&, Json& c) { c["challenge_id"] = "9d0e1f2a-3b4c-6d5e-8f6a-7b8c9d0e1f2a"; },
       kMalformedAttestationChallenge},
      {"generation 0", [](Json&, Json& c) { c["challenge_generation"] = 0; }, kMalformedAttestationChallenge},
      {"a seventeenth key", [](Json&, Json& c) { c["note"] = "x"; }, kMalformedAttestationChallenge},
      {"another operation", [](Json&, Json& c) { c["operation_id"] = "4f2c1a7e-9b4d-4c6a-8e1f-2d3c4b5a6978"; },
       kMalformedAttestationChallenge},
      {"a microsecond too long",
       [](Json&, Json& c) { c["expires_at"] = "2026-03-02T10:05:00.000001Z"; }, kMalformedAttestationChallenge},
      {"the 30th of February",
       [](Json&, Json& c) {
         c["issued_at"] = "2026-02-30T10:00:00.000000Z";
         c["expires_at"] = "2026-02-30T10:05:00.000000Z";
       },
       kMalformedAttestationTimestamp},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Json response = good;
    Json challenge = response["challenge"];
    c.edit(response, challenge);
    response["challenge"] = sealed(challenge, "challenge_digest");
    const std::string failure =
        failureOf([&] { checkAttestationPrepareResponse(response, prepare, kPrincipal, digest); });
    EXPECT_EQ(failure, c.message ? c.message : "(no failure)");
  }
  // The self digest is checked too.
  Json unsealed = good;
  unsealed["challenge"]["challenge_generation"] = 2;
  EXPECT_EQ(failureOf([&] { checkAttestationPrepareResponse(unsealed, prepare, kPrincipal, digest); }),
            kMalformedAttestationChallenge);
}

TEST(AttestationContract, TheSelectionNamesTheAnchorItsKeyAndItsForms) {
  const Json prepare = prepareRequest();
  EXPECT_NO_THROW(checkAttestationSelectionShape(selection(), prepare, kPrincipal));
  EXPECT_NO_THROW(checkAttestationSelectionDigests(selection()));

  // Thirty-two 0x09 bytes end in "k" (100100); "l" sets a spare bit.
  std::string spareBits = kPublicKey;
  ASSERT_EQ(spareBits.back(), 'k');
  spareBits.back() = 'l';
  struct Case {
    const char* name;
    std::function<void(Json&)> edit;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"padding", [](Json& s) { s["source_public_key"] = s["source_public_key"].get<std::string>() + "="; },
       kMalformedAttestationEncoding},
      {"spare bits", [&](Json& s) { s["source_public_key"] = spareBits; }, kMalformedAttestationEncoding},
      {"the 30th of February", [](Json& s) { s["anchored_at"] = "2026-02-30T10:00:00.000000Z"; },
       kMalformedAttestationTimestamp},
      {"a version 6 anchor id", [](Json& s) { s["source_authority_anchor_id"] = "5e6f7a8b-9c0d-6e1f-a2b3-c4d5e6f7a8b9"; },
       kMalformedAttestationSelection},
      {"generation 1.0", [](Json& s) { s["source_public_key_record_generation"] = 1.0; }, kMalformedAttestationSelection},
      {"another principal", [](Json& s) { s["canonical_principal_id"] = "principal-2"; }, kMalformedAttestationSelection},
      {"an anchor of other content", [](Json& s) { s["enrollment_challenge_digest"] = std::string(64, '0'); },
       kMalformedAttestationSelection},
      {"a key digest of another key", [](Json& s) { s["source_public_key_sha256"] = std::string(64, '0'); },
       kMalformedAttestationSelection},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Json s = selection();
    c.edit(s);
    const std::string failure = failureOf([&] {
      checkAttestationSelectionShape(s, prepare, kPrincipal);
      checkAttestationSelectionDigests(s);
    });
    EXPECT_EQ(failure, c.message);
  }
}

TEST(AttestationContract, AReceiptIsBoundToTheRequestDigestAndTheChallenge) {
  const Json prepare = prepareRequest();
  const Json response = responseOf(prepare, challengeOf(prepare, selection()));
  const Json receipt = receiptFor(prepare, response["challenge"]);
  EXPECT_EQ(verifyAttestationReceipt(commitResponseOf(prepare, receipt), prepare, response, kPrincipal), receipt);

  struct Case {
    const char* name;
    std::function<void(Json&)> edit;
    const char* message;
    bool completedPasses;
  };
  const std::vector<Case> cases = {
      {"the digest of the bare request",
       [&](Json& r) { r["attestation_request_digest"] = attestationDigest(prepare); }, kMalformedAttestationReceipt,
       false},
      {"a version 6 binding id",
       [](Json& r) { r["source_authority_binding_id"] = "0e1f2a3b-4c5d-6e6f-9a7b-8c9d0e1f2a3b"; },
       kMalformedAttestationReceipt, false},
      {"the 30th of February", [](Json& r) { r["registered_at"] = "2026-02-30T10:01:00.000000Z"; },
       kMalformedAttestationTimestamp, false},
      {"another challenge generation", [](Json& r) { r["package_binding_challenge_generation"] = 2; },
       kMalformedAttestationReceipt, true},
      {"another observation", [](Json& r) { r["creation_observation_version"] = std::string(64, '2'); },
       kMalformedAttestationReceipt, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Json changed = receipt;
    c.edit(changed);
    const Json answer = commitResponseOf(prepare, sealed(changed, "source_authority_binding_digest"));
    EXPECT_EQ(failureOf([&] { verifyAttestationReceipt(answer, prepare, response, kPrincipal); }), c.message);
    EXPECT_EQ(failureOf([&] { verifyCompletedAttestationReceipt(answer, prepare, kPrincipal); }),
              c.completedPasses ? "(no failure)" : c.message);
  }
}

TEST(AttestationContract, APersistedCommitMustAnswerItsChallengeWithAWellFormedSecret) {
  const Json prepare = prepareRequest();
  const Json response = responseOf(prepare, challengeOf(prepare, selection()));
  const Json commit = attestationCommitRequest(prepare, response["challenge"], crypto::Bytes(32, 1));
  EXPECT_EQ(commit["proof_secret"].get<std::string>().size(), 43u);
  EXPECT_NO_THROW(validatePersistedAttestation(kPrincipal, response, commit, prepare));

  Json otherChallenge = commit;
  otherChallenge["challenge_id"] = "1e1f2a3b-4c5d-4e6f-9a7b-8c9d0e1f2a3b";
  EXPECT_EQ(failureOf([&] { validatePersistedAttestation(kPrincipal, response, otherChallenge, prepare); }),
            kMalformedPersistedAttestation);
  Json padded = commit;
  padded["proof_secret"] = commit["proof_secret"].get<std::string>() + "=";
  EXPECT_EQ(failureOf([&] { validatePersistedAttestation(kPrincipal, response, padded, prepare); }),
            kMalformedAttestationEncoding);
  Json reissued = response;
  reissued["status"] = "challenge_reissued";
  EXPECT_EQ(failureOf([&] { validatePersistedAttestation(kPrincipal, reissued, commit, prepare); }),
            kMalformedPersistedAttestation);
}

TEST(AttestationContract, ARefusalCarriesTheServersCodeOnlyFromAnErrorDocument) {
  const Json document = {{"contract", kAttestationErrorContract},
                         {"status", "error"},
                         {"code", "source_attestation_challenge_expired"},
                         {"retry", true}};
  struct Case {
    const char* name;
    Json body;
    int status;
    std::string code;
    std::string message;
    bool retry;
  };
  Json fiveKeys = document;
  fiveKeys["detail"] = "x";
  Json textRetry = document;
  textRetry["retry"] = "true";
  Json otherStatus = document;
  otherStatus["status"] = "failed";
  const std::vector<Case> cases = {
      {"conflict", document, 409, "source_attestation_challenge_expired",
       "Recovery source verification could not continue.", true},
      {"server error", document, 503, "source_attestation_challenge_expired",
       "Recovery source verification is temporarily unavailable.", true},
      {"five keys", fiveKeys, 409, "source_attestation_service_unavailable",
       "Recovery source verification is unavailable.", true},
      {"retry as text", textRetry, 400, "source_attestation_service_unavailable",
       "Recovery source verification is unavailable.", true},
      {"another status", otherStatus, 400, "source_attestation_service_unavailable",
       "Recovery source verification is unavailable.", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const PersonalRecoverySourceAttestationException error = attestationProtocolError(c.body, c.status);
    EXPECT_EQ(error.code(), c.code);
    EXPECT_EQ(error.message(), c.message);
    EXPECT_EQ(error.retry(), c.retry);
  }
}

TEST(AttestationContract, TheProofRefusesBadKeysAndForeignAssociatedData) {
  const PersonalRecoverySourceAttestationProofCrypto proof;
  const Json prepare = prepareRequest();
  const Json response = responseOf(prepare, challengeOf(prepare, selection()));
  const Json& c = response["challenge"];
  const Json aad = attestationChallengeAad(kPrincipal, prepare, response);
  const crypto::SecretKey key(crypto::Bytes(32, 0x42));
  auto decrypt = [&](const crypto::SecretKey& privateKey, const Json& serverKey, const Json& sealedSecret) {
    return failureOf([&] {
      proof.decrypt(c["aes_gcm_nonce"], aad, privateKey, Json(kPublicKey), sealedSecret, "info", c["hkdf_salt"],
                    serverKey);
    });
  };
  EXPECT_EQ(decrypt(crypto::SecretKey(crypto::Bytes(31, 1)), c["server_ephemeral_public_key"],
                    c["encrypted_proof_secret"]),
            kInvalidAttestationPrivateKey);
  EXPECT_EQ(decrypt(key, Json(access::b64UrlNoPad(crypto::Bytes(32, 0))), c["encrypted_proof_secret"]),
            kInvalidAttestationKeyAgreement);
  EXPECT_EQ(decrypt(key, c["server_ephemeral_public_key"], Json(access::b64UrlNoPad(crypto::Bytes(47, 6)))),
            kMalformedAttestationEncoding);
  // A well-formed secret sealed for other associated data fails the tag.
  bool authentication = false;
  try {
    proof.decrypt(c["aes_gcm_nonce"], aad, key, Json(kPublicKey), c["encrypted_proof_secret"], "info", c["hkdf_salt"],
                  c["server_ephemeral_public_key"]);
  } catch (const crypto::AuthenticationError&) {
    authentication = true;
  } catch (...) {
  }
  EXPECT_TRUE(authentication);
}

}  // namespace
}  // namespace qv::authority
