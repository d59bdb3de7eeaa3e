// The enrollment and UMK checkpoint journals through the profile-scoped view
// of a device store.
#include "quillvane/services/profile/journals/personal_possession_proof_journals.h"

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

using Phase = PossessionProofPhase;

constexpr char kProfile[] = "p_0f8fad5b-d9cb-469f-a165-70867728950e";
constexpr char kOtherProfile[] = "p_1b4e28ba-2fa1-41d2-883f-0016d3cca427";
constexpr char kRequestId[] = "6f1c2a3e-9d4b-4c5a-8e7f-0a1b2c3d4e5f";
constexpr char kChallengeId[] = "a3b4c5d6-e7f8-4a9b-8c0d-1e2f3a4b5c6d";
constexpr char kUmkId[] = "c1d2e3f4-a5b6-4c7d-8e9f-0a1b2c3d4e5f";
const std::string kDigestA(64, 'a');
const std::string kDigestB(64, 'b');

constexpr char kEnrollMalformed[] = "Malformed authority enrollment journal.";
constexpr char kEnrollForeign[] = "Authority enrollment journal belongs to another profile.";
constexpr char kEnrollRebound[] = "Authority enrollment journal cannot be rebound.";
constexpr char kUmkMalformed[] = "Malformed UMK lineage journal.";
constexpr char kUmkChallenge[] = "Malformed UMK lineage journal challenge.";
constexpr char kUmkCommit[] = "Malformed UMK lineage journal commit.";
constexpr char kUmkForeign[] = "UMK lineage journal belongs to another profile.";
constexpr char kUmkRebound[] = "UMK lineage journal cannot be rebound.";

Json checkpointChallenge() {
  Json selection = Json::object();
  selection["contract"] = "personal_umk_authority_checkpoint_selection.v1";
  selection["canonical_principal_id"] = "alice";
  selection["pointer_generation"] = 3;
  selection["current_umk_key_id"] = kUmkId;
  selection["source_authority_anchor_id"] = "d1d2e3f4-a5b6-4c7d-8e9f-0a1b2c3d4e5f";
  selection["source_authority_anchor_digest"] = kDigestA;
  selection["source_umk_key_id"] = kUmkId;
  selection["source_public_key_record_id"] = "e1d2e3f4-a5b6-4c7d-8e9f-0a1b2c3d4e5f";
  selection["source_public_key_record_generation"] = 1;
  selection["keypair_algorithm"] = "X25519";
  selection["source_public_key_sha256"] = kDigestA;
  selection["source_private_key_wrap_sha256"] = kDigestB;
  selection["source_keypair_record_digest"] = kDigestA;
  selection["checkpoint_precondition_version"] = kDigestB;
  Json challenge = Json::object();
  challenge["contract"] = "personal_umk_authority_checkpoint_challenge.v1";
  challenge["request_id"] = kRequestId;
  challenge["request_digest"] = kDigestA;
  challenge["challenge_id"] = kChallengeId;
  challenge["selection"] = selection;
  challenge["server_ephemeral_public_key"] = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8";
  challenge["hkdf_salt"] = "c2FsdC1zYWx0LXNhbHQtc2FsdA";
  challenge["aes_gcm_nonce"] = "bm9uY2Utbm9uY2Ut";
  challenge["encrypted_proof_secret"] = "ZW5jcnlwdGVkLXByb29mLXNlY3JldC1ieXRlcw";
  challenge["issued_at"] = "2026-12-28T10:00:00.000000Z";
  challenge["expires_at"] = "2026-12-28T10:05:00.123456Z";
  challenge["challenge_digest"] = kDigestB;
  return challenge;
}

Json checkpointCommit() {
  Json commit = Json::object();
  commit["contract"] = "personal_umk_authority_checkpoint_commit_request.v1";
  commit["request_id"] = kRequestId;
  commit["challenge_id"] = kChallengeId;
  commit["challenge_digest"] = kDigestB;
  commit["proof_secret"] = "cHJvb2Ytc2VjcmV0LWJ5dGVz";
  return commit;
}

const Json kCommitResponse = Json::parse(R"({"status":"committed","request_id":"6f1c2a3e-9d4b-4c5a-8e7f-0a1b2c3d4e5f"})");

template <class Journal, class Store>
struct Fixture : test::JournalStoreFixture<Store> {
  Fixture() : test::JournalStoreFixture<Store>(kProfile, Journal::description().storageKey) {}
  std::string readFailure() {
    return failureOf<crypto::FormatError>([&] { this->read(); });
  }
};

using Enrollment = Fixture<PersonalSourceAuthorityEnrollmentJournal, PersonalSourceAuthorityEnrollmentJournalStore>;
using Checkpoint = Fixture<PersonalUmkAuthorityCheckpointJournal, PersonalUmkAuthorityCheckpointJournalStore>;

template <class Journal>
Journal prepared() {
  return Journal::prepare(kProfile, kRequestId);
}
template <class Journal>
Journal committed() {
  return prepared<Journal>().withCommit(checkpointChallenge(), checkpointCommit());
}
template <class Journal>
Journal responded() {
  return committed<Journal>().withResponse(kCommitResponse);
}

struct ReadCase {
  std::string name;
  std::function<void(Json&)> change;
  std::string message;
};

// Starting from the journal in readbackRequired.
template <class F>
void expectReadTable(const std::vector<ReadCase>& cases, const Json& base) {
  for (const ReadCase& c : cases) {
    SCOPED_TRACE(c.name);
    F fixture;
    Json document = base;
    c.change(document);
    fixture.storeText(document.dump());
    EXPECT_EQ(fixture.readFailure(), c.message);
    EXPECT_EQ(fixture.stored(), document.dump()) << "a bad document stays stored";
  }
}

std::vector<ReadCase> commonReadCases(const std::string& malformed, const std::string& prepareTag) {
  return {
      {"an array", [](Json& d) { d = Json::array(); }, malformed},
      {"an extra member", [](Json& d) { d["extra"] = 1; }, malformed},
      {"a missing member", [](Json& d) { d.erase("commit_response"); }, malformed},
      {"another contract", [](Json& d) { d["contract"] = "personal_journal.v2"; }, malformed},
      {"another profile", [](Json& d) { d["profile_id"] = kOtherProfile; }, malformed},
      {"a phase in another case", [](Json& d) { d["phase"] = "ReadbackRequired"; }, malformed},
      {"a phase that is no string", [](Json& d) { d["phase"] = 2; }, malformed},
      {"a prepare request with a third member", [](Json& d) { d["prepare_request"]["extra"] = true; }, malformed},
      {"a prepare request of another tag",
       [](Json& d) { d["prepare_request"]["contract"] = "personal_source_authority_enrollment_prepare_request.v2"; },
       malformed},
      {"an upper-case request id",
       [](Json& d) { d["prepare_request"]["request_id"] = "6F1C2A3E-9D4B-4C5A-8E7F-0A1B2C3D4E5F"; }, malformed},
      {"a commit response in commitRequested", [](Json& d) { d["phase"] = "commitRequested"; }, malformed},
      {"readbackRequired without a commit response", [](Json& d) { d["commit_response"] = nullptr; }, malformed},
      {"a challenge in prepareRequested", [](Json& d) {
         d["phase"] = "prepareRequested";
         d["commit_request"] = nullptr;
         d["commit_response"] = nullptr;
       }, malformed},
      {"a commit request that is a string", [](Json& d) { d["commit_request"] = "commit"; }, malformed},
      {"the prepare tag of the other journal",
       [prepareTag](Json& d) { d["prepare_request"]["contract"] = prepareTag; }, malformed},
  };
}

TEST(EnrollmentJournal, DocumentsThatBreakTheContractReadAsMalformedAndStay) {
  expectReadTable<Enrollment>(
      commonReadCases(kEnrollMalformed, "personal_umk_authority_checkpoint_prepare_request.v1"),
      responded<PersonalSourceAuthorityEnrollmentJournal>().toJson());
}

TEST(EnrollmentJournal, CheckpointDocumentsThatBreakTheContractReadAsMalformedAndStay) {
  expectReadTable<Checkpoint>(
      commonReadCases(kUmkMalformed, "personal_source_authority_enrollment_prepare_request.v1"),
      responded<PersonalUmkAuthorityCheckpointJournal>().toJson());
}

TEST(EnrollmentJournal, CheckpointChallengeAndCommitAreCheckedWithTheirOwnMessages) {
  auto selection = [](const std::string& member, Json value) {
    return [member, value](Json& d) { d["challenge"]["selection"][member] = value; };
  };
  auto challenge = [](const std::string& member, Json value) {
    return [member, value](Json& d) { d["challenge"][member] = value; };
  };
  auto commit = [](const std::string& member, Json value) {
    return [member, value](Json& d) { d["commit_request"][member] = value; };
  };
  expectReadTable<Checkpoint>(
      {
          {"record generation 2", selection("source_public_key_record_generation", 2), kUmkChallenge},
          {"another algorithm", selection("keypair_algorithm", "Ed25519"), kUmkChallenge},
          {"differing UMK ids", selection("current_umk_key_id", "f1d2e3f4-a5b6-4c7d-8e9f-0a1b2c3d4e5f"),
           kUmkChallenge},
          {"pointer generation 0", selection("pointer_generation", 0), kUmkChallenge},
          {"a digest of 63 characters", selection("source_public_key_sha256", std::string(63, 'a')), kUmkChallenge},
          {"a selection of another tag", selection("contract", "personal_umk_authority_checkpoint_selection.v2"),
           kUmkChallenge},
          {"three fractional digits", challenge("issued_at", "2026-12-28T10:00:00.000Z"), kUmkChallenge},
          {"no fractional digits", challenge("issued_at", "2026-12-28T10:00:00Z"), kUmkChallenge},
          {"an offset instead of Z", challenge("expires_at", "2026-12-28T10:05:00.123456+00:00"), kUmkChallenge},
          {"a padded salt", challenge("hkdf_salt", "c2FsdA=="), kUmkChallenge},
          {"an empty nonce", challenge("aes_gcm_nonce", ""), kUmkChallenge},
          {"another request id", challenge("request_id", "7f1c2a3e-9d4b-4c5a-8e7f-0a1b2c3d4e5f"), kUmkChallenge},
          {"an upper-case challenge id", challenge("challenge_id", "A3B4C5D6-E7F8-4A9B-8C0D-1E2F3A4B5C6D"),
           kUmkChallenge},
          {"a challenge with an extra member", challenge("extra", 1), kUmkChallenge},
          {"a commit with another challenge digest", commit("challenge_digest", kDigestA), kUmkCommit},
          {"a commit with another challenge id", commit("challenge_id", "b3b4c5d6-e7f8-4a9b-8c0d-1e2f3a4b5c6d"),
           kUmkCommit},
          {"a padded proof secret", commit("proof_secret", "cHJvb2Y="), kUmkCommit},
          {"a commit of another tag", commit("contract", "personal_umk_authority_checkpoint_commit_request.v2"),
           kUmkCommit},
      },
      responded<PersonalUmkAuthorityCheckpointJournal>().toJson());
}

TEST(EnrollmentJournal, EnrollmentAcceptsAChallengeAndCommitOfAnyContent) {
  Enrollment fixture;
  const auto journal = PersonalSourceAuthorityEnrollmentJournal::prepare(kProfile, kRequestId)
                           .withCommit(Json{{"anything", Json::array({1, 2})}}, Json::object());
  fixture.write(journal);
  const auto read = fixture.read();
  ASSERT_TRUE(read);
  EXPECT_EQ(read->phase(), Phase::commitRequested);
  EXPECT_EQ(read->challenge(), journal.challenge());
  EXPECT_EQ(read->requestId(), kRequestId);
}

TEST(EnrollmentJournal, AJournalReadsBackInItsStoredFormThroughEveryPhase) {
  Checkpoint fixture;
  for (const auto& journal : {prepared<PersonalUmkAuthorityCheckpointJournal>(),
                              committed<PersonalUmkAuthorityCheckpointJournal>(),
                              responded<PersonalUmkAuthorityCheckpointJournal>()}) {
    fixture.write(journal);
    const auto read = fixture.read();
    ASSERT_TRUE(read);
    EXPECT_EQ(read->toJson(), journal.toJson());
  }
  const Json stored = Json::parse(*fixture.stored());
  std::vector<std::string> order;
  for (auto it = stored.begin(); it != stored.end(); ++it) order.push_back(it.key());
  EXPECT_EQ(order, (std::vector<std::string>{"contract", "profile_id", "phase", "prepare_request", "challenge",
                                             "commit_request", "commit_response"}));
  EXPECT_EQ(stored["contract"], "personal_umk_authority_checkpoint_journal.v1");
}

template <class F, class Journal>
void expectWriteTable(const std::string& rebound) {
  struct WriteCase {
    std::string name;
    std::optional<Journal> stored;
    Journal offered;
    bool accepted;
  };
  const Journal prepare = prepared<Journal>();
  const Journal commit = committed<Journal>();
  const Journal response = responded<Journal>();
  Json otherResponse = kCommitResponse;
  otherResponse["status"] = "enrolled";
  const std::vector<WriteCase> cases = {
      {"a first journal in any phase", std::nullopt, response, true},
      {"an identical rewrite", commit, commit, true},
      {"the next phase", prepare, commit, true},
      {"two steps", prepare, response, false},
      {"backward", response, commit, false},
      {"withCommit over readbackRequired", response, response.withCommit(checkpointChallenge(), checkpointCommit()),
       false},
      {"another prepare request", prepare, Journal::prepare(kProfile, "7f1c2a3e-9d4b-4c5a-8e7f-0a1b2c3d4e5f"), false},
      {"another commit response", response, commit.withResponse(otherResponse), false},
  };
  for (const WriteCase& c : cases) {
    SCOPED_TRACE(c.name);
    F fixture;
    fixture.expectWriteOver(c.stored, c.offered, c.accepted, rebound);
  }
}

TEST(EnrollmentJournal, WritesMoveOnePhaseForwardAndKeepEveryStoredDocument) {
  expectWriteTable<Enrollment, PersonalSourceAuthorityEnrollmentJournal>(kEnrollRebound);
  expectWriteTable<Checkpoint, PersonalUmkAuthorityCheckpointJournal>(kUmkRebound);
}

TEST(EnrollmentJournal, AJournalOfAnotherProfileIsRefusedAtOnce) {
  {
    Enrollment fixture;
    fixture.write(prepared<PersonalSourceAuthorityEnrollmentJournal>());
    const auto before = fixture.stored();
    EXPECT_EQ(failureOf<crypto::StateError>([&] {
                fixture.write(PersonalSourceAuthorityEnrollmentJournal::prepare(kOtherProfile, kRequestId));
              }),
              kEnrollForeign);
    EXPECT_EQ(fixture.stored(), before);
  }
  {
    Checkpoint fixture;
    EXPECT_EQ(failureOf<crypto::StateError>([&] {
                fixture.write(PersonalUmkAuthorityCheckpointJournal::prepare(kOtherProfile, kRequestId));
              }),
              kUmkForeign);
    EXPECT_FALSE(fixture.stored());
  }
}

TEST(EnrollmentJournal, AnInvalidJournalIsRefusedBeforeAnythingIsStored) {
  Checkpoint fixture;
  Json challenge = checkpointChallenge();
  challenge["hkdf_salt"] = "c2FsdA==";
  EXPECT_EQ(failureOf<crypto::FormatError>([&] {
              fixture.write(prepared<PersonalUmkAuthorityCheckpointJournal>().withCommit(challenge, checkpointCommit()));
            }),
            kUmkChallenge);
  EXPECT_FALSE(fixture.stored());
}

TEST(EnrollmentJournal, AStoredBadDocumentFailsTheWriteAndClearRemovesIt) {
  Enrollment fixture;
  fixture.storeText("\"journal\"");
  EXPECT_EQ(failureOf<crypto::FormatError>([&] { fixture.write(prepared<PersonalSourceAuthorityEnrollmentJournal>()); }),
            kEnrollMalformed);
  EXPECT_EQ(fixture.stored(), "\"journal\"");
  runTask(fixture.store.clear());
  EXPECT_FALSE(fixture.stored());
  EXPECT_FALSE(fixture.read());
  fixture.write(prepared<PersonalSourceAuthorityEnrollmentJournal>());
  EXPECT_TRUE(fixture.read());
}

}  // namespace
}  // namespace qv::journals
