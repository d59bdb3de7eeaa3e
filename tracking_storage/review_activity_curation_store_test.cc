#include "tracking_storage/review_activity_curation_store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/async/combinators.h"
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

constexpr const char* kClosed = "The curation store is closed.";
constexpr const char* kNeedsBorrowed = "An owned correction operation requires a borrowed curation store.";
constexpr const char* kNotCurrent = "The correction database operation is not current.";
constexpr const char* kLeaseExpired = "The correction database lease expired.";

ReviewActivityCurationRecord curation(const std::string& id, TextSet sources, std::int64_t created,
                                      std::optional<std::string> replaced = std::nullopt) {
  return ReviewActivityCurationRecord{.correctionId = id,
                                      .sessionId = "session-1",
                                      .constituentId = "constituent-" + id,
                                      .operation = "count_as_break",
                                      .sourceEventIds = std::move(sources),
                                      .selectionStartAt = at(100),
                                      .selectionEndAt = at(400),
                                      .destinationEventIds = {},
                                      .destinationIdentity = std::nullopt,
                                      .createdAt = at(created),
                                      .replacedCorrectionId = std::move(replaced),
                                      .active = true};
}

class ReviewActivityCurationStoreTest : public test::CorrectionDatabaseTest {
 protected:
  void SetUp() override { store_ = ReviewActivityCurationStore::file(file_); }

  sqlite::Row rawRow(const std::string& id) const {
    sqlite::Connection raw = sqlite::Connection::open(file_);
    return *raw.queryOne("SELECT * FROM review_activity_curations WHERE correction_id = ?", {id});
  }
  bool isActive(const std::string& id) const { return rawRow(id).getInt("active") == 1; }

  std::unique_ptr<ReviewActivityCurationStore> store_;
};

TEST_F(ReviewActivityCurationStoreTest, ARecordIsStoredInTheFileFormatAndReadBack) {
  ReviewActivityCurationRecord record = curation("c1", {"e2", "e10", "e1"}, 5);
  record.destinationEventIds = {"d2", "d1"};
  record.destinationIdentity = "repo:quillvane";
  record.selectionEndAt = Instant::fromMicros(at(400).micros() + 125);
  store_->apply(record);

  const sqlite::Row row = rawRow("c1");
  EXPECT_EQ(row.getText("source_event_ids_json"), R"(["e1","e10","e2"])");
  EXPECT_EQ(row.getText("destination_event_ids_json"), R"(["d1","d2"])");
  EXPECT_EQ(row.getText("selection_start_at"), "2026-05-28T20:28:20.000Z");
  EXPECT_EQ(row.getText("selection_end_at"), "2026-05-28T20:33:20.000125Z");
  EXPECT_EQ(row.getInt("created_at_epoch_us"), at(5).micros());
  EXPECT_TRUE(row.isNull("replaced_correction_id"));
  EXPECT_THAT(store_->activeRecords(), ElementsAre(record));

  store_->close();
  sqlite::Connection raw = sqlite::Connection::open(file_);
  EXPECT_EQ(raw.userVersion(), 5);
  EXPECT_EQ(raw.query("SELECT name FROM sqlite_master WHERE name = 'idx_review_activity_curations_active'").size(), 1u);
}

TEST_F(ReviewActivityCurationStoreTest, TheSameCurationTwiceIsOneRowAndAReusedIdIsRefused) {
  store_->apply(curation("c1", {"e1"}, 1));
  store_->apply(curation("c1", {"e1"}, 99));
  EXPECT_EQ(rawRow("c1").getInt("created_at_epoch_us"), at(1).micros());

  ReviewActivityCurationRecord other = curation("c1", {"e1"}, 1);
  other.operation = "exclude_entirely";
  EXPECT_EQ(errorOf([&] { store_->apply(other); }), "A curation correction identifier was reused.");
  EXPECT_EQ(rawRow("c1").getText("operation"), "count_as_break");
  EXPECT_THAT(idsOf(store_->activeRecords()), ElementsAre("c1"));
}

TEST_F(ReviewActivityCurationStoreTest, AnOverlappingCurationReplacesTheLastOneWithUndoAndRedo) {
  store_->apply(curation("a", {"e1"}, 1));
  store_->apply(curation("b", {"e2"}, 2));
  store_->apply(curation("c", {"e1", "e2"}, 3));
  EXPECT_THAT(idsOf(store_->activeRecords()), ElementsAre("a", "c"));
  EXPECT_EQ(rawRow("c").getText("replaced_correction_id"), "b");

  store_->undo("c");
  EXPECT_THAT(idsOf(store_->activeRecords()), ElementsAre("a", "b"));
  store_->redo("c");
  EXPECT_THAT(idsOf(store_->activeRecords()), ElementsAre("a", "c"));
  store_->redo("c");
  EXPECT_THAT(idsOf(store_->activeRecords()), ElementsAre("a", "c"));
}

TEST_F(ReviewActivityCurationStoreTest, WithoutAnOverlapTheRecordKeepsItsOwnReplacedId) {
  store_->apply(curation("a", {"e1"}, 1));
  store_->apply(curation("b", {"e9"}, 2, "older"));
  EXPECT_EQ(rawRow("b").getText("replaced_correction_id"), "older");
  EXPECT_TRUE(isActive("a"));
  store_->undo("b");
  EXPECT_THAT(idsOf(store_->activeRecords()), ElementsAre("a"));
}

TEST_F(ReviewActivityCurationStoreTest, UnknownAndInactiveIds) {
  store_->apply(curation("a", {"e1"}, 1));
  store_->undo("missing");
  EXPECT_EQ(errorOf([&] { store_->redo("missing"); }), "Curation correction not found.");
  store_->undo("a");
  store_->undo("a");
  EXPECT_FALSE(isActive("a"));
  EXPECT_THAT(store_->activeRecords(), IsEmpty());
}

TEST_F(ReviewActivityCurationStoreTest, ClosingAndUseAfterClose) {
  store_->close();
  EXPECT_NO_THROW(store_->close());
  EXPECT_EQ(errorOf([&] { store_->activeRecords(); }), kClosed);
}

TEST_F(ReviewActivityCurationStoreTest, InsideAReviewOperationItBorrowsSavepointsAndRollsBackWithIt) {
  store_->apply(curation("kept", {"e9"}, 1));
  auto owner = CorrectionStore::file(file_);
  std::vector<std::string> savepoints;
  std::unique_ptr<ReviewActivityCurationStore> borrowed;
  auto operation = [&]() -> Task<void> {
    {
      test::SavepointTrace trace(borrowCorrectionReviewDatabase(file_)->database(), savepoints);
      borrowed = ReviewActivityCurationStore::file(file_);
      EXPECT_TRUE(borrowed->isBorrowed());
      borrowed->apply(curation("a", {"e1"}, 2));
      EXPECT_THROW(borrowed->redo("missing"), StateError);
      borrowed->undo("kept");
    }
    EXPECT_THAT(idsOf(borrowed->activeRecords()), ElementsAre("a"));
    co_await sleepFor(1s);
    throw StateError("The review changed.");
  };
  EXPECT_EQ(errorOf([&] { run(runReviewOperation(owner, [] { return true; }, operation, test::doNothing)); }),
            "The review changed.");
  EXPECT_THAT(savepoints, ElementsAre("SAVEPOINT curation_0", "RELEASE curation_0", "SAVEPOINT curation_1",
                                      "ROLLBACK TO curation_1", "RELEASE curation_1", "SAVEPOINT curation_2",
                                      "RELEASE curation_2"));
  EXPECT_THAT(idsOf(store_->activeRecords()), ElementsAre("kept"));
  EXPECT_EQ(errorOf([&] { borrowed->activeRecords(); }), kLeaseExpired);
  EXPECT_EQ(errorOf([&] { borrowed->close(); }), kLeaseExpired);
}

TEST_F(ReviewActivityCurationStoreTest, AnOwnedStoreIsRefusedWhileAnOperationOwnsTheFile) {
  auto owner = CorrectionStore::file(file_);
  std::vector<std::string> inside;
  std::vector<std::string> beside;
  auto operation = [&]() -> Task<void> {
    inside.push_back(errorOf([&] { store_->activeRecords(); }));
    auto borrowed = ReviewActivityCurationStore::file(file_);
    borrowed->apply(curation("a", {"e1"}, 1));
    borrowed->close();
    inside.push_back(errorOf([&] { borrowed->close(); }));
    co_await sleepFor(2s);
  };
  auto intruder = [&]() -> Task<void> {
    co_await sleepFor(1s);
    beside.push_back(errorOf([&] { store_->apply(curation("b", {"e2"}, 1)); }));
    beside.push_back(errorOf([&] { ReviewActivityCurationStore::file(file_); }));
  };
  std::vector<Task<void>> tasks;
  tasks.push_back(runReviewOperation(owner, [] { return true; }, operation, test::doNothing));
  tasks.push_back(intruder());
  run(whenAll(std::move(tasks)));
  EXPECT_THAT(inside, ElementsAre(kNeedsBorrowed, kClosed));
  EXPECT_THAT(beside, ElementsAre(kNotCurrent, kNotCurrent));
  EXPECT_THAT(idsOf(store_->activeRecords()), ElementsAre("a"));
}

}  // namespace
}  // namespace qv::tracking
