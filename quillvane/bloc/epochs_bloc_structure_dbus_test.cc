// Structure corrections over a real entry database file: merges, restores,
// the timeline checks and what a refused correction leaves behind, checked
// against the stored rows.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "base/async/run.h"
#include "quillvane/bloc/epochs_bloc.h"
#include "quillvane/bloc/testing/epoch_correction_world.h"
#include "quillvane_schema/dao/epochs_dao.h"

namespace qv {
namespace {

using namespace std::chrono_literals;
using test::correctionEpoch;
using test::refusal;
const Instant kEpochsBlocStructureBase = test::kCorrectionBase;

class StructureTest : public test::EpochCorrectionWorld {
 protected:
  // Replaces within [07:00, 12:00], running Epochs ending at asOf.
  Task<void> replace(std::vector<EpochEntity> sources, std::vector<EpochEntity> results,
                     std::vector<EpochEntity> restored = {}, Instant asOf = kEpochsBlocStructureBase + 4h,
                     ContextCurrentCheck isContextCurrent = {}) {
    return store_->replaceEpochStructureAtomically(asOf, std::move(sources), std::move(isContextCurrent),
                                                   std::move(results), kEpochsBlocStructureBase + 4h, kEpochsBlocStructureBase - 1h, std::move(restored));
  }
};

TEST_F(StructureTest, AMergeKeepsTheFirstIdSoftDeletesTheSecondAndRepublishesOnce) {
  add(correctionEpoch("a", kEpochsBlocStructureBase, kEpochsBlocStructureBase + 30min));
  add(correctionEpoch("b", kEpochsBlocStructureBase + 30min, kEpochsBlocStructureBase + 1h));
  addWorklog("w-a", "a");
  addWorklog("w-b", "b");
  makeStore();
  const int before = publications_;
  EpochEntity merged = correctionEpoch("a", kEpochsBlocStructureBase, kEpochsBlocStructureBase + 1h, "Merged");

  runTask(replace({shown("a"), shown("b")}, {merged}));

  EXPECT_EQ(raw("a")->end, (kEpochsBlocStructureBase + 1h).seconds());
  EXPECT_EQ(raw("a")->title, "Merged");
  EXPECT_FALSE(raw("a")->deleted);
  EXPECT_TRUE(raw("b")->deleted) << "a soft delete keeps the tombstone";
  EXPECT_EQ(worklogSyncedAt("a"), std::nullopt) << "sent again";
  EXPECT_EQ(worklogSyncedAt("b"), std::nullopt);
  ASSERT_EQ(jira_->queued.size(), 1u);
  EXPECT_EQ(jira_->queued[0], std::vector<EpochEntity>{merged});
  spinUntil([&] { return publications_ > before && store_->epochs().value().size() == 1; });
  EXPECT_EQ(store_->epochs().value()[0].title, "Merged");
  EXPECT_GE(guardRuns_, 3) << "two private sources, one private result";
}

TEST_F(StructureTest, ARestoredEpochIsTheSameRowLiveAgainWithTheResultsValues) {
  add(correctionEpoch("gone", kEpochsBlocStructureBase, kEpochsBlocStructureBase + 1h));
  runTask(database_->epochsDao().remove(correctionEpoch("gone", kEpochsBlocStructureBase, kEpochsBlocStructureBase + 1h)));
  makeStore();
  const EpochEntity tombstone = shown("gone");
  EpochEntity back = tombstone;
  back.body = "restored with a note";

  runTask(replace({}, {back}, {tombstone}));

  EXPECT_FALSE(raw("gone")->deleted);
  EXPECT_EQ(raw("gone")->body, "restored with a note");
  EXPECT_EQ(runTask(store_->epochById("gone"))->body, "restored with a note");
}

TEST_F(StructureTest, RestorationsThatDoNotFitAreRefusedAndWriteNothing) {
  add(correctionEpoch("live", kEpochsBlocStructureBase + 2h, kEpochsBlocStructureBase + 3h));
  add(correctionEpoch("gone", kEpochsBlocStructureBase, kEpochsBlocStructureBase + 1h));
  runTask(database_->epochsDao().remove(correctionEpoch("gone", kEpochsBlocStructureBase, kEpochsBlocStructureBase + 1h)));
  makeStore();
  const EpochEntity tombstone = shown("gone");
  const EpochEntity live = shown("live");
  EpochEntity edited = tombstone;
  edited.title = "Renamed since";
  struct Case {
    const char* name;
    std::vector<EpochEntity> sources, results, restored;
    std::string message;
  };
  const std::vector<Case> cases{
      {"restored also a source", {tombstone}, {tombstone}, {tombstone},
       "Deleted Epoch restoration identities are invalid."},
      {"restored not a result", {live}, {live}, {tombstone}, "Deleted Epoch restoration identities are invalid."},
      {"restored twice", {}, {tombstone}, {tombstone, tombstone}, "Deleted Epoch restoration identities are invalid."},
      {"no sources, a result not restored",
       {},
       {tombstone, correctionEpoch("new", kEpochsBlocStructureBase + 5h, kEpochsBlocStructureBase + 6h)},
       {tombstone},
       "Restoration requires retained deleted records."},
      {"tombstone changed", {}, {edited}, {edited},
       "A deleted Epoch changed before this correction. Refresh and try again."},
      {"a live Epoch is no tombstone", {}, {live}, {live},
       "A new Epoch identity is already in use. Refresh and try again."},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(refusal(replace(c.sources, c.results, c.restored)), c.message) << c.name;
  }
  EXPECT_TRUE(raw("gone")->deleted);
  EXPECT_EQ(raw("gone")->title, "Task gone");
  EXPECT_FALSE(raw("live")->deleted);
  EXPECT_FALSE(raw("new").has_value());
  EXPECT_TRUE(jira_->queued.empty());
}

struct OverlapCase {
  const char* name;
  Instant start;
  std::optional<Instant> end;
  Instant asOf;
  bool refused;
};

class StructureOverlapTest : public StructureTest, public ::testing::WithParamInterface<OverlapCase> {};

// Neighbours 07:00-08:00 and 09:00-10:00 around the corrected 08:10-08:40.
TEST_P(StructureOverlapTest, TouchingIsAllowedAndOneSecondOfOverlapIsRefused) {
  const OverlapCase& c = GetParam();
  add(correctionEpoch("before", kEpochsBlocStructureBase - 1h, kEpochsBlocStructureBase));
  add(correctionEpoch("after", kEpochsBlocStructureBase + 1h, kEpochsBlocStructureBase + 2h));
  add(correctionEpoch("s", kEpochsBlocStructureBase + 10min, kEpochsBlocStructureBase + 40min));
  makeStore();
  const EpochEntity result = correctionEpoch("s", c.start, c.end);

  const std::string message = refusal(replace({shown("s")}, {result}, {}, c.asOf));

  EXPECT_EQ(message, c.refused ? "The corrected Epochs would overlap another Epoch." : "");
  EXPECT_EQ(raw("s")->start, (c.refused ? kEpochsBlocStructureBase + 10min : c.start).seconds());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StructureOverlapTest,
    ::testing::Values(OverlapCase{"EndTouchesTheNextStart", kEpochsBlocStructureBase + 10min, kEpochsBlocStructureBase + 1h, kEpochsBlocStructureBase + 4h, false},
                      OverlapCase{"EndOneSecondIntoTheNext", kEpochsBlocStructureBase + 10min, kEpochsBlocStructureBase + 1h + 1s, kEpochsBlocStructureBase + 4h, true},
                      OverlapCase{"StartTouchesThePreviousEnd", kEpochsBlocStructureBase, kEpochsBlocStructureBase + 40min, kEpochsBlocStructureBase + 4h, false},
                      OverlapCase{"StartOneSecondIntoThePrevious", kEpochsBlocStructureBase - 1s, kEpochsBlocStructureBase + 40min, kEpochsBlocStructureBase + 4h, true},
                      OverlapCase{"CoversTheNextWhole", kEpochsBlocStructureBase + 10min, kEpochsBlocStructureBase + 2h + 30min, kEpochsBlocStructureBase + 4h, true},
                      OverlapCase{"RunningUntilTheNextStart", kEpochsBlocStructureBase + 10min, std::nullopt, kEpochsBlocStructureBase + 1h, false},
                      OverlapCase{"RunningOneSecondIntoTheNext", kEpochsBlocStructureBase + 10min, std::nullopt, kEpochsBlocStructureBase + 1h + 1s, true}),
    [](const ::testing::TestParamInfo<OverlapCase>& info) { return std::string(info.param.name); });

TEST_F(StructureTest, ANewIdAlreadyInUseIsRefused) {
  add(correctionEpoch("a", kEpochsBlocStructureBase, kEpochsBlocStructureBase + 1h));
  add(correctionEpoch("taken", kEpochsBlocStructureBase + 2h, kEpochsBlocStructureBase + 3h));
  makeStore();
  const EpochEntity split1 = correctionEpoch("a", kEpochsBlocStructureBase, kEpochsBlocStructureBase + 30min);
  const EpochEntity split2 = correctionEpoch("taken", kEpochsBlocStructureBase + 30min, kEpochsBlocStructureBase + 1h);

  EXPECT_EQ(refusal(replace({shown("a")}, {split1, split2})),
            "A new Epoch identity is already in use. Refresh and try again.");
  EXPECT_EQ(raw("a")->end, (kEpochsBlocStructureBase + 1h).seconds());
  EXPECT_EQ(raw("taken")->start, (kEpochsBlocStructureBase + 2h).seconds());

  const EpochEntity fresh = correctionEpoch("fresh", kEpochsBlocStructureBase + 30min, kEpochsBlocStructureBase + 1h);
  runTask(replace({shown("a")}, {split1, fresh}));
  EXPECT_EQ(raw("a")->end, (kEpochsBlocStructureBase + 30min).seconds());
  EXPECT_EQ(raw("fresh")->start, (kEpochsBlocStructureBase + 30min).seconds());
}

TEST_F(StructureTest, OnlyOneEpochMayRun) {
  add(correctionEpoch("a", kEpochsBlocStructureBase, kEpochsBlocStructureBase + 1h));
  makeStore();
  const EpochEntity running1 = correctionEpoch("r1", kEpochsBlocStructureBase + 2h, std::nullopt);
  const EpochEntity running2 = correctionEpoch("r2", kEpochsBlocStructureBase + 3h, std::nullopt);

  EXPECT_EQ(refusal(replace({shown("a")}, {shown("a"), running1, running2})),
            "A profile cannot have more than one active Epoch.");
  EXPECT_FALSE(raw("r1").has_value());

  // Another Epoch runs, outside the window even: refused inside the
  // transaction.
  add(correctionEpoch("elsewhere", kEpochsBlocStructureBase + 20h, std::nullopt));
  EXPECT_EQ(refusal(replace({shown("a")}, {running1})), "A profile cannot have more than one active Epoch.");
  EXPECT_FALSE(raw("a")->deleted);
  EXPECT_FALSE(raw("r1").has_value());

  // The running source itself may be replaced by a running result.
  const EpochEntity running = shown("elsewhere");
  EpochEntity renamed = running;
  renamed.title = "Renamed";
  EXPECT_EQ(refusal(store_->replaceEpochStructureAtomically(kEpochsBlocStructureBase + 21h, {running}, {}, {renamed}, kEpochsBlocStructureBase + 21h,
                                                            kEpochsBlocStructureBase + 19h)),
            "");
  EXPECT_EQ(raw("elsewhere")->title, "Renamed");
}

TEST_F(StructureTest, AFailureInsideTheTransactionLeavesEverySourceAsItWas) {
  add(correctionEpoch("a", kEpochsBlocStructureBase, kEpochsBlocStructureBase + 30min));
  add(correctionEpoch("b", kEpochsBlocStructureBase + 30min, kEpochsBlocStructureBase + 1h));
  addWorklog("w-a", "a");
  makeStore();
  const std::optional<RawRow> a = raw("a");
  const std::optional<RawRow> b = raw("b");
  const int before = publications_;
  jira_->refuseStructure = true;

  EXPECT_EQ(refusal(replace({shown("a"), shown("b")}, {correctionEpoch("a", kEpochsBlocStructureBase, kEpochsBlocStructureBase + 1h, "Merged"),
                                                       correctionEpoch("c", kEpochsBlocStructureBase + 2h, kEpochsBlocStructureBase + 3h)})),
            "Worklog reconciliation is unavailable while its encryption key is locked.");

  EXPECT_EQ(raw("a"), a);
  EXPECT_EQ(raw("b"), b);
  EXPECT_FALSE(raw("c").has_value());
  EXPECT_EQ(worklogSyncedAt("a"), kEpochsBlocStructureBase) << "the cleared sync time was rolled back too";
  settle();
  EXPECT_EQ(publications_, before);
}

TEST_F(StructureTest, AContextThatGoesStaleInsideTheTransactionRollsItBack) {
  add(correctionEpoch("a", kEpochsBlocStructureBase, kEpochsBlocStructureBase + 30min));
  makeStore();
  int asked = 0;
  // Stale at the check after the rows were written.
  ContextCurrentCheck current = [&] { return ++asked < 7; };

  EXPECT_THROW(runTask(replace({shown("a")}, {correctionEpoch("a", kEpochsBlocStructureBase, kEpochsBlocStructureBase + 1h)}, {}, kEpochsBlocStructureBase + 4h, current)),
               EpochStaleWriteException);
  EXPECT_EQ(raw("a")->end, (kEpochsBlocStructureBase + 30min).seconds());
  EXPECT_TRUE(jira_->queued.empty());
}

TEST_F(StructureTest, ArgumentsAreCheckedBeforeAnything) {
  makeStore();
  EXPECT_EQ(refusal(replace({}, {})), "An Epoch correction requires source or result records.");
  EpochEntity withoutId = correctionEpoch("x", kEpochsBlocStructureBase, kEpochsBlocStructureBase + 1h);
  withoutId.id.reset();
  EXPECT_EQ(refusal(replace({}, {withoutId})), "An Epoch correction record has no id.");
  EXPECT_THROW(runTask(replace({}, {correctionEpoch("x", kEpochsBlocStructureBase, kEpochsBlocStructureBase + 1h)}, {}, kEpochsBlocStructureBase, [] { return false; })),
               EpochStaleWriteException);
  EXPECT_EQ(guardRuns_, 0);
}

TEST_F(StructureTest, RemovingAnEpochThatWasEditedMeanwhileDeletesNothing) {
  add(correctionEpoch("a", kEpochsBlocStructureBase, kEpochsBlocStructureBase + 1h));
  makeStore();
  const EpochEntity seen = shown("a");
  runTask(database_->epochsDao().updateEpoch(correctionEpoch("a", kEpochsBlocStructureBase, kEpochsBlocStructureBase + 1h, "Edited elsewhere")));

  EXPECT_EQ(refusal(store_->removeEpochIfUnchanged(seen)),
            "An Epoch changed before this correction. Refresh and try again.");
  EXPECT_FALSE(raw("a")->deleted);
  EXPECT_TRUE(timerEvents_.empty());

  const EpochEntity now = shown("a");
  runTask(store_->removeEpochIfUnchanged(now));
  EXPECT_TRUE(raw("a")->deleted);
  ASSERT_EQ(timerEvents_.size(), 1u);
  EXPECT_EQ(timerEvents_[0], (TimerEvents{TimerEventsEnum::delete_, now}));
}

TEST_F(StructureTest, ARunningEpochIsRemovedAsOfNow) {
  add(correctionEpoch("r", clock_.now() - 10min, std::nullopt));
  makeStore();
  runTask(store_->removeEpochIfUnchanged(shown("r")));
  EXPECT_TRUE(raw("r")->deleted);

  // Started in the future of the clock: still found as of its own start.
  add(correctionEpoch("later", clock_.now() + 1h, std::nullopt));
  runTask(store_->removeEpochIfUnchanged(shown("later")));
  EXPECT_TRUE(raw("later")->deleted);
}

TEST_F(StructureTest, AnEncryptedTombstoneLosesItsClearProjectKeyAndAPlaintextOneKeepsIt) {
  encryptionOn_ = true;
  holdPersonalDek("d1");
  makeStore();
  const EpochEntity sealed =
      runTask(store_->saveCompletedEpoch(correctionEpoch("", kEpochsBlocStructureBase, kEpochsBlocStructureBase + 1h, "ACME @ sealed work")));
  ASSERT_TRUE(raw(*sealed.id)->encrypted);
  ASSERT_EQ(raw(*sealed.id)->projectKey, "ACME");
  add(correctionEpoch("plain", kEpochsBlocStructureBase + 2h, kEpochsBlocStructureBase + 3h, "ACME @ plain work"));

  runTask(store_->removeEpochIfUnchanged(shown(*sealed.id)));
  runTask(store_->removeEpochIfUnchanged(shown("plain")));

  EXPECT_TRUE(raw(*sealed.id)->deleted);
  EXPECT_EQ(raw(*sealed.id)->projectKey, std::nullopt);
  EXPECT_EQ(raw(*sealed.id)->projectKeyCanonical, std::nullopt);
  EXPECT_TRUE(raw("plain")->deleted);
  EXPECT_EQ(raw("plain")->projectKey, "ACME");
  EXPECT_EQ(raw("plain")->projectKeyCanonical, "acme");
  EXPECT_EQ(shown(*sealed.id).title, "ACME @ sealed work") << "the tombstone still opens";
}

TEST_F(StructureTest, EncryptedResultsAreSealedAndTheirSourcesComparedDecrypted) {
  encryptionOn_ = true;
  holdPersonalDek("d1");
  makeStore();
  const EpochEntity first = runTask(store_->saveCompletedEpoch(correctionEpoch("", kEpochsBlocStructureBase, kEpochsBlocStructureBase + 30min, "One")));
  const EpochEntity second =
      runTask(store_->saveCompletedEpoch(correctionEpoch("", kEpochsBlocStructureBase + 30min, kEpochsBlocStructureBase + 1h, "Two")));
  EpochEntity merged = correctionEpoch(*first.id, kEpochsBlocStructureBase, kEpochsBlocStructureBase + 1h, "One and two");

  runTask(replace({shown(*first.id), shown(*second.id)}, {merged}));

  EXPECT_TRUE(raw(*first.id)->encrypted);
  EXPECT_EQ(raw(*first.id)->title, "") << "no clear text in the row";
  EXPECT_EQ(shown(*first.id).title, "One and two");
  EXPECT_TRUE(raw(*second.id)->deleted);
}

TEST_F(StructureTest, TheNativeReadReturnsSoftDeletedRowsToo) {
  add(correctionEpoch("live", kEpochsBlocStructureBase, kEpochsBlocStructureBase + 1h));
  add(correctionEpoch("gone", kEpochsBlocStructureBase + 2h, kEpochsBlocStructureBase + 3h));
  runTask(database_->epochsDao().remove(correctionEpoch("gone", kEpochsBlocStructureBase, kEpochsBlocStructureBase)));
  makeStore();
  std::vector<std::string> ids;
  for (const schema::Epoch& row : runTask(store_->readNativeEpochsIncludingDeleted())) ids.push_back(row.id);
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"gone", "live"}));
  EXPECT_EQ(runTask(store_->epochById("gone")), std::nullopt);
  EXPECT_EQ(runTask(store_->epochByIdIncludingDeleted("gone"))->title, "Task gone");
}

TEST(SameRestorableEpoch, IgnoresOnlyTheEncryptionFields) {
  const EpochEntity base = correctionEpoch("a", kEpochsBlocStructureBase, kEpochsBlocStructureBase + 1h);
  EpochEntity sealed = base;
  sealed.isEncrypted = true;
  sealed.encryptedPayload = "{}";
  sealed.dekId = "d1";
  sealed.payloadHash = "h";
  EXPECT_TRUE(EpochsBloc::sameRestorableEpoch(base, sealed));
  EpochEntity ended = base;
  ended.end.reset();
  EXPECT_FALSE(EpochsBloc::sameRestorableEpoch(base, ended));
  EpochEntity billable = base;
  billable.isBillable = false;
  EXPECT_FALSE(EpochsBloc::sameRestorableEpoch(base, billable));
  EpochEntity moved = base;
  moved.workspaceId = "w1";
  EXPECT_FALSE(EpochsBloc::sameRestorableEpoch(base, moved));
}

}  // namespace
}  // namespace qv
