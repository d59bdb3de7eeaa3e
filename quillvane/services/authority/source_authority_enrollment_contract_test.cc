#include "quillvane/services/authority/source_authority_enrollment_contract.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <sstream>

#include "quillvane_crypto/errors.h"
#include "testing/test_paths.h"

namespace qv::authority {
namespace {

using Status = PersonalSourceAuthorityEnrollmentStatus;

const Json& challenge() {
  static const Json loaded = [] {
    std::ifstream in(qv::testing::sourceDirectory() /
                     "quillvane/services/authority/testdata/possession_proof_vector.json");
    std::stringstream text;
    text << in.rdbuf();
    return Json::parse(text.str())["challenge"];
  }();
  return loaded;
}

Json sealed(Json document, const char* member) {
  document.erase(member);
  document[member] = canonicalAuthorityDigest(document);
  return document;
}

// An enrolled status for the vector's challenge, as a server would answer it.
Json enrolledFor(const Json& c) {
  const Json& s = c["selection"];
  Json receipt = sealed({{"contract", "personal_source_authority_establishment_receipt.v1"},
                         {"authority_establishment_receipt_id", "6a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d"},
                         {"source_authority_anchor_id", "7b2c3d4e-5f6a-4b7c-9d8e-0f1a2b3c4d5e"},
                         {"canonical_principal_id", s["canonical_principal_id"]},
                         {"authority_establishment_mode", s["authority_establishment_mode"]},
                         {"source_umk_key_id", s["source_umk_key_id"]},
                         {"source_public_key_record_id", s["source_public_key_record_id"]},
                         {"source_public_key_record_generation", 1},
                         {"source_keypair_record_digest", s["source_keypair_record_digest"]},
                         {"request_id", c["request_id"]},
                         {"request_digest", c["request_digest"]},
                         {"challenge_id", c["challenge_id"]},
                         {"challenge_digest", c["challenge_digest"]},
                         {"authority_precondition_version", s["authority_precondition_version"]},
                         {"established_at", "2026-12-30T12:01:02.345678Z"}},
                        "authority_establishment_receipt_digest");
  Json anchor = sealed({{"contract", "personal_source_authority_anchor.v1"},
                        {"source_authority_anchor_id", receipt["source_authority_anchor_id"]},
                        {"canonical_principal_id", s["canonical_principal_id"]},
                        {"source_umk_key_id", s["source_umk_key_id"]},
                        {"keypair_algorithm", "X25519"},
                        {"source_public_key_record_id", s["source_public_key_record_id"]},
                        {"source_public_key_record_generation", 1},
                        {"source_public_key_sha256", s["source_public_key_sha256"]},
                        {"source_private_key_wrap_sha256", s["source_private_key_wrap_sha256"]},
                        {"source_keypair_record_digest", s["source_keypair_record_digest"]},
                        {"authority_establishment_receipt_id", receipt["authority_establishment_receipt_id"]},
                        {"authority_establishment_receipt_digest", receipt["authority_establishment_receipt_digest"]},
                        {"enrollment_challenge_digest", c["challenge_digest"]},
                        {"anchored_at", receipt["established_at"]}},
                       "source_authority_anchor_digest");
  return {{"contract", kEnrollmentContract},
          {"status", "enrolled"},
          {"retry", false},
          {"receipt", receipt},
          {"anchor", anchor}};
}

Json statusDocument(const char* status, bool retry) {
  return {{"contract", kEnrollmentContract}, {"status", status}, {"retry", retry}};
}

void expectFormatError(const std::function<void()>& call, const std::string& message) {
  try {
    call();
    ADD_FAILURE() << "no failure, expected " << message;
  } catch (const crypto::FormatError& failure) {
    EXPECT_EQ(failure.what(), message);
  }
}

TEST(SourceAuthorityEnrollmentContract, ParsesTheEightStatusesWithTheirRetryFlags) {
  struct Case {
    const char* wire;
    bool retry;
    Status status;
  };
  const Case cases[] = {{"enrollment_pending", true, Status::enrollmentPending},
                        {"unlock_required", true, Status::unlockRequired},
                        {"authority_ambiguous", false, Status::authorityAmbiguous},
                        {"coverage_incomplete", false, Status::coverageIncomplete},
                        {"recovery_in_progress", false, Status::recoveryInProgress},
                        {"anchor_conflict", false, Status::anchorConflict},
                        {"unsupported_legacy_state", false, Status::unsupportedLegacyState}};
  for (const Case& c : cases) {
    EXPECT_EQ(parseStatus(statusDocument(c.wire, c.retry)), c.status) << c.wire;
    expectFormatError([&] { parseStatus(statusDocument(c.wire, !c.retry)); }, "Malformed authority enrollment status.");
    EXPECT_EQ(wireStatus(c.status), c.wire);
  }
  EXPECT_EQ(parseStatus(enrolledFor(challenge())), Status::enrolled);
}

TEST(SourceAuthorityEnrollmentContract, RefusesStatusDocumentsOfAnotherShape) {
  Json withReceipt = statusDocument("enrollment_pending", true);
  withReceipt["receipt"] = Json::object();
  Json retryText = statusDocument("enrollment_pending", true);
  retryText["retry"] = "true";
  const Json refused[] = {
      statusDocument("enrolled", false),
      withReceipt,
      retryText,
      statusDocument("enrollment_challenge_expired", false),
      statusDocument("ENROLLED", false),
      {{"contract", "personal_source_authority_enrollment.v2"}, {"status", "anchor_conflict"}, {"retry", false}},
      Json::array()};
  for (const Json& document : refused) {
    expectFormatError([&] { parseStatus(document); }, "Malformed authority enrollment status.");
  }
  EXPECT_EQ(parseStatus(challenge(), true), Status::enrollmentPending);
  expectFormatError([&] { parseStatus(challenge()); }, "Malformed authority enrollment status.");
}

TEST(SourceAuthorityEnrollmentContract, EnrolledPayloadPassesItsOwnChecksAndItsBinding) {
  const Json enrolled = enrolledFor(challenge());
  EXPECT_NO_THROW(checkEnrolledPayload(enrolled));
  EXPECT_NO_THROW(checkEnrolledBinding(enrolled, challenge()));
}

TEST(SourceAuthorityEnrollmentContract, RefusesMalformedReceiptsAndAnchors) {
  using Change = std::function<void(Json&)>;
  struct Case {
    const char* name;
    Change change;
    const char* message;
  };
  const char* malformed = "Malformed authority enrollment receipt.";
  const Case cases[] = {
      {"anchored_at off in the sixth digit",
       [](Json& d) {
         d["anchor"]["anchored_at"] = "2026-12-30T12:01:02.345679Z";
         d["anchor"] = sealed(d["anchor"], "source_authority_anchor_digest");
       },
       malformed},
      {"receipt of fifteen keys", [](Json& d) { d["receipt"].erase("established_at"); }, malformed},
      {"anchor generation 2",
       [](Json& d) {
         d["anchor"]["source_public_key_record_generation"] = 2;
         d["anchor"] = sealed(d["anchor"], "source_authority_anchor_digest");
       },
       malformed},
      {"upper-case receipt id", [](Json& d) { d["receipt"]["request_id"] = "9A7C3E51-2B4D-4F68-8E10-C2D4F6A8B0E3"; },
       malformed},
      {"unknown mode", [](Json& d) { d["receipt"]["authority_establishment_mode"] = "staged"; }, malformed},
      {"retry true", [](Json& d) { d["retry"] = true; }, malformed},
      {"receipt digest", [](Json& d) { d["receipt"]["authority_establishment_receipt_digest"] = std::string(64, '1'); },
       malformed},
      {"receipt body changed",
       [](Json& d) {
         d["receipt"]["established_at"] = "2026-12-30T12:01:02.000000Z";
         d["anchor"]["anchored_at"] = "2026-12-30T12:01:02.000000Z";
         d["anchor"] = sealed(d["anchor"], "source_authority_anchor_digest");
       },
       "Authority enrollment digest mismatch."},
      {"anchor digest", [](Json& d) { d["anchor"]["source_authority_anchor_digest"] = std::string(64, '2'); },
       "Authority enrollment digest mismatch."},
  };
  for (const Case& c : cases) {
    Json document = enrolledFor(challenge());
    c.change(document);
    SCOPED_TRACE(c.name);
    expectFormatError([&] { checkEnrolledPayload(document); }, c.message);
  }
}

TEST(SourceAuthorityEnrollmentContract, AConsistentReceiptForAnotherChallengeIsRebound) {
  Json other = challenge();
  other["challenge_id"] = "0f1e2d3c-4b5a-4968-8776-655443322110";
  other = sealed(other, "challenge_digest");
  const Json enrolled = enrolledFor(other);
  EXPECT_NO_THROW(checkEnrolledPayload(enrolled));
  expectFormatError([&] { checkEnrolledBinding(enrolled, challenge()); }, "Authority enrollment receipt was rebound.");
  Json noSelection = challenge();
  noSelection.erase("selection");
  expectFormatError([&] { checkEnrolledBinding(enrolledFor(challenge()), noSelection); },
                    "Authority enrollment journal is incomplete.");
  expectFormatError([&] { checkEnrolledBinding(enrolledFor(challenge()), Json()); },
                    "Authority enrollment journal is incomplete.");
}

TEST(SourceAuthorityEnrollmentContract, PersistedCommitIsRecheckedWithoutTheClock) {
  const Json prepare = {{"contract", kEnrollmentPrepareContract}, {"request_id", challenge()["request_id"]}};
  const Json commit = {{"contract", "personal_source_authority_enrollment_commit_request.v1"},
                       {"request_id", challenge()["request_id"]},
                       {"challenge_id", challenge()["challenge_id"]},
                       {"challenge_digest", challenge()["challenge_digest"]},
                       {"proof_secret", "QEFCQ0RFRkdISUpLTE1OT1BRUlNUVVZXWFlaW1xdXl8"}};
  // Long expired by any clock, and still sent.
  EXPECT_NO_THROW(validatePersistedCommit(prepare, challenge(), commit));

  Json shortSecret = commit;
  shortSecret["proof_secret"] = encodeAuthorityBase64Url(crypto::Bytes(31, 7));
  expectFormatError([&] { validatePersistedCommit(prepare, challenge(), shortSecret); },
                    "Malformed authority enrollment base64url.");
  Json otherChallenge = commit;
  otherChallenge["challenge_id"] = "0f1e2d3c-4b5a-4968-8776-655443322110";
  Json otherRequest = prepare;
  otherRequest["request_id"] = "0f1e2d3c-4b5a-4968-8776-655443322110";
  expectFormatError([&] { validatePersistedCommit(prepare, challenge(), otherChallenge); },
                    "Malformed persisted authority enrollment commit.");
  expectFormatError([&] { validatePersistedCommit(otherRequest, challenge(), commit); },
                    "Malformed persisted authority enrollment commit.");
  expectFormatError([&] { validatePersistedCommit(prepare, Json(), commit); },
                    "Malformed persisted authority enrollment commit.");
  Json edited = challenge();
  edited["request_digest"] = std::string(64, 'e');
  expectFormatError([&] { validatePersistedCommit(prepare, edited, commit); },
                    "Malformed persisted authority enrollment challenge.");
}

}  // namespace
}  // namespace qv::authority
