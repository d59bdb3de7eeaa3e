// The review's Epoch gateway over a real Epoch store and entry database
// file, with the data keys in the Secret Service of the private bus.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "quillvane/bloc/testing/epoch_correction_world.h"
#include "quillvane/services/autotracking/review/epoch_gateway.h"
#include "tracking_contracts/errors.h"

namespace qv::autotracking {
namespace {

using namespace std::chrono_literals;
using test::correctionEpoch;
using test::refusal;
const Instant kBase = test::kCorrectionBase;

AutotrackingEpochDraft draftOf(const std::string& id, Instant start, std::optional<Instant> end,
                               std::string title = "") {
  AutotrackingEpochDraft draft;
  draft.epochId = id;
  draft.start = start;
  draft.end = end.value_or(start);
  draft.isRunning = !end.has_value();
  draft.title = title.empty() ? "Task " + id : std::move(title);
  draft.body = "";
  return draft;
}

class EpochGatewayTest : public test::EpochCorrectionWorld {
 protected:
  void open() {
    makeStore();
    gateway_.emplace(store_);
  }
  std::vector<std::string> spanIds(Instant asOf, Instant from, Instant to) {
    std::vector<std::string> ids;
    for (const AutotrackingEpochSpan& span : runTask(gateway_->readEpochs(asOf, from, to))) ids.push_back(span.epochId);
    return ids;
  }

  std::optional<EpochsBlocAutotrackingEpochGateway> gateway_;
  bool current_ = true;
  AutotrackingContextGuard guard_ = [this] { return current_; };
};

TEST_F(EpochGatewayTest, ReadsListWhatOverlapsTheWindowStrictlyWithTheRunningEpochEndingAtAsOf) {
  add(correctionEpoch("before", kBase - 1h, kBase));
  add(correctionEpoch("inside", kBase + 1h, kBase + 2h));
  add(correctionEpoch("after", kBase + 10h, kBase + 11h));
  add(correctionEpoch("running", kBase + 3h, std::nullopt));
  open();
  const Instant asOf = kBase + 5h;

  EXPECT_EQ(spanIds(asOf, kBase, kBase + 10h), (std::vector<std::string>{"inside", "running"}))
      << "an Epoch ending at the window start or starting at its end is not listed";
  const std::vector<AutotrackingEpochSpan> spans = runTask(gateway_->readEpochs(asOf, kBase, kBase + 10h));
  EXPECT_TRUE(spans[1].isRunning);
  EXPECT_EQ(spans[1].end, asOf);
  EXPECT_TRUE(spans[1].baseline.matches(shown("running")));

  const std::vector<AutotrackingCommittedSpan> committed =
      runTask(gateway_->readCommittedTime(asOf, kBase, kBase + 10h));
  EXPECT_EQ(committed, (std::vector<AutotrackingCommittedSpan>{{"inside", kBase + 1h, kBase + 2h},
                                                               {"running", kBase + 3h, std::nullopt}}));
}

TEST_F(EpochGatewayTest, ClosingTheRunningEpochTwiceInOneSecondIsOneClose) {
  add(correctionEpoch("r", kBase, std::nullopt));
  open();
  const Instant at = kBase + 1h + 250ms;
  runTask(gateway_->closeActiveEpoch(at, "r", guard_));
  EXPECT_EQ(raw("r")->end, (kBase + 1h).seconds());

  runTask(gateway_->closeActiveEpoch(kBase + 1h + 700ms, "r", guard_));
  EXPECT_EQ(refusal(gateway_->closeActiveEpoch(kBase + 2h, "r", guard_)),
            "The active Epoch was already closed elsewhere.");
  EXPECT_EQ(refusal(gateway_->closeActiveEpoch(kBase + 2h, "missing", guard_)), "Active Epoch not found.");
}

TEST_F(EpochGatewayTest, ClosingRefusesABoundaryAtTheStartAndAStaleContext) {
  add(correctionEpoch("r", kBase, std::nullopt));
  open();
  EXPECT_EQ(refusal(gateway_->closeActiveEpoch(kBase, "r", guard_)),
            "The automated boundary must follow Epoch start.");
  current_ = false;
  EXPECT_THROW(runTask(gateway_->closeActiveEpoch(kBase + 1h, "r", guard_)), EpochStaleWriteException);
  EXPECT_EQ(raw("r")->end, std::nullopt);
}

TEST_F(EpochGatewayTest, ADeletedEpochIsRevivedUnderItsOldIdUnlessItChanged) {
  add(correctionEpoch("e", kBase, kBase + 1h));
  open();
  runTask(gateway_->deleteEpoch("e", guard_));
  EXPECT_TRUE(raw("e")->deleted);
  EXPECT_FALSE(runTask(gateway_->containsEpoch("e")));

  AutotrackingEpochDraft changed = draftOf("e", kBase, kBase + 1h, "Renamed");
  EXPECT_EQ(refusal(gateway_->createManualEpoch(changed, guard_)),
            "The deleted Epoch changed before Undo. Refresh and try again.");
  EXPECT_TRUE(raw("e")->deleted);

  runTask(gateway_->createManualEpoch(draftOf("e", kBase, kBase + 1h), guard_));
  EXPECT_FALSE(raw("e")->deleted);
  EXPECT_EQ(raw("e")->title, "Task e");
  EXPECT_TRUE(runTask(gateway_->containsEpoch("e")));
  EXPECT_EQ(refusal(gateway_->deleteEpoch("gone", guard_)), "Epoch not found.");
}

TEST_F(EpochGatewayTest, CreateMakesCompletedAndRunningEpochsAndRefusesASecondRunningOne) {
  open();
  runTask(gateway_->createEpoch(draftOf("done", kBase, kBase + 1h), guard_));
  runTask(gateway_->createEpoch(draftOf("run", kBase + 2h, std::nullopt), guard_));
  EXPECT_EQ(raw("done")->end, (kBase + 1h).seconds());
  EXPECT_EQ(raw("run")->end, std::nullopt);
  EXPECT_EQ(refusal(gateway_->createEpoch(draftOf("run2", kBase + 3h, std::nullopt), guard_)),
            "A profile cannot have more than one active Epoch.");
  EXPECT_FALSE(raw("run2").has_value());
}

TEST_F(EpochGatewayTest, AStructureReplacementIsUndoneByItsRestorePoint) {
  add(correctionEpoch("a", kBase, kBase + 1h));
  add(correctionEpoch("b", kBase + 1h, kBase + 2h));
  open();
  const Instant asOf = kBase + 5h;
  std::vector<AutotrackingEpochDraft> before{draftOf("a", kBase, kBase + 1h), draftOf("b", kBase + 1h, kBase + 2h)};
  std::vector<AutotrackingEpochDraft> merged{draftOf("a", kBase, kBase + 2h, "Merged")};

  auto point = runTask(gateway_->replaceEpochStructureAtomically(merged, asOf, before, guard_, kBase, kBase + 6h));
  EXPECT_EQ(raw("a")->title, "Merged");
  EXPECT_TRUE(raw("b")->deleted);

  runTask(gateway_->replaceEpochStructureAtomically(before, asOf, merged, guard_, kBase, kBase + 6h, point));
  EXPECT_EQ(raw("a")->title, "Task a");
  EXPECT_EQ(raw("a")->end, (kBase + 1h).seconds());
  EXPECT_FALSE(raw("b")->deleted);

  try {
    runTask(gateway_->replaceEpochStructureAtomically(before, asOf, merged, guard_, kBase, kBase + 6h));
    ADD_FAILURE() << "a replacement of Epochs that changed went through";
  } catch (const tracking::StateError& error) {
    EXPECT_STREQ(error.what(), "An Epoch changed before this correction. Refresh and try again.");
  }
}

TEST_F(EpochGatewayTest, AMappingUpdateNeedsTheBaselineOrNoteItWasReadWith) {
  add(correctionEpoch("e", kBase, kBase + 1h));
  open();
  const epochs::EpochWriteBaseline baseline(shown("e"));
  AutotrackingEpochDraft draft = draftOf("e", kBase, kBase + 1h, "Mapped");
  draft.body = "note";
  EXPECT_THROW(runTask(gateway_->updateEpochMapping(draft, std::nullopt, std::string("other"), guard_)),
               EpochStaleWriteException);
  runTask(gateway_->updateEpochMapping(draft, baseline, std::nullopt, guard_));
  EXPECT_EQ(raw("e")->title, "Mapped");
  EXPECT_EQ(raw("e")->body, "note");
  EXPECT_THROW(runTask(gateway_->updateEpochMapping(draftOf("e", kBase, kBase + 1h), baseline, std::nullopt, guard_)),
               EpochStaleWriteException)
      << "the Epoch no longer matches the baseline";
}

}  // namespace
}  // namespace qv::autotracking
