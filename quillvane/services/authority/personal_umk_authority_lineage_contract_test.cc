// The lineage contract's own checks: the status table with its retry rule
// and aliases, the enrolled head receipt by mode, its digests, its binding
// to a journaled checkpoint and the re-check of a journaled challenge.
#include "quillvane/services/authority/personal_umk_authority_lineage_contract.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "quillvane_crypto/errors.h"

namespace qv::authority {
namespace {

using Status = PersonalUmkAuthorityLineageStatus;

constexpr char kPrincipal[] = "acct-7";
constexpr char kUmk[] = "6f1c2d3e-4a5b-4c6d-8e7f-8091a2b3c4d5";
constexpr char kOlderUmk[] = "0a1b2c3d-4e5f-4a6b-9c7d-8e9f0a1b2c3d";
constexpr char kRequestId[] = "3b4c5d6e-7f80-4a91-b2c3-d4e5f6a7b8c9";
constexpr char kRecordId[] = "5e6f7081-92a3-4b4c-8d5e-6f708192a3b4";

std::string hexOf(char c) { return std::string(64, c); }

const LineageDigest kDigest = [](const Json& document) { return canonicalAuthorityDigest(document); };

Json sealed(Json document, const char* member) {
  document.erase(member);
  document[member] = canonicalAuthorityDigest(document);
  return document;
}

Json evidence() {
  return {{"source_authority_anchor_id", "7a8b9c0d-1e2f-4a3b-8c4d-5e6f7a8b9c0d"},
          {"source_authority_anchor_digest", hexOf('a')},
          {"source_public_key_record_id", kRecordId},
          {"source_public_key_record_generation", 1},
          {"source_keypair_record_digest", hexOf('b')},
          {"source_public_key_sha256", hexOf('c')},
          {"source_private_key_wrap_sha256", hexOf('d')},
          {"authority_establishment_receipt_id", "9c0d1e2f-3a4b-4c5d-9e6f-7a8b9c0d1e2f"},
          {"authority_establishment_receipt_digest", hexOf('e')}};
}

Json selection() {
  Json s = {{"contract", "personal_umk_authority_checkpoint_selection.v1"},
            {"canonical_principal_id", kPrincipal},
            {"pointer_generation", 4},
            {"current_umk_key_id", kUmk},
            {"source_umk_key_id", kUmk},
            {"keypair_algorithm", "X25519"},
            {"checkpoint_precondition_version", hexOf('f')}};
  for (const char* key : {"source_authority_anchor_id", "source_authority_anchor_digest", "source_public_key_record_id",
                          "source_public_key_record_generation", "source_keypair_record_digest",
                          "source_public_key_sha256", "source_private_key_wrap_sha256"}) {
    s[key] = evidence()[key];
  }
  return s;
}

// A receipt of `mode`; `edit` changes it before it is sealed.
Json receipt(const std::string& mode, const std::function<void(Json&)>& edit = {}) {
  Json r = {{"contract", "personal_umk_authority_transition.v1"},
            {"transition_receipt_id", "1d2e3f40-5162-4738-89a0-b1c2d3e4f506"},
            {"canonical_principal_id", kPrincipal},
            {"transition_mode", mode},
            {"predecessor", {{"kind", "genesis"}, {"marker", "no_predecessor_receipt"}}},
            {"previous_authority", {{"kind", "absent"}, {"marker", "pre_lineage_healthy_head"}}},
            {"new_authoritative_umk_key_id", kUmk},
            {"source_authority_evidence", evidence()},
            {"recovery_promotion_evidence", nullptr},
            {"expected_pointer_precondition", {{"generation", 4}, {"authority", {{"kind", "umk"}, {"umk_key_id", kUmk}}}}},
            {"committed_pointer_generation", 4},
            {"request_id", kRequestId},
            {"request_digest", hexOf('1')},
            {"committed_at", "2030-04-05T06:07:08.000009Z"},
            {"transition_receipt_digest", ""}};
  if (mode == "virgin_bootstrap") {
    r["previous_authority"] = {{"kind", "absent"}, {"marker", "virgin_no_prior_authority"}};
    r["expected_pointer_precondition"] = {{"generation", 0},
                                          {"authority", {{"kind", "absent"}, {"marker", "no_personal_pointer"}}}};
    r["committed_pointer_generation"] = 1;
  } else if (mode == "recovery_promotion") {
    r["predecessor"] = {{"kind", "receipt"},
                        {"transition_receipt_id", "2e3f4051-6273-4849-9ab1-c2d3e4f50617"},
                        {"transition_receipt_digest", hexOf('2')}};
    r["previous_authority"] = {{"kind", "umk"}, {"umk_key_id", kOlderUmk}};
    r["expected_pointer_precondition"] = {{"generation", 3}, {"authority", {{"kind", "umk"}, {"umk_key_id", kOlderUmk}}}};
    r["recovery_promotion_evidence"] = sealed({{"contract", "personal_recovery_umk_promotion_evidence.v1"},
                                               {"operation_id", "3f405162-7384-495a-8bc2-d3e4f5061728"},
                                               {"hold_generation", "40516273-8495-4a6b-9cd3-e4f506172839"},
                                               {"expected_observation_version", hexOf('3')},
                                               {"source_umk_key_id", kOlderUmk},
                                               {"candidate_umk_key_id", kUmk},
                                               {"promotion_evidence_digest", ""}},
                                              "promotion_evidence_digest");
  }
  if (edit) edit(r);
  return sealed(r, "transition_receipt_digest");
}

Json enrolled(Json head, Json chainLength = 2) {
  return {{"contract", kLineageStatusContract},
          {"status", "enrolled"},
          {"retry", false},
          {"chain_length", std::move(chainLength)},
          {"head_receipt", std::move(head)}};
}

Json prepare() { return checkpointPrepareRequest(kRequestId); }

Json b64Of(std::size_t bytes) { return encodeAuthorityBase64Url(crypto::Bytes(bytes, 7)); }

Json challenge(const std::function<void(Json&)>& edit = {}) {
  Json c = {{"contract", kCheckpointChallengeContract},
            {"request_id", kRequestId},
            {"request_digest", hexOf('1')},
            {"challenge_id", "51627384-95a6-4b7c-8de4-f50617283940"},
            {"selection", selection()},
            {"server_ephemeral_public_key", b64Of(32)},
            {"hkdf_salt", b64Of(16)},
            {"aes_gcm_nonce", b64Of(12)},
            {"encrypted_proof_secret", b64Of(48)},
            {"issued_at", "2001-02-03T04:05:06.000000Z"},
            {"expires_at", "2001-02-03T04:10:06.000000Z"},
            {"challenge_digest", ""}};
  if (edit) edit(c);
  return sealed(c, "challenge_digest");
}

Json commitFor(const Json& c) {
  return {{"contract", kCheckpointCommitContract},
          {"request_id", c["request_id"]},
          {"challenge_id", c["challenge_id"]},
          {"challenge_digest", c["challenge_digest"]},
          {"proof_secret", b64Of(32)}};
}

template <class F>
void expectRefusal(F&& check, const std::string& message) {
  try {
    check();
    ADD_FAILURE() << "accepted; expected \"" << message << "\"";
  } catch (const crypto::FormatError& error) {
    EXPECT_EQ(error.what(), message);
  }
}

TEST(UmkLineageContract, EachStatusNeedsItsRetryFlagAndTheAliasesReadAsTheirValue) {
  struct Case {
    const char* wire;
    Status status;
    bool retry;
  };
  const Case cases[] = {
      {"checkpoint_required", Status::checkpointRequired, true},
      {"checkpoint_pending", Status::checkpointPending, true},
      {"lineage_challenge_expired", Status::checkpointExpired, true},
      {"unlock_required", Status::unlockRequired, false},
      {"missing_pointer", Status::missingPointer, false},
      {"pointer_mismatch", Status::pointerMismatch, false},
      {"lineage_conflict", Status::lineageConflict, false},
      {"lineage_request_conflict", Status::lineageConflict, false},
      {"lineage_challenge_mismatch", Status::lineageConflict, false},
      {"anchor_conflict", Status::anchorConflict, false},
      {"coverage_incomplete", Status::coverageIncomplete, false},
      {"recovery_in_progress", Status::recoveryInProgress, false},
      {"unsupported_legacy_state", Status::unsupportedLegacyState, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.wire);
    const Json document = {{"contract", kLineageStatusContract}, {"status", c.wire}, {"retry", c.retry}};
    EXPECT_EQ(lineageStatusName(parseLineageStatus(document)), lineageStatusName(c.status));
    EXPECT_EQ(lineageStatusRetry(c.status), std::optional<bool>(c.retry));
    Json flipped = document;
    flipped["retry"] = !c.retry;
    expectRefusal([&] { parseLineageStatus(flipped); }, "Malformed UMK lineage status.");
    Json extra = document;
    extra["chain_length"] = 1;
    expectRefusal([&] { parseLineageStatus(extra); }, "Malformed UMK lineage status.");
  }
  EXPECT_EQ(lineageStatusRetry(Status::unavailable), std::nullopt);
  for (const Json& odd : {Json{{"contract", kLineageStatusContract}, {"status", "unavailable"}, {"retry", false}},
                          Json{{"contract", "personal_source_authority_enrollment.v1"},
                               {"status", "checkpoint_required"},
                               {"retry", true}},
                          Json{{"contract", kLineageStatusContract}, {"status", "checkpoint_required"}, {"retry", 1}},
                          Json::array()}) {
    SCOPED_TRACE(odd.dump());
    expectRefusal([&] { parseLineageStatus(odd); }, "Malformed UMK lineage status.");
  }
}

TEST(UmkLineageContract, AnEnrolledStatusNeedsItsFiveKeysAndATerminalReadAnIntegerChainLength) {
  EXPECT_EQ(parseLineageStatus(enrolled(receipt("healthy_checkpoint"))), Status::enrolled);
  checkEnrolledLineageStatus(enrolled(receipt("healthy_checkpoint")), true, kDigest);

  const Json nullChain = enrolled(receipt("healthy_checkpoint"), nullptr);
  checkEnrolledLineageStatus(nullChain, false, kDigest);
  expectRefusal([&] { checkEnrolledLineageStatus(nullChain, true, kDigest); }, "Malformed UMK lineage receipt.");

  Json withoutChain = enrolled(receipt("healthy_checkpoint"));
  withoutChain.erase("chain_length");
  expectRefusal([&] { checkEnrolledLineageStatus(withoutChain, false, kDigest); }, "Malformed UMK lineage receipt.");
  for (const Json& chain : {Json(0), Json(-1), Json("1"), Json(true)}) {
    SCOPED_TRACE(chain.dump());
    expectRefusal([&] { checkEnrolledLineageStatus(enrolled(receipt("healthy_checkpoint"), chain), false, kDigest); },
                  "Malformed UMK lineage receipt.");
  }
}

TEST(UmkLineageContract, EachModeHoldsItsOwnPreconditionGeneration) {
  struct Case {
    const char* name;
    const char* mode;
    std::function<void(Json&)> edit;
    const char* refusal;  // none: accepted
  };
  const Case cases[] = {
      {"healthy as made", "healthy_checkpoint", {}, nullptr},
      {"healthy one below", "healthy_checkpoint",
       [](Json& r) { r["expected_pointer_precondition"]["generation"] = 3; },
       "Malformed healthy UMK authority checkpoint."},
      {"healthy of another UMK", "healthy_checkpoint",
       [](Json& r) { r["expected_pointer_precondition"]["authority"]["umk_key_id"] = kOlderUmk; },
       "Malformed healthy UMK authority checkpoint."},
      {"promotion one below", "recovery_promotion", {}, nullptr},
      {"promotion equal", "recovery_promotion",
       [](Json& r) { r["expected_pointer_precondition"]["generation"] = 4; },
       "Malformed recovery UMK authority successor."},
      {"virgin at zero", "virgin_bootstrap", {}, nullptr},
      {"virgin at one", "virgin_bootstrap", [](Json& r) { r["expected_pointer_precondition"]["generation"] = 1; },
       "Malformed virgin UMK authority genesis."},
      {"virgin committed at two", "virgin_bootstrap", [](Json& r) { r["committed_pointer_generation"] = 2; },
       "Malformed virgin UMK authority genesis."},
      {"a real generation", "healthy_checkpoint",
       [](Json& r) { r["expected_pointer_precondition"]["generation"] = "4"; },
       "Malformed UMK authority transition shape."},
      {"committed_at not an instant", "healthy_checkpoint", [](Json& r) { r["committed_at"] = "yesterday"; },
       "Malformed UMK authority transition shape."},
      {"evidence of generation two", "healthy_checkpoint",
       [](Json& r) { r["source_authority_evidence"]["source_public_key_record_generation"] = 2; },
       "Malformed UMK authority evidence."},
      {"an unknown mode", "healthy_checkpoint", [](Json& r) { r["transition_mode"] = "rollback"; },
       "Malformed UMK lineage receipt."},
      {"promotion with a hold generation that is no UUID", "recovery_promotion",
       [](Json& r) {
         Json& e = r["recovery_promotion_evidence"];
         e["hold_generation"] = "generation-9";
         e = sealed(e, "promotion_evidence_digest");
       },
       "Malformed recovery promotion evidence."},
      {"promotion evidence of another digest", "recovery_promotion",
       [](Json& r) { r["recovery_promotion_evidence"]["promotion_evidence_digest"] = hexOf('9'); },
       "Malformed recovery promotion evidence."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Json document = enrolled(receipt(c.mode, c.edit));
    if (c.refusal) {
      expectRefusal([&] { checkEnrolledLineageStatus(document, true, kDigest); }, c.refusal);
    } else {
      EXPECT_NO_THROW(checkEnrolledLineageStatus(document, true, kDigest));
    }
  }
}

TEST(UmkLineageContract, TheReceiptDigestIgnoresMemberOrderButNoValue) {
  const Json head = receipt("healthy_checkpoint");
  Json reordered = Json::object();
  std::vector<std::string> keys;
  for (const auto& item : head.items()) keys.push_back(item.key());
  for (auto key = keys.rbegin(); key != keys.rend(); ++key) reordered[*key] = head[*key];
  checkEnrolledLineageStatus(enrolled(reordered), true, kDigest);
  EXPECT_TRUE(exactMap(reordered, head));
  EXPECT_NE(reordered.dump(), head.dump());

  Json moved = head;
  moved["committed_at"] = "2030-04-05T06:07:08.000010Z";
  expectRefusal([&] { checkEnrolledLineageStatus(enrolled(moved), true, kDigest); }, "UMK lineage digest mismatch.");
}

TEST(UmkLineageContract, AReceiptOfAnotherCheckpointIsRebound) {
  const Json c = challenge();
  checkLineageReceiptBinding(receipt("healthy_checkpoint"), prepare(), c);
  struct Case {
    const char* name;
    Json receipt;
    Json challenge;
  };
  const Case cases[] = {
      {"another request", receipt("healthy_checkpoint",
                                  [](Json& r) { r["request_id"] = "62738495-a6b7-4c8d-9ef5-061728394a5b"; }),
       c},
      {"another request digest", receipt("healthy_checkpoint", [](Json& r) { r["request_digest"] = hexOf('5'); }), c},
      {"another anchor", receipt("healthy_checkpoint"),
       challenge([](Json& ch) { ch["selection"]["source_authority_anchor_digest"] = hexOf('6'); })},
      {"another pointer generation", receipt("healthy_checkpoint"),
       challenge([](Json& ch) { ch["selection"]["pointer_generation"] = 5; })},
      {"a promotion", receipt("recovery_promotion"), c},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    expectRefusal([&] { checkLineageReceiptBinding(k.receipt, prepare(), k.challenge); },
                  "UMK lineage receipt was rebound.");
  }
}

TEST(UmkLineageContract, AJournaledChallengeIsCheckedAgainBeforeItsCommitIsResent) {
  const Json c = challenge();
  // Long expired on any clock: the server is the one to say so.
  EXPECT_NO_THROW(validatePersistedCheckpointCommit(prepare(), c, commitFor(c), kDigest));
  EXPECT_TRUE(validCheckpointSelection(c["selection"]));

  struct Case {
    const char* name;
    Json challenge;
    std::function<void(Json&)> editCommit;
    const char* refusal;
  };
  const Json window299 = challenge([](Json& ch) { ch["expires_at"] = "2001-02-03T04:10:05.000000Z"; });
  const Json salt15 = challenge([](Json& ch) { ch["hkdf_salt"] = b64Of(15); });
  const Case cases[] = {
      {"a 299 s window", window299, {}, "Malformed persisted UMK lineage challenge."},
      {"a 15-byte salt", salt15, {}, "Malformed persisted UMK lineage bytes."},
      {"a padded key", challenge([](Json& ch) { ch["server_ephemeral_public_key"] = ch["server_ephemeral_public_key"].get<std::string>() + "="; }),
       {}, "Malformed persisted UMK lineage bytes."},
      {"a short proof secret", c, [](Json& k) { k["proof_secret"] = b64Of(31); }, "Malformed persisted UMK lineage bytes."},
      {"a commit of another challenge", c, [](Json& k) { k["challenge_id"] = "738495a6-b7c8-4d9e-8f06-1728394a5b6c"; },
       "Malformed persisted UMK lineage commit."},
      {"a selection of two UMKs", challenge([](Json& ch) { ch["selection"]["source_umk_key_id"] = kOlderUmk; }), {},
       "Malformed persisted UMK lineage commit."},
      {"a changed digest", [&] {
         Json changed = c;
         changed["request_digest"] = hexOf('7');
         return changed;
       }(),
       {}, "Malformed persisted UMK lineage challenge."},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Json commit = commitFor(k.challenge);
    if (k.editCommit) k.editCommit(commit);
    expectRefusal([&] { validatePersistedCheckpointCommit(prepare(), k.challenge, commit, kDigest); }, k.refusal);
  }
  expectRefusal([&] { validatePersistedCheckpointCommit(Json::object(), c, commitFor(c), kDigest); },
                "Malformed persisted UMK lineage commit.");
}

TEST(UmkLineageContract, ExactMapComparesObjectsByKeyArraysByPosition) {
  EXPECT_TRUE(exactMap(Json{{"a", 1}, {"b", Json::array({1, 2})}}, Json{{"b", Json::array({1, 2})}, {"a", 1}}));
  EXPECT_FALSE(exactMap(Json{{"b", Json::array({1, 2})}}, Json{{"b", Json::array({2, 1})}}));
  EXPECT_FALSE(exactMap(Json{{"a", 1}}, Json{{"a", 1}, {"b", nullptr}}));
  EXPECT_FALSE(exactMap(Json{{"a", 1}}, Json{{"a", "1"}}));
}

}  // namespace
}  // namespace qv::authority
