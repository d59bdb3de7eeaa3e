#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "base/async/run.h"
#include "quillvane/services/profile/local_recovery_pending_exception.h"
#include "quillvane/services/profile/recovery_hold/local_recovery_pending_state_store.h"
#include "quillvane/services/profile/recovery_hold/testing/recovery_hold_fixture.h"
#include "quillvane_crypto/errors.h"
#include "testing/fakes/in_memory_secure_storage.h"

namespace qv::recovery_hold {
namespace {

using namespace recovery_hold::test;

constexpr char kSelectionProfile[] = "p_selection";
const std::string kRequestDigest(64, 'd');
const std::string kOtherDigest(64, 'e');
const std::string kReceiptDigest(64, 'f');

Json selectionRequest() {
  return Json{{"contract", "personal_recovery_candidate_selection_request.v1"}, {"operation_id", kOperationId}};
}

std::string failureOf(const std::function<void()>& act) {
  try {
    act();
  } catch (const crypto::FormatError& error) {
    return error.what();
  } catch (const LocalRecoveryPendingException& error) {
    return error.message();
  }
  return "<none>";
}

class CandidateSelectionEvidenceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    runTask(store_.writeStaging(stagingBundle(kSelectionProfile), stagingState(kSelectionProfile)));
    runTask(store_.writeCandidatePrepared(preparedBundle(kSelectionProfile), preparedState(kSelectionProfile)));
  }
  void prepare(const std::string& digest = kRequestDigest, crypto::SecretKey dek = keyOf(0x51)) {
    runTask(store_.prepareCandidateSelection(std::move(dek), kCandidateDekId, keyOf(0x31), kCandidateUmkKeyId,
                                             kOperationId, selectionRequest(), digest));
  }
  std::optional<std::string> stored(const char* key) { return runTask(storage_->read(key)); }
  Json journal() { return Json::parse(*stored(kCandidateSelectionEvidenceKey)); }
  void putJournal(const Json& document) { runTask(storage_->write(kCandidateSelectionEvidenceKey, document.dump())); }

  // An entry as prepare writes it, for the reading tables.
  Json entry() {
    return LocalRecoveryCandidateSelectionEvidence{selectionRequest(),
                                                   kRequestDigest,
                                                   std::nullopt,
                                                   preparedState(kSelectionProfile),
                                                   preparedBundle(kSelectionProfile),
                                                   preparedState(kSelectionProfile),
                                                   preparedBundle(kSelectionProfile)}
        .toJson();
  }

  std::shared_ptr<qv::test::InMemorySecureStorage> storage_ = std::make_shared<qv::test::InMemorySecureStorage>();
  LocalRecoveryPendingStateStore store_{kSelectionProfile, storage_};
};

TEST_F(CandidateSelectionEvidenceTest, NothingStored) {
  EXPECT_FALSE(runTask(store_.readCandidateSelectionEvidence()).has_value());
  EXPECT_FALSE(runTask(store_.replayCommittedCandidateSelection(kRequestDigest)));
  EXPECT_FALSE(stored(kCandidateSelectionEvidenceKey).has_value());
}

TEST_F(CandidateSelectionEvidenceTest, PreparingTwiceRecordsOneEntry) {
  prepare();
  prepare();
  const Json document = journal();
  EXPECT_EQ(document["contract"], "personal_recovery_candidate_selection_evidence_journal.v1");
  ASSERT_EQ(document["entries"].size(), 1u);
  EXPECT_EQ(document["entries"][0]["state"], "prepared");
  EXPECT_EQ(document["entries"][0]["selected_pending_state"], preparedState(kSelectionProfile).toJson());
  const auto newest = runTask(store_.readCandidateSelectionEvidence());
  ASSERT_TRUE(newest.has_value());
  EXPECT_EQ(newest->selectionRequest, selectionRequest());
}

TEST_F(CandidateSelectionEvidenceTest, RefusedPreparationsWriteNothing) {
  EXPECT_EQ(failureOf([&] { prepare(kRequestDigest, keyOf(0x52)); }),
            "Candidate authority must match this device recovery package.");
  EXPECT_FALSE(stored(kCandidateSelectionEvidenceKey).has_value());
  EXPECT_EQ(failureOf([&] { prepare("D" + std::string(63, 'd')); }), "Invalid candidate selection evidence.");
  prepare();
  const std::string before = *stored(kCandidateSelectionEvidenceKey);
  EXPECT_EQ(failureOf([&] { prepare(kOtherDigest); }), "Candidate selection evidence changed.");
  EXPECT_EQ(*stored(kCandidateSelectionEvidenceKey), before);
  runTask(storage_->remove(kLocalRecoveryPendingStateKey));
  EXPECT_NE(failureOf([&] { prepare(); }), "<none>");
}

TEST_F(CandidateSelectionEvidenceTest, AStalePreparedEntryOfAnEarlierOperationBlocksAnother) {
  Json stale = entry();
  const std::string earlier = "9a1b2c3d-4e5f-4a6b-8c7d-0e1f2a3b4c5d";
  for (const char* member :
       {"losing_pending_state", "losing_pending_bundle", "selected_pending_state", "selected_pending_bundle"}) {
    stale[member]["operation_id"] = earlier;
  }
  stale["selection_request_digest"] = kOtherDigest;
  putJournal(Json{{"contract", "personal_recovery_candidate_selection_evidence_journal.v1"},
                  {"entries", Json::array({stale})}});
  EXPECT_EQ(failureOf([&] { prepare(); }), "Candidate selection evidence changed.");
  // Once it is selected, it no longer stands in the way.
  runTask(store_.commitCandidateSelection(kReceiptDigest, kOtherDigest));
  runTask(store_.clearAfterCompletion(earlier));
  runTask(store_.writeStaging(stagingBundle(kSelectionProfile), stagingState(kSelectionProfile)));
  runTask(store_.writeCandidatePrepared(preparedBundle(kSelectionProfile), preparedState(kSelectionProfile)));
  prepare();
  EXPECT_EQ(journal()["entries"].size(), 2u);
}

TEST_F(CandidateSelectionEvidenceTest, CommitSelectsAndWritesTheSelectedPair) {
  prepare();
  EXPECT_EQ(failureOf([&] { runTask(store_.commitCandidateSelection(kReceiptDigest, kOtherDigest)); }),
            "Candidate selection evidence changed.");
  // The hold moved on after preparation; the commit puts the selected pair back.
  runTask(store_.writeCandidateHistoryCheckpoint(kCandidateCheckpoint, kOperationId));
  runTask(store_.commitCandidateSelection(kReceiptDigest, kRequestDigest));
  EXPECT_EQ(journal()["entries"][0]["state"], "selected");
  EXPECT_EQ(journal()["entries"][0]["selection_receipt_digest"], kReceiptDigest);
  EXPECT_EQ(Json::parse(*stored(kLocalRecoveryPendingStateKey)), preparedState(kSelectionProfile).toJson());
  runTask(store_.commitCandidateSelection(kReceiptDigest, kRequestDigest));
  EXPECT_EQ(failureOf([&] { runTask(store_.commitCandidateSelection(kOtherDigest, kRequestDigest)); }),
            "Candidate selection evidence changed.");
  EXPECT_TRUE(runTask(store_.replayCommittedCandidateSelection(kRequestDigest)));
  EXPECT_FALSE(runTask(store_.replayCommittedCandidateSelection(kOtherDigest)));

  runTask(store_.clearAfterCompletion(kOperationId));
  EXPECT_FALSE(stored(kLocalRecoveryPendingStateKey).has_value());
  ASSERT_TRUE(stored(kCandidateSelectionEvidenceKey).has_value());
  EXPECT_EQ(journal()["entries"].size(), 1u);
}

TEST_F(CandidateSelectionEvidenceTest, ASingleEntryDocumentReadsAsAJournalOfOne) {
  putJournal(entry());
  const auto newest = runTask(store_.readCandidateSelectionEvidence());
  ASSERT_TRUE(newest.has_value());
  EXPECT_EQ(newest->selectionRequestDigest, kRequestDigest);
  runTask(store_.commitCandidateSelection(kReceiptDigest, kRequestDigest));
  EXPECT_EQ(journal()["contract"], "personal_recovery_candidate_selection_evidence_journal.v1");
  EXPECT_EQ(journal()["entries"].size(), 1u);
}

TEST_F(CandidateSelectionEvidenceTest, ReadingRefusesMalformedEvidence) {
  const auto inJournal = [](Json e) {
    return Json{{"contract", "personal_recovery_candidate_selection_evidence_journal.v1"},
                {"entries", Json::array({std::move(e)})}};
  };
  struct Case {
    const char* name;
    Json document;
    const char* message;
  };
  Json thirdMember = inJournal(entry());
  thirdMember["extra"] = 1;
  Json notArray = inJournal(entry());
  notArray["entries"] = Json::object();
  Json preparedWithReceipt = entry();
  preparedWithReceipt["selection_receipt_digest"] = kReceiptDigest;
  Json selectedWithout = entry();
  selectedWithout["state"] = "selected";
  Json upperDigest = entry();
  upperDigest["selection_request_digest"] = std::string(64, 'D');
  Json tenthMember = entry();
  tenthMember["note"] = "x";
  Json foreign = entry();
  foreign["selected_pending_state"] = preparedState("p_other").toJson();
  foreign["selected_pending_bundle"] = preparedBundle("p_other").toJson();
  const std::vector<Case> cases = {
      {"third member", thirdMember, "Candidate selection journal is invalid."},
      {"entries not an array", notArray, "Candidate selection journal is invalid."},
      {"prepared with a receipt", inJournal(preparedWithReceipt), "Candidate selection evidence is invalid."},
      {"selected without a receipt", inJournal(selectedWithout), "Candidate selection evidence is invalid."},
      {"upper-case digest", inJournal(upperDigest), "Candidate selection evidence is invalid."},
      {"tenth member", inJournal(tenthMember), "Candidate selection evidence is invalid."},
      {"tenth member in a single entry", tenthMember, "Candidate selection evidence is invalid."},
      {"another profile's pair", inJournal(foreign), "Recovery state binding mismatch."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    putJournal(c.document);
    EXPECT_EQ(failureOf([&] { runTask(store_.readCandidateSelectionEvidence()); }), c.message);
    EXPECT_EQ(failureOf([&] { runTask(store_.replayCommittedCandidateSelection(kRequestDigest)); }), c.message);
  }
}

}  // namespace
}  // namespace qv::recovery_hold
