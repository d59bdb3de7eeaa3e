// A split is a source-coherent operation: a child session splits a
// suggestion of the review fixture's day and is killed once the engine's
// corrections committed, before the review store's commit. The next
// session's first operation must complete the review side.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "quillvane/bloc/testing/epoch_correction_world.h"
#include "quillvane/services/autotracking/review/coherence_test_support.h"
#include "quillvane/services/autotracking/capture/coordinator_review_test_support.h"
#include "quillvane/services/autotracking/review/forwarding_review_source_test_support.h"
#include "quillvane/services/autotracking/review/review_service.h"
#include "quillvane/services/autotracking/review/sqlite_review_coherence.h"
#include "quillvane/services/autotracking/review/coordinator_review_source.h"
#include "quillvane_autotracking/review_edit_test_support.h"
#include "testing/fakes/spawn_self.h"

namespace qv::autotracking {
namespace {

using namespace std::chrono_literals;
using edit_test::correctionLines;
using edit_test::utc;

constexpr char kProfileVariable[] = "QV_REVIEW_SPLIT_CRASH_PROFILE";
const Instant kDayStart = utc("2026-01-01T00:00:00Z");
const Instant kAsOf = utc("2026-01-01T13:00:00Z");
const Instant kSplitAt = utc("2026-01-01T09:20:00Z");

// The real review source, whose corrections-side partner is killed at one step.
class KilledPartnerSource final : public review_test::ForwardingReviewSource {
 public:
  KilledPartnerSource(std::shared_ptr<AutotrackingReviewSource> inner, SqliteAutotrackingReviewStore& review)
      : ForwardingReviewSource(std::move(inner)), review_(review) {}

  Task<std::shared_ptr<AutotrackingEpochOperationCoordinator>> correctionOperationCoordinator() override {
    partner_ = co_await inner_->correctionOperationCoordinator();
    co_return std::make_shared<review_test::CrashingPartner>(*partner_, review_, review_test::kCrashAfterPartnerCommit);
  }

 private:
  SqliteAutotrackingReviewStore& review_;
  std::shared_ptr<AutotrackingEpochOperationCoordinator> partner_;
};

// A session over the profile directory: the real engine, the profile's
// review store and a fresh Epoch store.
class ReviewCoherentCrash : public ::qv::test::EpochCorrectionWorld {
 protected:
  void open(const std::filesystem::path& profile, bool killed) {
    runTask(engine_.coordinator->switchProfile("p1", profile));
    makeStore();
    gateway_ = std::make_shared<EpochsBlocAutotrackingEpochGateway>(store_);
    review_ = std::make_shared<SqliteAutotrackingReviewStore>(SqliteAutotrackingReviewStore::databasePathFor(profile));
    std::shared_ptr<AutotrackingReviewSource> source =
        std::make_shared<CoordinatorAutotrackingReviewSource>(engine_.coordinator);
    if (killed) source = std::make_shared<KilledPartnerSource>(source, *review_);
    service_ = AutotrackingReviewService::create(policy_, gateway_, "p1", source, review_);
  }
  void TearDown() override {
    if (service_) service_->dispose();
    if (review_) review_->close();
    EpochCorrectionWorld::TearDown();
  }
  AutotrackingReviewState load() {
    return runTask(service_->loadDay(kAsOf, AutotrackingDayWindow(kDayStart, kDayStart + 24h)));
  }
  std::vector<AutotrackingContributionOperation> splits() {
    return review_->readContributionOperationsInWindow(kDayStart, kDayStart + 24h);
  }

  test::EngineCoordinatorFixture engine_;
  ValueNotifier<std::shared_ptr<const AutotrackingPrivacyPolicy>> policy_{
      std::make_shared<const AutotrackingPrivacyPolicy>()};
  std::shared_ptr<EpochsBlocAutotrackingEpochGateway> gateway_;
  std::shared_ptr<SqliteAutotrackingReviewStore> review_;
  std::shared_ptr<AutotrackingReviewService> service_;
};

class ReviewCoherentCrashChild : public ReviewCoherentCrash {};

TEST_F(ReviewCoherentCrashChild, SplitsUntilKilled) {
  const char* profile = std::getenv(kProfileVariable);
  if (!profile) GTEST_SKIP() << "only as the child of the split crash case";
  open(profile, true);
  const AutotrackingReviewState day = load();
  const std::string first = day.suggestions.at(0).id;
  runTask(service_->splitSuggestion(first, kSplitAt, [](AutotrackingReviewUndoAction) {}));
  std::_Exit(3);
}

TEST_F(ReviewCoherentCrash, ASplitKilledAfterTheCorrectionsCommitIsCompletedByTheNextOperation) {
  engine_.importFixture("p1");
  const std::filesystem::path profile = engine_.profileDir("p1");
  const pid_t child = ::qv::test::spawnSelfCase("ReviewCoherentCrashChild.SplitsUntilKilled",
                                                {std::string(kProfileVariable) + "=" + profile.string()});
  ASSERT_GT(child, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the child ended otherwise: " << status;

  open(profile, false);
  ASSERT_TRUE(hasCoherentRecovery(*review_, kCorrectionsJournalNamespace));
  ASSERT_TRUE(splits().empty()) << "the review side had not committed";

  const AutotrackingReviewState day = load();

  EXPECT_FALSE(hasCoherentRecovery(*review_, kCorrectionsJournalNamespace));
  ASSERT_EQ(splits().size(), 1u);
  EXPECT_EQ(splits()[0].kind, AutotrackingContributionOperationKind::split);
  EXPECT_EQ(splits()[0].resultWindows.at(0).endAt, kSplitAt);
  auto store = tracking::CorrectionStore::file(engine_.storage("p1").corrections());
  const std::vector<std::string> lines = correctionLines(store->replayCorrections());
  store->close();
  EXPECT_NE(std::find(lines.begin(), lines.end(), splits()[0].operationId + ":split:e03"), lines.end());
  ASSERT_GE(day.suggestions.size(), 2u);
  EXPECT_EQ(day.suggestions[0].end, kSplitAt);
  EXPECT_EQ(day.suggestions[1].start, kSplitAt);
}

}  // namespace
}  // namespace qv::autotracking
