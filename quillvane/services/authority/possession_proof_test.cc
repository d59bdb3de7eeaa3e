#include "quillvane/services/authority/possession_proof.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "quillvane/services/access/contract_documents.h"
#include "quillvane_crypto/crypto_test_support.h"
#include "quillvane_crypto/errors.h"
#include "testing/fakes/fake_backend.h"
#include "testing/test_paths.h"

namespace qv::authority {
namespace {

using crypto::testing::fromHex;
using crypto::testing::keyFromHex;
using crypto::testing::toHex;

// Computed once with the OpenSSL command line (testdata/make_possession_proof_vector.py).
const Json& vector() {
  static const Json loaded = [] {
    std::ifstream in(qv::testing::sourceDirectory() /
                     "quillvane/services/authority/testdata/possession_proof_vector.json");
    std::stringstream text;
    text << in.rdbuf();
    return Json::parse(text.str());
  }();
  return loaded;
}

Json resealed(Json challenge) {
  challenge.erase("challenge_digest");
  challenge["challenge_digest"] = canonicalAuthorityDigest(challenge);
  return challenge;
}

const Json& challenge() { return vector()["challenge"]; }
std::string requestId() { return challenge()["request_id"].get<std::string>(); }
Instant issuedAt() { return parseAuthorityInstant(challenge()["issued_at"]); }

template <class Failure>
void expectFailure(const std::function<void()>& call, const std::string& message) {
  try {
    call();
    ADD_FAILURE() << "no failure, expected " << message;
  } catch (const Failure& failure) {
    EXPECT_EQ(failure.what(), message);
  }
}

TEST(PossessionProof, AgreesWithTheFixedVector) {
  const crypto::SecretKey device = keyFromHex(vector()["device_private_key"].get<std::string>());
  const auto& protocol = PossessionProofProtocol::enrollment();
  EXPECT_EQ(canonicalAuthorityJson(challengeAad(challenge(), protocol.challengeAadContract)),
            vector()["aad"].get<std::string>());
  EXPECT_NO_THROW(checkChallengeEnvelope(challenge(), requestId(), protocol, issuedAt()));
  EXPECT_NO_THROW(verifySelectionKeypair(challenge()["selection"], vector()["record"]));
  const crypto::SecretBytes secret = openProofSecret(device, vector()["record"], challenge(), protocol);
  EXPECT_EQ(toHex(secret), vector()["proof_secret_hex"].get<std::string>());
  const Json commit = commitRequestFor(challenge(), protocol.commitContract, secret);
  EXPECT_EQ(commit, (Json{{"contract", "personal_source_authority_enrollment_commit_request.v1"},
                          {"request_id", challenge()["request_id"]},
                          {"challenge_id", challenge()["challenge_id"]},
                          {"challenge_digest", challenge()["challenge_digest"]},
                          {"proof_secret", vector()["proof_secret"]}}));
  EXPECT_EQ(commit["proof_secret"].get<std::string>().size(), 43u);
}

TEST(PossessionProof, TheFakeBackendsGeneratorMakesTheSameChallenge) {
  const Json& c = challenge();
  const qv::test::FakeBackend::EnrollmentChallengeInput input{
      c["request_id"].get<std::string>(),
      c["request_digest"].get<std::string>(),
      c["challenge_id"].get<std::string>(),
      c["selection"],
      vector()["record"]["public_key"].get<std::string>(),
      vector()["server_ephemeral_private_key"].get<std::string>(),
      "000102030405060708090a0b0c0d0e0f",
      "a0a1a2a3a4a5a6a7a8a9aaab",
      vector()["proof_secret_hex"].get<std::string>(),
      c["issued_at"].get<std::string>(),
      c["expires_at"].get<std::string>()};
  EXPECT_EQ(qv::test::FakeBackend::makeEnrollmentChallenge(input), c);
}

TEST(PossessionProof, ChallengeWindowIsExactlyThreeHundredSecondsToTheMicrosecond) {
  struct Case {
    std::int64_t windowMicros;
    bool accepted;
  };
  const Case cases[] = {{300'000'000, true}, {300'000'001, false}, {299'999'999, false}};
  for (const Case& c : cases) {
    Json changed = challenge();
    changed["expires_at"] = access::canonicalTimestamp(issuedAt() + Duration(c.windowMicros));
    changed = resealed(changed);
    SCOPED_TRACE(c.windowMicros);
    if (c.accepted) {
      EXPECT_NO_THROW(checkChallengeEnvelope(changed, requestId(), PossessionProofProtocol::enrollment(), issuedAt()));
    } else {
      expectFailure<crypto::FormatError>(
          [&] { checkChallengeEnvelope(changed, requestId(), PossessionProofProtocol::enrollment(), issuedAt()); },
          "Malformed authority enrollment challenge.");
    }
  }
}

TEST(PossessionProof, ChallengeExpiresWhenItsEndIsNowOrPast) {
  const Instant expiresAt = parseAuthorityInstant(challenge()["expires_at"]);
  const auto& protocol = PossessionProofProtocol::enrollment();
  EXPECT_NO_THROW(checkChallengeEnvelope(challenge(), requestId(), protocol, expiresAt - Duration(1)));
  for (const Instant now : {expiresAt, expiresAt + Duration(1)}) {
    expectFailure<crypto::StateError>([&] { checkChallengeEnvelope(challenge(), requestId(), protocol, now); },
                                      "Authority enrollment challenge expired.");
  }
}

TEST(PossessionProof, EnvelopeRefusesAnyOtherKeySetOrRequest) {
  const auto& protocol = PossessionProofProtocol::enrollment();
  Json extra = challenge();
  extra.erase("challenge_digest");
  extra["note"] = "thirteenth";
  extra = resealed(extra);
  Json missing = challenge();
  missing.erase("challenge_digest");
  missing.erase("issued_at");
  missing = resealed(missing);
  Json otherContract = challenge();
  otherContract["contract"] = "personal_umk_authority_checkpoint_challenge.v1";
  otherContract = resealed(otherContract);
  Json badDigest = challenge();
  badDigest["challenge_digest"] = std::string(64, '0');
  for (const Json* c : {&extra, &missing, &otherContract, &badDigest}) {
    expectFailure<crypto::FormatError>([&] { checkChallengeEnvelope(*c, requestId(), protocol, issuedAt()); },
                                       "Malformed authority enrollment challenge.");
  }
  expectFailure<crypto::FormatError>(
      [&] { checkChallengeEnvelope(challenge(), "7d444840-9dc0-41dc-b9a6-3a4f5e6d7c8b", protocol, issuedAt()); },
      "Authority enrollment request changed.");
  Json badInstant = challenge();
  badInstant["issued_at"] = "2026-12-30T12:00:00.00000Z";
  badInstant = resealed(badInstant);
  expectFailure<crypto::FormatError>([&] { checkChallengeEnvelope(badInstant, requestId(), protocol, issuedAt()); },
                                     "Malformed authority enrollment timestamp.");
}

TEST(PossessionProof, ByteFieldsAreStrictBase64Url) {
  const crypto::SecretKey device = keyFromHex(vector()["device_private_key"].get<std::string>());
  // The salt's 16 bytes end in 4 spare bits: "w" leaves them zero, "x" does not.
  const char* refused[] = {"AAECAwQFBgcICQoLDA0ODw==", "AAECAwQFBgcICQoLDA0ODx", "AAECAwQFBgcICQoLDA0O",
                           "AAECAwQFBgcICQoLDA0OD+", ""};
  for (const char* salt : refused) {
    Json changed = challenge();
    changed["hkdf_salt"] = salt;
    SCOPED_TRACE(salt);
    expectFailure<crypto::FormatError>(
        [&] { openProofSecret(device, vector()["record"], changed, PossessionProofProtocol::enrollment()); },
        "Malformed authority enrollment base64url.");
  }
  EXPECT_EQ(toHex(decodeAuthorityBase64Url(Json("AAECAwQFBgcICQoLDA0ODw"), 16)), "000102030405060708090a0b0c0d0e0f");
}

TEST(PossessionProof, EncryptedSecretMustBeFortyEightBytes) {
  const crypto::SecretKey device = keyFromHex(vector()["device_private_key"].get<std::string>());
  Json changed = challenge();
  const crypto::Bytes sealed = fromHex(vector()["ciphertext_and_tag_hex"].get<std::string>());
  changed["encrypted_proof_secret"] = encodeAuthorityBase64Url(crypto::ByteView(sealed).first(47));
  expectFailure<crypto::FormatError>(
      [&] { openProofSecret(device, vector()["record"], changed, PossessionProofProtocol::enrollment()); },
      "Malformed authority enrollment challenge.");
}

TEST(PossessionProof, LowOrderServerKeyIsRefusedBeforeAnyDerivation) {
  const crypto::SecretKey device = keyFromHex(vector()["device_private_key"].get<std::string>());
  // The zero point and the point of order 8 from the X25519 literature.
  const char* lowOrder[] = {"0000000000000000000000000000000000000000000000000000000000000000",
                            "e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800"};
  for (const char* point : lowOrder) {
    Json changed = challenge();
    changed["server_ephemeral_public_key"] = encodeAuthorityBase64Url(fromHex(point));
    // A malformed salt would fail later: the agreement must fail first.
    changed["hkdf_salt"] = "not-a-salt";
    expectFailure<crypto::FormatError>(
        [&] { openProofSecret(device, vector()["record"], changed, PossessionProofProtocol::enrollment()); },
        "Invalid X25519 challenge input.");
  }
}

TEST(PossessionProof, TamperedAssociatedDataFailsTheTag) {
  const crypto::SecretKey device = keyFromHex(vector()["device_private_key"].get<std::string>());
  Json changed = challenge();
  changed["request_digest"] = std::string(64, 'd');
  EXPECT_THROW(openProofSecret(device, vector()["record"], changed, PossessionProofProtocol::enrollment()),
               crypto::AuthenticationError);
  // The same bytes under the checkpoint's label and contracts do not open either.
  EXPECT_THROW(openProofSecret(device, vector()["record"], challenge(), PossessionProofProtocol::checkpoint()),
               crypto::AuthenticationError);
}

TEST(PossessionProof, EnrollmentSelectionRules) {
  struct Case {
    const char* name;
    const char* key;
    Json value;
  };
  const Case refused[] = {
      {"generation 2", "source_public_key_record_generation", 2},
      {"generation 1.0", "source_public_key_record_generation", 1.0},
      {"upper-case record id", "source_public_key_record_id", "0B8F5E2A-7C1D-4E9B-A3F6-2D4C8E1B5A70"},
      {"upper-case UMK id", "source_umk_key_id", "3F2B8C1D-5E6A-4B7C-9D0E-1F2A3B4C5D6E"},
      {"version 9", "source_umk_key_id", "3f2b8c1d-5e6a-9b7c-9d0e-1f2a3b4c5d6e"},
      {"variant c", "source_umk_key_id", "3f2b8c1d-5e6a-4b7c-cd0e-1f2a3b4c5d6e"},
      {"blank principal", "canonical_principal_id", "  "},
      {"other mode", "authority_establishment_mode", "staged"},
      {"lower-case algorithm", "keypair_algorithm", "x25519"},
      {"short digest", "source_public_key_sha256", std::string(63, 'a')},
      {"upper-case precondition", "authority_precondition_version", std::string(64, 'A')},
  };
  EXPECT_TRUE(isEnrollmentSelection(challenge()["selection"]));
  for (const Case& c : refused) {
    Json selection = challenge()["selection"];
    selection[c.key] = c.value;
    EXPECT_FALSE(isEnrollmentSelection(selection)) << c.name;
    Json changed = challenge();
    changed["selection"] = selection;
    if (c.value.is_number_float()) continue;  // such a challenge cannot even be digested
    changed = resealed(changed);
    expectFailure<crypto::FormatError>(
        [&] { checkChallengeEnvelope(changed, requestId(), PossessionProofProtocol::enrollment(), issuedAt()); },
        "Malformed authority enrollment selection.");
  }
  for (const char* id : {"00000000-0000-0000-0000-000000000000", "ffffffff-ffff-ffff-ffff-ffffffffffff",
                         "3f2b8c1d-5e6a-8b7c-bd0e-1f2a3b4c5d6e", "3f2b8c1d-5e6a-0b7c-8d0e-1f2a3b4c5d6e"}) {
    EXPECT_TRUE(isAuthorityUuidText(id)) << id;
  }
}

TEST(PossessionProof, CheckpointSelectionProjectsOntoTheEnrollmentRules) {
  const Json& e = challenge()["selection"];
  Json checkpoint = {{"contract", "personal_umk_authority_checkpoint_selection.v1"},
                     {"canonical_principal_id", e["canonical_principal_id"]},
                     {"pointer_generation", 4},
                     {"current_umk_key_id", e["source_umk_key_id"]},
                     {"source_authority_anchor_id", "1c2d3e4f-5a6b-4c7d-8e9f-0a1b2c3d4e5f"},
                     {"source_authority_anchor_digest", std::string(64, 'e')},
                     {"source_umk_key_id", e["source_umk_key_id"]},
                     {"source_public_key_record_id", e["source_public_key_record_id"]},
                     {"source_public_key_record_generation", 1},
                     {"keypair_algorithm", "X25519"},
                     {"source_public_key_sha256", e["source_public_key_sha256"]},
                     {"source_private_key_wrap_sha256", e["source_private_key_wrap_sha256"]},
                     {"source_keypair_record_digest", e["source_keypair_record_digest"]},
                     {"checkpoint_precondition_version", std::string(64, 'b')}};
  EXPECT_TRUE(isCheckpointSelection(checkpoint));
  EXPECT_FALSE(isEnrollmentSelection(checkpoint));
  struct Case {
    const char* key;
    Json value;
  };
  const Case refused[] = {{"pointer_generation", 0},
                          {"current_umk_key_id", "5e4d3c2b-1a09-4876-b543-210fedcba987"},
                          {"canonical_principal_id", ""},
                          {"source_public_key_record_generation", 2},
                          {"checkpoint_precondition_version", "short"}};
  for (const Case& c : refused) {
    Json changed = checkpoint;
    changed[c.key] = c.value;
    EXPECT_FALSE(isCheckpointSelection(changed)) << c.key;
  }
}

TEST(PossessionProof, KeypairBindingReadsTheAlgorithmStrictly) {
  struct Case {
    const char* name;
    Json metadata;
    bool accepted;
  };
  const Case cases[] = {{"X25519", {{"alg", "X25519"}}, true},
                        {"no alg", Json::object(), true},
                        {"alg null", {{"alg", nullptr}}, true},
                        {"lower-case alg", {{"alg", "x25519"}}, false},
                        {"not an object", Json::array(), false}};
  for (const Case& c : cases) {
    Json record = vector()["record"];
    record["metadata"] = c.metadata;
    Json selection = challenge()["selection"];
    // The binding digest covers the metadata: seal it over the changed record.
    selection["source_keypair_record_digest"] = canonicalAuthorityDigest(keypairRecordBinding(selection, record));
    if (c.accepted) {
      EXPECT_NO_THROW(verifySelectionKeypair(selection, record)) << c.name;
    } else {
      expectFailure<crypto::FormatError>([&] { verifySelectionKeypair(selection, record); },
                                         "Authority selection keypair mismatch.");
    }
  }
}

TEST(PossessionProof, KeypairBindingRefusesAnyOtherRecord) {
  struct Case {
    const char* key;
    Json value;
  };
  const Case cases[] = {{"id", "1b8f5e2a-7c1d-4e9b-a3f6-2d4c8e1b5a70"},
                        {"umk_key_id", "4f2b8c1d-5e6a-4b7c-9d0e-1f2a3b4c5d6e"},
                        {"generation", 2},
                        {"generation", "1"},
                        {"private_key_wrap", "another-wrap"},
                        {"private_key_wrap", nullptr}};
  for (const Case& c : cases) {
    Json record = vector()["record"];
    record[c.key] = c.value;
    expectFailure<crypto::FormatError>([&] { verifySelectionKeypair(challenge()["selection"], record); },
                                       "Authority selection keypair mismatch.");
  }
  Json record = vector()["record"];
  record["public_key"] = encodeAuthorityBase64Url(crypto::Bytes(32, 9));
  expectFailure<crypto::FormatError>([&] { verifySelectionKeypair(challenge()["selection"], record); },
                                     "Authority selection keypair mismatch.");
  record["public_key"] = encodeAuthorityBase64Url(crypto::Bytes(31, 9));
  expectFailure<crypto::FormatError>([&] { verifySelectionKeypair(challenge()["selection"], record); },
                                     "Malformed authority enrollment base64url.");
}

TEST(PossessionProof, CanonicalJsonPermitsIntegersOnly) {
  const Json documents[] = {{{"a", 1.5}},
                            {{"a", {{"b", Json::array({1, 2.0})}}}},
                            {{"selection", {{"source_public_key_record_generation", 1.0}}}}};
  for (const Json& document : documents) {
    expectFailure<crypto::FormatError>([&] { canonicalAuthorityDigest(document); },
                                       "Canonical authority enrollment JSON permits integers only.");
  }
  EXPECT_EQ(canonicalAuthorityJson(Json{{"b", 1}, {"a", {true, nullptr, "x"}}}), R"({"a":[true,null,"x"],"b":1})");
  EXPECT_EQ(authorityBytesDigest(crypto::asBytes("abc")),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
}  // namespace qv::authority
