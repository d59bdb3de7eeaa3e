// Acceptance of suggestions into Epochs over a real review store file and a
// real Epoch store; a killed child shows what the next load completes.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "quillvane/services/autotracking/review/acceptance.h"
#include "quillvane/services/autotracking/review/acceptance_test_support.h"
#include "quillvane/services/keys/testing/key_manager_world.h"
#include "quillvane_schema/database/autotracking_native_config.h"
#include "testing/fakes/in_memory_secure_storage.h"
#include "testing/fakes/spawn_self.h"
#include "tracking_contracts/errors.h"

namespace qv::autotracking {
namespace {

using namespace std::chrono_literals;
using review_test::dayAt;
using review_test::piece;

// Computed with uuid.uuid5(uuid.NAMESPACE_URL, name).
TEST(ReviewAcceptance, TheEpochIdIsTheNameBasedUuidOfProfileAndSuggestion) {
  struct Case {
    const char* profile;
    const char* suggestion;
    const char* expected;
  };
  for (const Case& c : {Case{"profile-1", "suggestion-a", "ee0b0020-53bb-56d1-aad0-045348317289"},
                        Case{"profil\u00e9", "s", "412e5fc5-934c-55a2-8497-8ff47e3ad269"}}) {
    EXPECT_EQ(autotrackingAcceptedEpochId(c.profile, c.suggestion), c.expected) << c.profile;
  }
}

class ReviewAcceptanceTest : public review_test::ReviewServiceWorld {
 protected:
  void SetUp() override {
    source_->drafts = {piece("draft-a", "s1", dayAt(9), dayAt(10), "ev-a"),
                       piece("draft-b", "s2", dayAt(10), dayAt(11), "ev-b"),
                       piece("draft-c", "s3", dayAt(11), dayAt(12), "ev-c")};
  }
};

TEST_F(ReviewAcceptanceTest, AcceptingWritesTheDerivedEpochAndPublishesTheDayWithoutIt) {
  open();
  load();
  const std::string a = shownAt(dayAt(9));
  const Accepted accepted = accept(a);

  const std::string epochId = autotrackingAcceptedEpochId(review_test::kProfile, a);
  EXPECT_EQ(accepted.outcome, (AutotrackingAcceptanceOutcome{a, epochId}));
  ASSERT_TRUE(raw(epochId).has_value());
  EXPECT_EQ(raw(epochId)->title, "Writing");
  EXPECT_EQ(raw(epochId)->start, dayAt(9).seconds());
  EXPECT_EQ(raw(epochId)->end, dayAt(10).seconds());
  EXPECT_TRUE(record(a)->accepted());
  EXPECT_EQ(record(a)->epochId(), epochId);
  EXPECT_TRUE(record(a)->acceptanceUndo().has_value()) << "the undo record stays with the decision";
  EXPECT_EQ(idsOf(service_->state().value()), (std::vector<std::string>{shownAt(dayAt(10)), shownAt(dayAt(11))}));

  ASSERT_EQ(accepted.receipts.size(), 1u);
  const AutotrackingCompositeEpochReceipt& receipt = accepted.receipts.front();
  EXPECT_TRUE(receipt.isAcceptanceUndo());
  EXPECT_TRUE(receipt.reviewRecordsWritten());
  EXPECT_EQ(receipt.draft().epochId, epochId);
  ASSERT_TRUE(receipt.recordsBefore().find(a));
  EXPECT_FALSE(receipt.recordsBefore().find(a)->epochId().has_value());
  EXPECT_TRUE(receipt.recordsAfter().find(a)->accepted());

  const auto& timing = *service_->lastOperationTiming();
  EXPECT_EQ(timing.operation, "accept");
  std::vector<std::string> phases;
  for (const auto& [name, duration] : timing.phases) phases.push_back(name);
  EXPECT_EQ(phases, (std::vector<std::string>{"read_review_state", "validate_and_prepare_mapping",
                                              "persist_epoch_identity", "ensure_epoch", "finalize_review_state"}));
  EXPECT_EQ(timing.counters, (std::vector<std::pair<std::string, std::int64_t>>{{"absorbed_suggestions", 0},
                                                                              {"review_records", 1}}));
}

TEST_F(ReviewAcceptanceTest, AcceptingAgainAnswersTheOutcomeWritesNothingAndGivesNoReceipt) {
  open();
  load();
  const std::string a = shownAt(dayAt(9));
  const Accepted first = accept(a);
  reviewWrites_ = 0;
  const std::int64_t rows = epochRows();
  const Accepted second = accept(a);
  EXPECT_EQ(second.outcome, first.outcome);
  EXPECT_TRUE(second.receipts.empty());
  EXPECT_EQ(reviewWrites_, 0);
  EXPECT_EQ(epochRows(), rows);
}

TEST_F(ReviewAcceptanceTest, RefusalsLeaveEveryStoreUnchanged) {
  open();
  load();
  const std::string a = shownAt(dayAt(9));
  const std::string b = shownAt(dayAt(10));
  runTask(service_->setDismissed(b, true));
  AutotrackingPendingMapping blank;
  blank.title = "  ";
  AutotrackingPendingMapping outside;
  outside.title = "Writing";
  outside.startNudge = -10h;
  struct Case {
    std::string id;
    std::optional<AutotrackingPendingMapping> pending;
    std::vector<std::string> absorbed;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"no-such-suggestion", std::nullopt, {}, "Pending suggestion not found."},
      {b, std::nullopt, {}, "Dismissed suggestions must be restored first."},
      {a, blank, {}, "An accepted suggestion requires a title."},
      {a, outside, {}, "Adjusted suggestion must remain in the selected day."},
      {a, std::nullopt, {b}, "Every subsumed suggestion must still be pending."},
      {a, std::nullopt, {"no-such-suggestion"}, "Every subsumed suggestion must still be pending."},
  };
  reviewWrites_ = 0;
  for (const Case& c : cases) EXPECT_EQ(acceptError(c.id, c.absorbed, c.pending), c.error) << c.id;
  EXPECT_EQ(reviewWrites_, 0);
  EXPECT_EQ(liveEpochs(), 0);
  EXPECT_EQ(service_->lastOperationTiming()->operation, "accept") << "a refusal is timed too";

  source_->interpretation = "another interpretation";
  EXPECT_EQ(acceptError(a), "The suggestion is stale. Refresh and try again.");
}

TEST_F(ReviewAcceptanceTest, OneMicrosecondOverOtherEpochTimeIsRefusedAndTouchingIsAccepted) {
  add(test::correctionEpoch("later", dayAt(10), dayAt(10, 30)));
  source_->drafts = {piece("draft-a", "s1", dayAt(9), dayAt(10), "ev-a")};
  open();
  load();
  const std::string a = shownAt(dayAt(9));
  AutotrackingPendingMapping over;
  over.title = "Writing";
  over.endNudge = 1us;
  EXPECT_EQ(acceptError(a, {}, over), "This source time is already accepted. Refresh and try again.");
  EXPECT_FALSE(record(a).has_value() && record(a)->epochId().has_value()) << "nothing was prepared";
  EXPECT_EQ(accept(a).outcome.suggestionId, a);
  EXPECT_EQ(liveEpochs(), 2);
}

class ReviewAcceptanceAbsorbOrder : public ReviewAcceptanceTest,
                                    public ::testing::WithParamInterface<std::vector<int>> {};

TEST_P(ReviewAcceptanceAbsorbOrder, AbsorbedIdsInAnyOrderOrRepeatedGiveOneProvenanceOrder) {
  open();
  load();
  const std::vector<std::string> shown = {shownAt(dayAt(9)), shownAt(dayAt(10)), shownAt(dayAt(11))};
  std::vector<std::string> absorbed;
  for (int index : GetParam()) absorbed.push_back(shown[index]);
  AutotrackingPendingMapping whole;
  whole.title = "Writing";
  whole.endNudge = 2h;
  const Accepted accepted = accept(shown[0], absorbed, whole);

  const AutotrackingStoredSuggestion decision = *record(shown[0]);
  std::vector<std::string> order;
  for (const auto& entry : decision.absorbedProvenance()) order.push_back(entry.suggestionId);
  EXPECT_EQ(order, (std::vector<std::string>{shown[1], shown[2]}));
  EXPECT_TRUE(record(shown[1])->dismissed());
  EXPECT_TRUE(record(shown[2])->dismissed());
  EXPECT_EQ(reviewStore_->readRelationships({shown[0]}).size(), 2u);
  EXPECT_TRUE(service_->state().value().suggestions.empty());
  EXPECT_EQ(raw(accepted.outcome.epochId)->end, dayAt(12).seconds());
}

INSTANTIATE_TEST_SUITE_P(Orders, ReviewAcceptanceAbsorbOrder,
                         ::testing::Values(std::vector<int>{1, 2}, std::vector<int>{2, 1}, std::vector<int>{2, 1, 2, 1}));

TEST_F(ReviewAcceptanceTest, NestedAbsorptionIsFlattenedIntoTheAcceptedProvenance) {
  open();
  load();
  const std::string a = shownAt(dayAt(9));
  const std::string b = shownAt(dayAt(10));
  const std::string c = shownAt(dayAt(11));
  // b already carries c's portion, as an earlier subsumption leaves it.
  AutotrackingAbsorbedSuggestionProvenance cPortion{
      .sourceCoverage = {review_test::captured("ev-c", dayAt(11), dayAt(12))},
      .suggestionId = c,
      .sourceSessionId = "s3",
      .sourceStartAt = dayAt(11),
      .sourceEndAt = dayAt(12),
      .localProvenance = review_test::provenanceOf("Writing"),
      .coveredStartAt = dayAt(11),
      .coveredEndAt = dayAt(12)};
  reviewStore_->putDecision(
      b, review_test::suggestion("s2", dayAt(10), dayAt(11), review_test::provenanceOf("Writing"))
             .copyWith({.absorbedProvenance = std::vector{cPortion},
                        .sourceCoverage = CapturedCoverage{review_test::captured("ev-b", dayAt(10), dayAt(11))}}));
  AutotrackingPendingMapping through;
  through.title = "Writing";
  through.endNudge = 1h;
  accept(a, {b}, through);
  const AutotrackingStoredSuggestion accepted = *record(a);
  std::vector<std::string> order;
  for (const auto& entry : accepted.absorbedProvenance()) order.push_back(entry.suggestionId);
  EXPECT_EQ(order, (std::vector<std::string>{b, c}));
  EXPECT_EQ(accepted.absorbedProvenance().at(1).coveredEndAt, dayAt(12));
}

// --- A prepared acceptance: interrupted after its first step.

struct PreparedCase {
  bool epochWritten;
};

class ReviewAcceptancePrepared : public ReviewAcceptanceTest, public ::testing::WithParamInterface<PreparedCase> {
 protected:
  // Prepares the acceptance of the suggestion shown at hour:00 (one of the
  // drafts) as the first step does, after the day loaded.
  std::string prepare(const std::string& id, int hour, const char* session, const char* event) {
    const std::string epochId = autotrackingAcceptedEpochId(review_test::kProfile, id);
    const AutotrackingStoredSuggestion pending =
        review_test::suggestion(session, dayAt(hour), dayAt(hour + 1), review_test::provenanceOf("Writing"))
            .copyWith({.acceptanceUndo = Json{{"decisions", Json::object()}, {"relationships", Json::array()}},
                       .sourceCoverage = CapturedCoverage{review_test::captured(event, dayAt(hour), dayAt(hour + 1))}});
    reviewStore_->writeTransaction([&](AutotrackingReviewWriteTransaction& tx) {
      tx.prepareAcceptance({id, epochId, pending, {}, {}});
    });
    if (GetParam().epochWritten) {
      AutotrackingEpochDraft draft = autotrackingEpochDraft(epochId, pending);
      runTask(gateway_->createEpoch(draft, [] { return true; }));
    }
    return epochId;
  }
};

TEST_P(ReviewAcceptancePrepared, AnotherTitleIsRefusedAndNoMappingCompletesWithTheStoredUndoRecord) {
  open();
  load();
  const std::string a = shownAt(dayAt(9));
  const std::string b = shownAt(dayAt(10));
  const std::string epochId = prepare(a, 9, "s1", "ev-a");
  prepare(b, 10, "s2", "ev-b");
  AutotrackingPendingMapping retitled;
  retitled.title = "Reading";
  EXPECT_EQ(acceptError(a, {}, retitled), "Acceptance was already prepared. Refresh and try again.");
  EXPECT_EQ(record(a)->state(), AutotrackingReviewDecisionState::prepared);

  const Accepted accepted = accept(a);
  EXPECT_EQ(accepted.outcome.epochId, epochId);
  EXPECT_EQ(record(a)->state(), AutotrackingReviewDecisionState::accepted);
  EXPECT_EQ(record(b)->state(), AutotrackingReviewDecisionState::prepared) << "only this suggestion is resumed";
  EXPECT_EQ(epochRows(), GetParam().epochWritten ? 2 : 1);
  EXPECT_EQ(record(a)->acceptanceUndo(), (Json{{"decisions", Json::object()}, {"relationships", Json::array()}}))
      << "the stored undo record is reused";
  ASSERT_EQ(accepted.receipts.size(), 1u);
  EXPECT_TRUE(accepted.receipts.front().recordsBefore().empty());
  std::vector<std::string> phases;
  for (const auto& [name, duration] : service_->lastOperationTiming()->phases) phases.push_back(name);
  EXPECT_NE(std::find(phases.begin(), phases.end(), "recover_prepared_acceptance"), phases.end());
}

INSTANTIATE_TEST_SUITE_P(Steps, ReviewAcceptancePrepared,
                         ::testing::Values(PreparedCase{false}, PreparedCase{true}),
                         [](const ::testing::TestParamInfo<PreparedCase>& info) {
                           return info.param.epochWritten ? "EpochWritten" : "OnlyPrepared";
                         });

// --- A child killed in the middle of an acceptance.

constexpr char kEntriesVariable[] = "QV_ACCEPT_CRASH_ENTRIES";
constexpr char kProfileVariable[] = "QV_ACCEPT_CRASH_PROFILE";
constexpr char kCrashAtVariable[] = "QV_ACCEPT_CRASH_AT";
constexpr char kAfterPrepare[] = "after-prepare";
constexpr char kAfterEpochWrite[] = "after-epoch-write";

std::vector<AutotrackingSanitizedSuggestion> crashDrafts() {
  return {piece("draft-a", "s1", dayAt(9), dayAt(10), "ev-a")};
}

// Accepts the one suggestion and is killed when the Epoch store is first
// asked to write (the preparation committed) or when the review store
// begins the finalization (the Epoch committed).
TEST(ReviewAcceptanceChild, AcceptsUntilKilled) {
  const char* entries = std::getenv(kEntriesVariable);
  const char* profile = std::getenv(kProfileVariable);
  const char* crashAt = std::getenv(kCrashAtVariable);
  if (!entries || !profile || !crashAt) GTEST_SKIP() << "only as the child of the acceptance crash cases";
  const std::string step = crashAt;
  bool armed = false;
  review_test::CrashChildEpochStore store = review_test::openCrashChildEpochStore(entries, [&armed, step]() -> Task<void> {
    if (armed && step == kAfterPrepare) ::kill(::getpid(), SIGKILL);
    co_return;
  });
  std::shared_ptr<EpochsBloc> epochs = store.epochs;
  auto gateway = std::make_shared<EpochsBlocAutotrackingEpochGateway>(epochs);
  int begins = 0;
  auto review = std::make_shared<SqliteAutotrackingReviewStore>(
      SqliteAutotrackingReviewStore::databasePathFor(profile), [&](std::string_view sql) {
        if (!armed || !sql.starts_with("BEGIN")) return;
        // The second write of the acceptance is its finalization.
        if (++begins == 2 && step == kAfterEpochWrite) ::kill(::getpid(), SIGKILL);
      });
  auto source = std::make_shared<review_test::FixedDraftsSource>();
  source->drafts = crashDrafts();
  ValueNotifier<std::shared_ptr<const AutotrackingPrivacyPolicy>> policy{
      std::make_shared<const AutotrackingPrivacyPolicy>()};
  auto service = AutotrackingReviewService::create(policy, gateway, review_test::kProfile, source, review);
  const AutotrackingReviewState state = runTask(service->loadDay(dayAt(13), review_test::acceptanceDay()));
  armed = true;
  runTask(service->acceptSuggestion(state.suggestions.at(0).id));
  std::_Exit(3);
}

class ReviewAcceptanceCrash : public review_test::ReviewServiceWorld,
                              public ::testing::WithParamInterface<const char*> {};

TEST_P(ReviewAcceptanceCrash, TheNextLoadLeavesOneFinalizedEpochWithTheStoredUndoRecord) {
  { SqliteAutotrackingReviewStore seed(SqliteAutotrackingReviewStore::databasePathFor(dir_.path())); }
  const pid_t child = test::spawnSelfCase("ReviewAcceptanceChild.AcceptsUntilKilled",
                                          {std::string(kEntriesVariable) + "=" + file_,
                                           std::string(kProfileVariable) + "=" + dir_.path().string(),
                                           std::string(kCrashAtVariable) + "=" + GetParam()});
  ASSERT_GT(child, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << GetParam() << ": the child ended otherwise";

  source_->drafts = crashDrafts();
  open();
  const std::vector<AutotrackingPreparedAcceptance> left = reviewStore_->readPreparedAcceptances();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(raw(left[0].epochId).has_value(), std::string(GetParam()) == kAfterEpochWrite);
  const std::optional<Json> undo = left[0].decision.acceptanceUndo();
  ASSERT_TRUE(undo.has_value());

  const AutotrackingReviewState state = load();
  EXPECT_TRUE(state.suggestions.empty());
  EXPECT_EQ(left[0].epochId, autotrackingAcceptedEpochId(review_test::kProfile, left[0].suggestionId));
  EXPECT_EQ(liveEpochs(), 1);
  EXPECT_EQ(epochRows(), 1);
  EXPECT_TRUE(raw(left[0].epochId).has_value());
  const AutotrackingStoredSuggestion after = *record(left[0].suggestionId);
  EXPECT_EQ(after.state(), AutotrackingReviewDecisionState::accepted);
  EXPECT_EQ(after.acceptanceUndo(), undo);
  EXPECT_TRUE(reviewStore_->readPreparedAcceptances().empty());
}

INSTANTIATE_TEST_SUITE_P(Steps, ReviewAcceptanceCrash, ::testing::Values(kAfterPrepare, kAfterEpochWrite),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                           std::string name = info.param;
                           std::replace(name.begin(), name.end(), '-', '_');
                           return name;
                         });

}  // namespace
}  // namespace qv::autotracking
