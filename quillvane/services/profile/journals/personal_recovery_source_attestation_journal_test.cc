// The source-package attestation journal through the profile-scoped view of
// a device store.
#include "quillvane/services/profile/journals/personal_recovery_source_attestation_journal.h"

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

using Journal = PersonalRecoverySourceAttestationJournal;
using Store = PersonalRecoverySourceAttestationJournalStore;
using Json = Journal::Json;
using Phase = PersonalRecoverySourceAttestationPhase;

constexpr char kProfile[] = "p_0f8fad5b-d9cb-469f-a165-70867728950e";
constexpr char kMalformed[] = "Malformed source attestation journal.";
constexpr char kRebound[] = "Source attestation journal cannot be rebound.";
constexpr char kForeign[] = "Source attestation journal belongs to another profile.";
constexpr char kRequestId[] = "6f1c2a3e-9d4b-4c5a-8e7f-0a1b2c3d4e5f";

Json prepareRequest(const std::string& operationId = "1a2b3c4d-5e6f-4a1b-9c2d-3e4f5a6b7c8d") {
  return Json{{"contract", "personal_recovery_source_package_attestation_prepare_request.v1"},
              {"request_id", kRequestId},
              {"operation_id", operationId},
              {"source_package",
               {{"contract", "personal_recovery_source_package_binding.v1"},
                {"backup_id", "2b3c4d5e-6f7a-4b8c-ad0e-1f2a3b4c5d6e"},
                {"artifact_sha256", std::string(64, 'a')},
                {"source_history_checkpoint", std::string(64, 'b')},
                {"alias_set", Json::array({"alias-1", "alias-2"})}}}};
}

Json challengeResponse(int generation, const std::string& challengeId = "3c4d5e6f-7a8b-4c9d-8e0f-1a2b3c4d5e6f") {
  return Json{{"contract", "personal_recovery_source_package_attestation_prepare_response.v1"},
              {"challenge",
               {{"contract", "personal_recovery_source_package_attestation_challenge.v1"},
                {"challenge_generation", generation},
                {"challenge_id", challengeId},
                {"challenge_digest", std::string(64, static_cast<char>('0' + generation))}}}};
}

Json commitRequestFor(const Json& response) {
  const Json& challenge = response["challenge"];
  return Json{{"contract", "personal_recovery_source_package_attestation_commit_request.v1"},
              {"request_id", kRequestId},
              {"challenge_id", challenge["challenge_id"]},
              {"challenge_digest", challenge["challenge_digest"]}};
}

const Json kReceipt = Json{{"contract", "personal_recovery_source_package_attestation_commit_response.v1"},
                           {"status", "attested"}};

Journal prepared(Json request = prepareRequest()) { return Journal(kProfile, std::move(request)); }
Journal committed(int generation = 1) {
  const Json response = challengeResponse(generation);
  return prepared().withCommit(response, commitRequestFor(response));
}
Journal responded() { return committed().withResponse(kReceipt); }
Journal verified() { return responded().withVerifiedReceipt(kReceipt); }

class AttestationJournal : public ::testing::Test {
 protected:
  std::optional<std::string> stored() { return fixture_.stored(); }
  void storeText(const std::string& text) { fixture_.storeText(text); }
  void write(Journal journal) { fixture_.write(std::move(journal)); }
  std::optional<Journal> read() { return fixture_.read(); }

  test::JournalStoreFixture<Store> fixture_{kProfile, Store::kJournalKey};
  Store& store_ = fixture_.store;
};

std::vector<std::string> aliases(std::size_t count) {
  std::vector<std::string> list;
  for (std::size_t i = 0; i < count; ++i) {
    std::string n = std::to_string(i);
    list.push_back("alias-" + std::string(3 - n.size(), '0') + n);
  }
  return list;
}

TEST_F(AttestationJournal, ValueFormsAndPhaseTableDecideWhatReads) {
  struct Case {
    std::string name;
    std::function<void(Json&)> change;
    bool valid;
  };
  auto aliasSet = [](Json set) { return [set](Json& d) { d["prepare_request"]["source_package"]["alias_set"] = set; }; };
  const std::vector<Case> cases = {
      {"as written", [](Json&) {}, true},
      {"64 aliases", aliasSet(aliases(64)), true},
      {"65 aliases", aliasSet(aliases(65)), false},
      {"an empty set", aliasSet(Json::array()), false},
      {"unsorted", aliasSet(Json::array({"b", "a"})), false},
      {"a duplicate", aliasSet(Json::array({"a", "a"})), false},
      {"an alias with a space", aliasSet(Json::array({"a b"})), false},
      {"an alias of 255 characters", aliasSet(Json::array({std::string(255, 'x')})), true},
      {"an alias of 256 characters", aliasSet(Json::array({std::string(256, 'x')})), false},
      {"an alias that is no string", aliasSet(Json::array({7})), false},
      {"UUID version 6", [](Json& d) { d["prepare_request"]["request_id"] = "6f1c2a3e-9d4b-6c5a-8e7f-0a1b2c3d4e5f"; },
       false},
      {"variant c", [](Json& d) { d["prepare_request"]["operation_id"] = "1a2b3c4d-5e6f-4a1b-cc2d-3e4f5a6b7c8d"; },
       false},
      {"an upper-case backup id",
       [](Json& d) { d["prepare_request"]["source_package"]["backup_id"] = "2B3C4D5E-6F7A-4B8C-AD0E-1F2A3B4C5D6E"; },
       false},
      {"a prepare request with a fifth member", [](Json& d) { d["prepare_request"]["extra"] = 1; }, false},
      {"a binding of another tag",
       [](Json& d) { d["prepare_request"]["source_package"]["contract"] = "personal_recovery_source_package_binding.v2"; },
       false},
      {"a short artifact digest",
       [](Json& d) { d["prepare_request"]["source_package"]["artifact_sha256"] = std::string(63, 'a'); }, false},
      {"a commit response in commitRequested", [](Json& d) { d["phase"] = "commitRequested"; }, false},
      {"receiptVerified with its challenge response", [](Json& d) { d["phase"] = "receiptVerified"; }, false},
      {"another profile", [](Json& d) { d["profile_id"] = "p_1b4e28ba-2fa1-41d2-883f-0016d3cca427"; }, false},
      {"a phase of another case", [](Json& d) { d["phase"] = "ReadbackRequired"; }, false},
      {"an array", [](Json& d) { d = Json::array(); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Json document = responded().toJson();
    c.change(document);
    storeText(document.dump());
    EXPECT_EQ(failureOf<crypto::FormatError>([&] { read(); }), c.valid ? "" : kMalformed);
    EXPECT_EQ(stored(), document.dump());
  }
}

TEST_F(AttestationJournal, WritesFollowTheStepAndTheirTwoExceptions) {
  Json otherReceipt = kReceipt;
  otherReceipt["status"] = "other";
  const Json generation3 = challengeResponse(3, "4d5e6f7a-8b9c-4d0e-9f1a-2b3c4d5e6f7a");
  Json wrongCommit = commitRequestFor(generation3);
  wrongCommit["challenge_id"] = "5e6f7a8b-9c0d-4e1f-8a2b-3c4d5e6f7a8b";
  struct Case {
    std::string name;
    Journal stored;
    Journal offered;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"identical rewrite", responded(), responded(), true},
      {"next phase", prepared(), committed(), true},
      {"two steps", prepared(), responded(), false},
      {"backward", responded(), committed(), false},
      {"prepareRequested over a later phase", committed(), prepared(), false},
      {"a later challenge of generation 3 over 1", committed(1), prepared().withCommit(generation3, commitRequestFor(generation3)),
       true},
      {"generation 1 over 1", committed(1),
       prepared().withCommit(challengeResponse(1, "4d5e6f7a-8b9c-4d0e-9f1a-2b3c4d5e6f7a"),
                             commitRequestFor(challengeResponse(1, "4d5e6f7a-8b9c-4d0e-9f1a-2b3c4d5e6f7a"))),
       false},
      {"a later challenge whose commit names another challenge", committed(1),
       prepared().withCommit(generation3, wrongCommit), false},
      {"receiptVerified over readbackRequired with the journaled response", responded(), verified(), true},
      {"receiptVerified over readbackRequired with another receipt", responded(),
       responded().withVerifiedReceipt(otherReceipt), false},
      {"receiptVerified over commitRequested", committed(), committed().withVerifiedReceipt(kReceipt), false},
      {"receiptVerified over prepareRequested", prepared(), prepared().withVerifiedReceipt(kReceipt), true},
      {"a change after receiptVerified", verified(), verified().withVerifiedReceipt(otherReceipt), false},
      {"the same attestation started again after receiptVerified", verified(), prepared(), false},
      {"another operation over an unfinished attestation", responded(),
       prepared(prepareRequest("7a8b9c0d-1e2f-4a3b-8c4d-5e6f7a8b9c0d")), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fixture_.expectWriteOver(std::optional<Journal>(c.stored), c.offered, c.accepted, kRebound);
  }
}

TEST_F(AttestationJournal, AFinishedAttestationIsReplacedByTheNextOperationsFirstJournal) {
  write(prepared());
  write(verified());
  const Journal next = prepared(prepareRequest("7a8b9c0d-1e2f-4a3b-8c4d-5e6f7a8b9c0d"));
  write(next);
  EXPECT_EQ(read()->toJson(), next.toJson());
  EXPECT_EQ(read()->phase(), Phase::prepareRequested);
}

TEST_F(AttestationJournal, AnotherProfilesJournalIsRefusedAtOnceAndClearRemovesTheJournal) {
  write(committed());
  const auto before = stored();
  EXPECT_EQ(failureOf<crypto::StateError>(
                [&] { write(Journal("p_1b4e28ba-2fa1-41d2-883f-0016d3cca427", prepareRequest())); }),
            kForeign);
  Json badRequest = prepareRequest();
  badRequest["request_id"] = "6F1C2A3E-9D4B-4C5A-8E7F-0A1B2C3D4E5F";
  EXPECT_EQ(failureOf<crypto::FormatError>([&] { write(prepared(badRequest)); }), kMalformed);
  EXPECT_EQ(stored(), before);
  runTask(store_.clear());
  EXPECT_FALSE(stored());
  EXPECT_FALSE(read());
}

}  // namespace
}  // namespace qv::journals
