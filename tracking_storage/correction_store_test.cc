#include "tracking_storage/correction_store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/async/sleep.h"
#include "tracking_storage/correction_test_support.h"

namespace qv::tracking {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using test::at;
using test::errorOf;
using test::idsOf;

constexpr const char* kStale = "The suggestion boundaries changed. Refresh and try again.";
constexpr const char* kInvalid = "Distinct split or merge corrections are required.";

CorrectionRecord correction(const std::string& id, CorrectionType type, TextSet startIds, std::int64_t created = 0,
                            CorrectionStatus status = CorrectionStatus::active) {
  return CorrectionRecord{.correctionId = id,
                          .createdAt = at(created),
                          .target = CorrectionTarget{.sourceEventStartIds = std::move(startIds)},
                          .workObject = "work:" + id,
                          .type = type,
                          .status = status,
                          .provenance = CorrectionProvenance::manual};
}

CorrectionRecord split(const std::string& id, TextSet startIds, std::int64_t created = 0) {
  return correction(id, CorrectionType::split, std::move(startIds), created);
}
CorrectionRecord merge(const std::string& id, TextSet startIds, std::int64_t created = 0) {
  return correction(id, CorrectionType::merge, std::move(startIds), created);
}

class CorrectionStoreTest : public test::CorrectionDatabaseTest {
 protected:
  void SetUp() override { store_ = CorrectionStore::file(file_); }
  void TearDown() override {
    if (!store_->isClosed()) store_->close();
  }

  std::optional<CorrectionRecord> stored(const std::string& id) {
    for (CorrectionRecord& record : store_->replayCorrections()) {
      if (record.correctionId == id) return record;
    }
    return std::nullopt;
  }
  void writeRaw(const std::string& sql) {
    sqlite::Connection raw = sqlite::Connection::open(file_);
    raw.execute(sql);
  }

  std::shared_ptr<CorrectionStore> store_;
};

TEST_F(CorrectionStoreTest, ANewFileHasBothTablesAndIndexesAndReopensUnchanged) {
  store_->upsert(split("s1", {"e1"}));
  store_->close();
  store_ = CorrectionStore::file(file_);
  sqlite::Connection raw = sqlite::Connection::open(file_);
  EXPECT_EQ(raw.userVersion(), 5);
  for (const char* name : {"corrections", "review_evidence_detachments", "idx_corrections_replay",
                           "idx_corrections_status_replay"}) {
    EXPECT_EQ(raw.query("SELECT name FROM sqlite_master WHERE name = ?", {std::string(name)}).size(), 1u) << name;
  }
  EXPECT_THAT(idsOf(store_->replayCorrections()), ElementsAre("s1"));
}

TEST_F(CorrectionStoreTest, UpsertOverwritesAndReplayOrdersByCreationThenId) {
  CorrectionRecord assign = correction("c", CorrectionType::assignWorkObject, {"e2", "e1"}, 5);
  assign.target.contextKeyEquals = "repo:quillvane";
  assign.target.from = Instant::fromMicros(at(1).micros() + 250125);
  assign.provenance = CorrectionProvenance::acceptedSuggestion;
  store_->upsert(assign);
  store_->upsert(split("b", {"e3"}, 5));
  store_->upsert(merge("a", {"e4"}, 9));
  CorrectionRecord changed = merge("a", {"e4", "e5"}, 1);
  changed.status = CorrectionStatus::superseded;
  store_->upsert(changed);

  EXPECT_THAT(store_->replayCorrections(), ElementsAre(changed, split("b", {"e3"}, 5), assign));
  sqlite::Connection raw = sqlite::Connection::open(file_);
  const sqlite::Row row = *raw.queryOne("SELECT * FROM corrections WHERE correction_id = 'c'");
  EXPECT_EQ(row.getText("target_json"),
            R"({"sourceEventStartIds":["e1","e2"],"contextKeyEquals":"repo:quillvane","from":"2026-05-28T20:26:41.250125Z"})");
  EXPECT_EQ(row.getText("created_at"), "2026-05-28T20:26:45.000Z");
  EXPECT_EQ(row.getInt("created_at_epoch_us"), at(5).micros());
  EXPECT_EQ(row.getText("provenance"), "acceptedSuggestion");
}

TEST_F(CorrectionStoreTest, AStoredRowThatDoesNotDecodeFailsTheRead) {
  const char* damages[] = {
      "UPDATE corrections SET correction_type = 'Split'",
      "UPDATE corrections SET status = 'retired'",
      "UPDATE corrections SET provenance = ''",
      "UPDATE corrections SET target_json = '[\"e1\"]'",
      "UPDATE corrections SET target_json = 'not json'",
  };
  for (const char* damage : damages) {
    SCOPED_TRACE(damage);
    store_->upsert(split("s1", {"e1"}));
    writeRaw(damage);
    EXPECT_ANY_THROW(store_->replayCorrections());
    writeRaw("DELETE FROM corrections");
  }
}

TEST_F(CorrectionStoreTest, ASplitTakesItsStartEventsFromActiveMerges) {
  store_->upsert(merge("covered", {"e1", "e2"}));
  store_->upsert(merge("partly", {"e3", "e4"}));
  store_->upsert(correction("retired", CorrectionType::merge, {"e1", "e3"}, 0, CorrectionStatus::superseded));
  store_->upsert(split("same-kind", {"e1"}));
  store_->upsert(merge("elsewhere", {"e9"}));

  const BoundaryCorrectionReceipt receipt = store_->replaceBoundaryCorrections({split("new", {"e1", "e2", "e3"}, 1)});

  EXPECT_EQ(stored("covered"), std::nullopt);
  EXPECT_EQ(stored("partly"), merge("partly", {"e4"}));
  EXPECT_EQ(stored("retired"),
            correction("retired", CorrectionType::merge, {"e1", "e3"}, 0, CorrectionStatus::superseded));
  EXPECT_EQ(stored("same-kind"), split("same-kind", {"e1"}));
  EXPECT_EQ(stored("elsewhere"), merge("elsewhere", {"e9"}));
  EXPECT_EQ(stored("new"), split("new", {"e1", "e2", "e3"}, 1));

  EXPECT_THAT(receipt.keys(), ElementsAre("covered", "partly", "new", "retired", "same-kind"));
  EXPECT_EQ(receipt.before().at("covered"), merge("covered", {"e1", "e2"}));
  EXPECT_EQ(receipt.after().at("covered"), std::nullopt);
  EXPECT_EQ(receipt.after().at("partly"), merge("partly", {"e4"}));
  EXPECT_EQ(receipt.before().at("new"), std::nullopt);
  EXPECT_EQ(receipt.before().at("same-kind"), receipt.after().at("same-kind"));
  EXPECT_FALSE(receipt.before().contains("elsewhere"));
}

TEST_F(CorrectionStoreTest, AMergeTakesItsStartEventsFromActiveSplitsAndAReusedIdIsOverwritten) {
  store_->upsert(split("split", {"e1", "e2"}));
  store_->upsert(merge("merge", {"e7"}));
  const BoundaryCorrectionReceipt receipt = store_->replaceBoundaryCorrections({merge("merge", {"e2", "e3"}, 4)});
  EXPECT_EQ(stored("split"), split("split", {"e1"}));
  EXPECT_EQ(stored("merge"), merge("merge", {"e2", "e3"}, 4));
  EXPECT_EQ(receipt.before().at("merge"), merge("merge", {"e7"}));
}

TEST_F(CorrectionStoreTest, InvalidBoundaryChangesAreRefusedBeforeAnyStatement) {
  const std::vector<std::vector<CorrectionRecord>> invalid = {
      {},
      {split("twice", {"e1"}), merge("twice", {"e2"})},
      {correction("assign", CorrectionType::assignWorkObject, {"e1"})},
  };
  store_->close();
  for (const auto& corrections : invalid) {
    EXPECT_EQ(errorOf([&] { store_->replaceBoundaryCorrections(corrections); }), kInvalid);
  }
  store_ = CorrectionStore::file(file_);
  EXPECT_THAT(store_->replayCorrections(), IsEmpty());
}

TEST_F(CorrectionStoreTest, UndoBringsBackWhatTheChangeDeletedReducedAndReplaced) {
  store_->upsert(merge("covered", {"e1"}));
  store_->upsert(merge("partly", {"e2", "e3"}));
  store_->upsert(split("reused", {"e8"}));
  store_->upsert(merge("elsewhere", {"e9"}));
  const std::vector<CorrectionRecord> original = store_->replayCorrections();

  const BoundaryCorrectionReceipt receipt =
      store_->replaceBoundaryCorrections({split("new", {"e1", "e2"}, 3), split("reused", {"e2", "e4"}, 3)});
  store_->restoreBoundaryCorrections(receipt);
  EXPECT_EQ(store_->replayCorrections(), original);
}

TEST_F(CorrectionStoreTest, AStaleOrRepeatedUndoIsRefusedAndWritesNothing) {
  store_->upsert(merge("merge", {"e1", "e2"}));
  const BoundaryCorrectionReceipt first = store_->replaceBoundaryCorrections({split("first", {"e1"}, 1)});
  const BoundaryCorrectionReceipt second = store_->replaceBoundaryCorrections({merge("second", {"e1", "e5"}, 2)});
  const std::vector<CorrectionRecord> afterBoth = store_->replayCorrections();
  EXPECT_EQ(errorOf([&] { store_->restoreBoundaryCorrections(first); }), kStale);
  EXPECT_EQ(store_->replayCorrections(), afterBoth);

  store_->restoreBoundaryCorrections(second);
  store_->restoreBoundaryCorrections(first);
  EXPECT_THAT(store_->replayCorrections(), ElementsAre(merge("merge", {"e1", "e2"})));
  EXPECT_EQ(errorOf([&] { store_->restoreBoundaryCorrections(first); }), kStale);
  EXPECT_THAT(store_->replayCorrections(), ElementsAre(merge("merge", {"e1", "e2"})));
}

TEST_F(CorrectionStoreTest, AnUndoIsStaleWhenANewActiveBoundaryCorrectionSharesItsEvents) {
  store_->upsert(merge("merge", {"e1", "e2"}));
  const BoundaryCorrectionReceipt receipt = store_->replaceBoundaryCorrections({split("split", {"e1"}, 1)});
  store_->upsert(merge("arrived", {"e2"}, 2));
  EXPECT_EQ(errorOf([&] { store_->restoreBoundaryCorrections(receipt); }), kStale);

  store_->upsert(correction("arrived", CorrectionType::merge, {"e2"}, 2, CorrectionStatus::superseded));
  EXPECT_NO_THROW(store_->restoreBoundaryCorrections(receipt));
  EXPECT_EQ(stored("merge"), merge("merge", {"e1", "e2"}));
}

TEST_F(CorrectionStoreTest, DetachmentsMoveAndRestoreOnlyFromTheirSession) {
  store_->detachEvidence("evidence-1", "session-a");
  store_->detachEvidence("evidence-2", "session-a");
  store_->detachEvidence("evidence-1", "session-b");
  EXPECT_EQ(store_->detachedEvidenceSession("evidence-1"), "session-b");
  store_->restoreEvidence("evidence-1", "session-a");
  EXPECT_EQ(store_->detachedEvidenceSession("evidence-1"), "session-b");
  store_->restoreEvidence("evidence-1", "session-b");
  EXPECT_EQ(store_->detachedEvidenceSession("evidence-1"), std::nullopt);
  EXPECT_EQ(store_->detachedEvidenceIds(), TextSet({"evidence-2"}));
}

TEST_F(CorrectionStoreTest, ABoundaryChangeInsideAReviewOperationRollsBackWithIt) {
  store_->upsert(merge("merge", {"e1", "e2"}));
  auto operation = [&]() -> Task<void> {
    auto borrowed = CorrectionStore::file(file_);
    borrowed->replaceBoundaryCorrections({split("split", {"e1"}, 1)});
    borrowed->detachEvidence("evidence-1", "session-a");
    borrowed->close();
    co_await sleepFor(1s);
    throw StateError("The review changed.");
  };
  EXPECT_EQ(errorOf([&] { run(runReviewOperation(store_, [] { return true; }, operation, test::doNothing)); }),
            "The review changed.");
  EXPECT_THAT(store_->replayCorrections(), ElementsAre(merge("merge", {"e1", "e2"})));
  EXPECT_THAT(store_->detachedEvidenceIds(), IsEmpty());
}

}  // namespace
}  // namespace qv::tracking
