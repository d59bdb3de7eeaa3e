// The identity ownership mutation journal through the profile-scoped view of
// a device store, over one consistent exchange of its eight documents.
#include "quillvane/services/profile/journals/personal_identity_ownership_mutation_journal.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "base/async/run.h"
#include "quillvane/services/profile/testing/journal_store_fixture.h"
#include "quillvane_crypto/errors.h"

namespace qv::journals {
namespace {

using test::failureOf;

using Journal = PersonalIdentityOwnershipMutationJournal;
using Store = PersonalIdentityOwnershipMutationJournalStore;
using Json = Journal::Json;
using Phase = PersonalIdentityOwnershipMutationPhase;

constexpr char kProfile[] = "p_0f8fad5b-d9cb-469f-a165-70867728950e";
constexpr char kMalformed[] = "Malformed identity mutation journal.";
constexpr char kRebound[] = "Identity mutation journal cannot be rebound.";
constexpr char kRequestId[] = "6f1c2a3e-9d4b-4c5a-8e7f-0a1b2c3d4e5f";
constexpr char kOperationId[] = "1a2b3c4d-5e6f-4a1b-9c2d-3e4f5a6b7c8d";
constexpr char kPrincipal[] = "alice";

std::string digest(char c) { return std::string(64, c); }
std::string bytes(std::size_t characters) { return std::string(characters, 'A'); }

Json prepareRequest(const std::string& requestId = kRequestId) {
  return Json{
      {"contract", "personal_identity_ownership_mutation_prepare_request.v1"},
      {"request_id", requestId},
      {"operation_id", kOperationId},
      {"operation_subtype", "bind_existing_unassigned_alias"},
      {"alias_id", "alias-2"},
      {"nominated_alias_set", Json::array({"alias-1", "alias-2", "alias-3"})},
      {"expected_observation_version", digest('1')},
      {"source_package",
       {{"contract", "personal_recovery_source_package_binding.v1"},
        {"backup_id", "2b3c4d5e-6f7a-4b8c-ad0e-1f2a3b4c5d6e"},
        {"artifact_sha256", digest('a')},
        {"source_history_checkpoint", digest('b')},
        {"alias_set", Json::array({"alias-1", "alias-2"})}}},
      {"source_authority",
       {{"source_authority_anchor_id", "3c4d5e6f-7a8b-4c9d-8e0f-1a2b3c4d5e6f"},
        {"source_authority_anchor_digest", digest('c')},
        {"source_authority_binding_id", "4d5e6f7a-8b9c-4d0e-9f1a-2b3c4d5e6f7a"},
        {"source_authority_binding_digest", digest('d')},
        {"source_umk_key_id", "5e6f7a8b-9c0d-4e1f-8a2b-3c4d5e6f7a8b"},
        {"keypair_algorithm", "X25519"},
        {"public_key_sha256", digest('e')},
        {"keypair_record_digest", digest('f')}}},
      {"confirmation",
       {{"contract", "personal_identity_ownership_confirmation.v1"},
        {"confirmed", true},
        {"operation_subtype", "bind_existing_unassigned_alias"},
        {"alias_id", "alias-2"}}},
  };
}

const Json kPrepare = prepareRequest();
const Json& authority() { return kPrepare["source_authority"]; }

Json challengeResponse(int generation = 1, const std::string& status = "challenge_issued") {
  Json challenge = {
      {"contract", "personal_identity_ownership_challenge.v1"},
      {"canonical_principal_id", kPrincipal},
      {"request_id", kRequestId},
      {"request_digest", digest('2')},
      {"challenge_id", "6f7a8b9c-0d1e-4f2a-9b3c-4d5e6f7a8b9c"},
      {"challenge_generation", generation},
      {"expires_at", "2026-12-28T10:05:00.000000Z"},
      {"source_authority_anchor_id", authority()["source_authority_anchor_id"]},
      {"source_authority_anchor_digest", authority()["source_authority_anchor_digest"]},
      {"source_authority_binding_id", authority()["source_authority_binding_id"]},
      {"source_authority_binding_digest", authority()["source_authority_binding_digest"]},
      {"source_umk_key_id", authority()["source_umk_key_id"]},
      {"source_public_key_sha256", authority()["public_key_sha256"]},
      {"ephemeral_public_key", bytes(43)},
      {"hkdf_salt", bytes(22)},
      {"aead_nonce", bytes(16)},
      {"ciphertext_and_tag", bytes(64)},
      {"aad", nullptr},
      {"challenge_digest", digest('3')},
  };
  Json aad = Json::object();
  aad["contract"] = "personal_identity_ownership_challenge_aad.v1";
  for (const char* member : {"canonical_principal_id", "operation_id", "request_id", "request_digest", "challenge_id",
                             "challenge_generation", "expires_at", "source_authority_anchor_id",
                             "source_authority_anchor_digest", "source_authority_binding_id",
                             "source_authority_binding_digest", "source_umk_key_id", "source_public_key_sha256"}) {
    aad[member] = std::string(member) == "operation_id" ? Json(kOperationId) : challenge[member];
  }
  challenge["aad"] = aad;
  return Json{{"contract", "personal_identity_ownership_prepare_response.v1"},
              {"status", status},
              {"canonical_principal_id", kPrincipal},
              {"request_id", kRequestId},
              {"request_digest", digest('2')},
              {"challenge", challenge}};
}

Json proofRequest(const Json& response) {
  return Json{{"contract", "personal_identity_ownership_proof_response.v1"},
              {"request_id", kRequestId},
              {"challenge_id", response["challenge"]["challenge_id"]},
              {"request_digest", response["request_digest"]},
              {"challenge_secret", bytes(43)}};
}

Json proofResponse() {
  const Json challenge = challengeResponse()["challenge"];
  Json proof = {{"contract", "personal_identity_ownership_proof.v1"},
                {"proof_id", "7a8b9c0d-1e2f-4a3b-8c4d-5e6f7a8b9c0d"},
                {"canonical_principal_id", kPrincipal},
                {"operation_id", kOperationId},
                {"request_id", kRequestId},
                {"request_digest", digest('2')}};
  for (const char* member : {"challenge_id", "challenge_generation", "challenge_digest"}) proof[member] = challenge[member];
  proof["challenge_commitment"] = digest('4');
  for (const char* member : {"source_authority_anchor_id", "source_authority_anchor_digest",
                             "source_authority_binding_id", "source_authority_binding_digest", "source_umk_key_id",
                             "source_public_key_sha256"}) {
    proof[member] = challenge[member];
  }
  proof["authorization_snapshot_digest"] = digest('5');
  proof["verified_at"] = "2026-12-28T10:01:00.000000Z";
  proof["proof_digest"] = digest('6');
  return Json{{"contract", "personal_identity_ownership_proof_response_envelope.v1"},
              {"status", "proof_verified"},
              {"canonical_principal_id", kPrincipal},
              {"request_id", kRequestId},
              {"request_digest", digest('2')},
              {"proof", proof}};
}

Json commitRequest() {
  return Json{{"contract", "personal_identity_ownership_mutation_commit_request.v1"},
              {"request_id", kRequestId},
              {"request_digest", digest('2')},
              {"proof_id", "7a8b9c0d-1e2f-4a3b-8c4d-5e6f7a8b9c0d"},
              {"proof_digest", digest('6')}};
}

Json mutationReceipt() {
  return Json{{"contract", "personal_identity_ownership_mutation_receipt.v1"},
              {"receipt_id", "8b9c0d1e-2f3a-4b4c-9d5e-6f7a8b9c0d1e"},
              {"canonical_principal_id", kPrincipal},
              {"operation_id", kOperationId},
              {"request_id", kRequestId},
              {"request_digest", digest('2')},
              {"proof_id", "7a8b9c0d-1e2f-4a3b-8c4d-5e6f7a8b9c0d"},
              {"proof_digest", digest('6')},
              {"operation_subtype", "bind_existing_unassigned_alias"},
              {"alias_id", "alias-2"},
              {"source_package_alias_set", kPrepare["source_package"]["alias_set"]},
              {"nominated_alias_set", kPrepare["nominated_alias_set"]},
              {"source_package", kPrepare["source_package"]},
              {"before_observation_version", digest('1')},
              {"after_observation_version", digest('7')},
              {"target_row_version_before", "row-v1"},
              {"target_row_version_after", "row-v2"},
              {"affected_row_count", 1},
              {"canonical_id_before", nullptr},
              {"canonical_id_after", kPrincipal},
              {"committed_at", "2026-12-28T10:02:00.000000Z"},
              {"receipt_digest", digest('8')}};
}

Json verificationRequest() {
  return Json{{"contract", "personal_identity_ownership_verification_request.v1"},
              {"request_id", kRequestId},
              {"mutation_receipt_id", "8b9c0d1e-2f3a-4b4c-9d5e-6f7a8b9c0d1e"},
              {"mutation_receipt_digest", digest('8')},
              {"postflight_observation_version", digest('9')}};
}

Json verificationReceipt() {
  return Json{{"contract", "personal_identity_ownership_verification_receipt.v1"},
              {"verification_receipt_id", "9c0d1e2f-3a4b-4c5d-8e6f-7a8b9c0d1e2f"},
              {"canonical_principal_id", kPrincipal},
              {"operation_id", kOperationId},
              {"request_id", kRequestId},
              {"request_digest", digest('2')},
              {"mutation_receipt_id", "8b9c0d1e-2f3a-4b4c-9d5e-6f7a8b9c0d1e"},
              {"mutation_receipt_digest", digest('8')},
              {"postflight_observation_version", digest('9')},
              {"target_classification", "bound_to_principal"},
              {"verified_at", "2026-12-28T10:03:00.000000Z"},
              {"verification_receipt_digest", digest('0')}};
}

// The journal at each phase of one exchange.
Journal at(Phase phase) {
  Journal journal(kProfile, kPrepare);
  const Json challenge = challengeResponse();
  const std::vector<Journal::Documents> steps = {
      {},
      {.challengeResponse = challenge, .proofRequest = proofRequest(challenge)},
      {.proofResponse = proofResponse(), .commitRequest = commitRequest()},
      {.mutationReceipt = mutationReceipt()},
      {.verificationRequest = verificationRequest()},
      {.verificationReceipt = verificationReceipt()},
  };
  for (std::size_t step = 1; step <= static_cast<std::size_t>(phase); ++step) {
    journal = journal.copyWith(static_cast<Phase>(step), steps[step]);
  }
  return journal;
}

class IdentityMutationJournal : public ::testing::Test {
 protected:
  std::optional<std::string> stored() { return fixture_.stored(); }
  void storeText(const std::string& text) { fixture_.storeText(text); }
  void write(Journal journal) { fixture_.write(std::move(journal)); }
  std::optional<Journal> read() { return fixture_.read(); }

  test::JournalStoreFixture<Store> fixture_{kProfile, Store::kJournalKey};
  Store& store_ = fixture_.store;
};

TEST_F(IdentityMutationJournal, EveryPhaseOfOneExchangeReadsBackAsWritten) {
  for (std::size_t step = 0; step <= static_cast<std::size_t>(Phase::verified); ++step) {
    SCOPED_TRACE(step);
    const Journal journal = at(static_cast<Phase>(step));
    write(journal);
    EXPECT_EQ(read()->toJson(), journal.toJson());
  }
}

TEST_F(IdentityMutationJournal, EachDocumentIsCheckedAgainstThoseBeforeIt) {
  struct Case {
    std::string name;
    std::function<void(Json&)> change;
    bool valid;
  };
  auto challenge = [](const std::string& member, Json value) {
    return [member, value](Json& d) { d["challenge_response"]["challenge"][member] = value; };
  };
  auto receipt = [](const std::string& member, Json value) {
    return [member, value](Json& d) { d["mutation_receipt"][member] = value; };
  };
  const std::vector<Case> cases = {
      {"as written", [](Json&) {}, true},
      {"a 15-byte salt", challenge("hkdf_salt", bytes(20)), false},
      {"a padded salt", challenge("hkdf_salt", bytes(22) + "=="), false},
      {"a salt that does not decode", challenge("hkdf_salt", bytes(21)), false},
      {"a 47-byte ciphertext", challenge("ciphertext_and_tag", bytes(63)), false},
      {"generation 0", challenge("challenge_generation", 0), false},
      {"a reissued status", [](Json& d) { d["challenge_response"]["status"] = "challenge_reissued"; }, true},
      {"another status", [](Json& d) { d["challenge_response"]["status"] = "issued"; }, false},
      {"an associated-data generation mismatch",
       [](Json& d) { d["challenge_response"]["challenge"]["aad"]["challenge_generation"] = 2; }, false},
      {"an associated-data operation mismatch",
       [](Json& d) { d["challenge_response"]["challenge"]["aad"]["operation_id"] = "2a2b3c4d-5e6f-4a1b-9c2d-3e4f5a6b7c8d"; },
       false},
      {"a challenge of another source key", challenge("source_umk_key_id", "0e6f7a8b-9c0d-4e1f-8a2b-3c4d5e6f7a8b"), false},
      {"a proof request for another challenge",
       [](Json& d) { d["proof_request"]["challenge_id"] = "0f7a8b9c-0d1e-4f2a-9b3c-4d5e6f7a8b9c"; }, false},
      {"a proof of another generation", [](Json& d) { d["proof_response"]["proof"]["challenge_generation"] = 2; }, false},
      {"a commit naming another proof digest", [](Json& d) { d["commit_request"]["proof_digest"] = digest('a'); }, false},
      {"affected_row_count 2", receipt("affected_row_count", 2), false},
      {"canonical_id_before set", receipt("canonical_id_before", "bob"), false},
      {"equal row versions", receipt("target_row_version_after", "row-v1"), false},
      {"an empty row version", receipt("target_row_version_before", ""), false},
      {"a receipt for another principal", receipt("canonical_id_after", "bob"), false},
      {"a receipt with another nominated set", receipt("nominated_alias_set", Json::array({"alias-2"})), false},
      {"a verification request of another receipt",
       [](Json& d) { d["verification_request"]["mutation_receipt_digest"] = digest('a'); }, false},
      {"a verification receipt of another postflight version",
       [](Json& d) { d["verification_receipt"]["postflight_observation_version"] = digest('a'); }, false},
      {"a verification receipt with another classification",
       [](Json& d) { d["verification_receipt"]["target_classification"] = "unassigned"; }, false},
      {"a source package alias missing from the nominated set",
       [](Json& d) { d["prepare_request"]["source_package"]["alias_set"] = Json::array({"alias-2", "alias-9"}); }, false},
      {"an unsorted nominated set",
       [](Json& d) { d["prepare_request"]["nominated_alias_set"] = Json::array({"alias-2", "alias-1", "alias-3"}); },
       false},
      {"an unconfirmed confirmation", [](Json& d) { d["prepare_request"]["confirmation"]["confirmed"] = "true"; }, false},
      {"a prepare request id of version 6",
       [](Json& d) { d["prepare_request"]["request_id"] = "6f1c2a3e-9d4b-6c5a-8e7f-0a1b2c3d4e5f"; }, false},
      {"a verification receipt in verificationRequested", [](Json& d) { d["phase"] = "verificationRequested"; }, false},
      {"another profile", [](Json& d) { d["profile_id"] = "p_1b4e28ba-2fa1-41d2-883f-0016d3cca427"; }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Json document = at(Phase::verified).toJson();
    c.change(document);
    storeText(document.dump());
    EXPECT_EQ(failureOf<crypto::FormatError>([&] { read(); }), c.valid ? "" : kMalformed);
    EXPECT_EQ(stored(), document.dump());
  }
}

TEST_F(IdentityMutationJournal, WritesMoveOneStepAndOnlyANextGenerationReissueReplacesTheChallenge) {
  const Journal proof = at(Phase::proofRequested);
  auto reissued = [&](int generation, const std::string& status) {
    const Json response = challengeResponse(generation, status);
    return Journal(kProfile, kPrepare)
        .copyWith(Phase::proofRequested, {.challengeResponse = response, .proofRequest = proofRequest(response)});
  };
  struct Case {
    std::string name;
    Journal stored;
    Journal offered;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"identical rewrite", at(Phase::mutationCommitted), at(Phase::mutationCommitted), true},
      {"next phase", at(Phase::commitRequested), at(Phase::mutationCommitted), true},
      {"two steps", at(Phase::prepareRequested), at(Phase::commitRequested), false},
      {"backward", at(Phase::commitRequested), proof, false},
      {"a reissue of generation 2 over 1", proof, reissued(2, "challenge_reissued"), true},
      {"a reissue of generation 3 over 1", proof, reissued(3, "challenge_reissued"), false},
      {"a next generation issued, not reissued", proof, reissued(2, "challenge_issued"), false},
      {"a changed proof response", at(Phase::commitRequested),
       at(Phase::proofRequested).copyWith(Phase::commitRequested,
                                          {.proofResponse = [] {
                                             Json changed = proofResponse();
                                             changed["proof"]["verified_at"] = "2026-12-28T10:01:30.000000Z";
                                             return changed;
                                           }(),
                                           .commitRequest = commitRequest()}),
       false},
      {"the same repair started again after verified", at(Phase::verified), at(Phase::prepareRequested), false},
      {"another repair over an unfinished one", at(Phase::mutationCommitted),
       Journal(kProfile, prepareRequest("0a1c2a3e-9d4b-4c5a-8e7f-0a1b2c3d4e5f")), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fixture_.expectWriteOver(std::optional<Journal>(c.stored), c.offered, c.accepted, kRebound);
  }
}

TEST_F(IdentityMutationJournal, AFinishedRepairIsReplacedByTheNextOnesFirstJournal) {
  write(at(Phase::verified));
  const Journal next(kProfile, prepareRequest("0a1c2a3e-9d4b-4c5a-8e7f-0a1b2c3d4e5f"));
  write(next);
  EXPECT_EQ(read()->toJson(), next.toJson());
}

TEST_F(IdentityMutationJournal, CopyWithKeepsWhatIsNotGivenAndAForeignJournalIsMalformed) {
  const Journal journal = at(Phase::commitRequested);
  const Journal copy = journal.copyWith(Phase::commitRequested, {.proofRequest = Json()});
  EXPECT_EQ(copy.toJson(), journal.toJson());
  const Journal foreign =
      Journal("p_1b4e28ba-2fa1-41d2-883f-0016d3cca427", kPrepare);
  EXPECT_EQ(failureOf<crypto::FormatError>([&] { write(foreign); }), kMalformed);
  EXPECT_FALSE(stored());
  write(journal);
  runTask(store_.clear());
  EXPECT_FALSE(stored());
}

}  // namespace
}  // namespace qv::journals
