// The review service's chain, guard, revision and disposal over a real
// review store file.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <optional>
#include <memory>
#include <string>
#include <vector>

#include "base/async/completer.h"
#include "base/async/detach.h"
#include "base/async/run.h"
#include "quillvane/services/autotracking/review/review_source_test_support.h"
#include "quillvane/services/autotracking/review/review_service.h"
#include "quillvane/services/autotracking/review/review_windows.h"
#include "testing/fakes/temp_dir.h"
#include "tracking_contracts/errors.h"

namespace qv::autotracking {
namespace {

using namespace std::chrono_literals;

AutotrackingReviewState loadingState() {
  AutotrackingReviewState state;
  state.status = AutotrackingReviewLoadStatus::loading;
  const Instant at = Instant::fromSeconds(1741046400);
  state.freshness = AutotrackingProjectionFreshness{at + 1h, at};
  state.confirmedIdle = {{at, at + 10min}};
  state.unresolvedHiddenActivityCount = 2;
  return state;
}

// A partner without a database: it runs the action and the persist step and
// keeps witnesses in memory.
class MemoryPartner final : public AutotrackingEpochOperationCoordinator {
 public:
  Task<std::optional<std::string>> readOperationWitness(std::string token) override {
    const auto found = witnesses.find(token);
    co_return found == witnesses.end() ? std::nullopt : std::optional<std::string>(found->second);
  }
  Task<void> runNativeOperation(std::function<Task<void>()> action, std::function<Task<void>()> persist,
                                std::function<bool()>) override {
    co_await action();
    co_await persist();
  }
  Task<void> writeOperationWitness(std::string token, std::string digest) override {
    witnesses[token] = digest;
    co_return;
  }
  Task<void> clearOperationWitness(std::string token) override {
    witnesses.erase(token);
    co_return;
  }
  Task<void> completeOperationPublication(std::function<bool()>) override { co_return; }
  void discardOperationPublication() override {}

  std::map<std::string, std::string> witnesses;
};

// No structure edits reach the engine in these tests.
class PresetSource final : public review_test::AutotrackingReviewSourceWithoutEdits {
 public:
  std::string reviewInterpretation() const override { return interpretation; }
  Task<std::shared_ptr<AutotrackingEpochOperationCoordinator>> correctionOperationCoordinator() override {
    co_return partner;
  }
  std::optional<Instant> automatedControlSince() const override { return std::nullopt; }
  Task<AutotrackingSanitizedReviewSnapshot> materialize(Instant, std::vector<AutotrackingCommittedSpan>,
                                                        AutotrackingDayWindow, std::set<std::string>) override {
    co_return AutotrackingSanitizedReviewSnapshot{};
  }
  Task<AutotrackingSummarySnapshot> summarize(Instant, std::vector<AutotrackingCommittedSpan>,
                                              AutotrackingSummaryWindow) override {
    co_return AutotrackingSummarySnapshot{};
  }
  const std::optional<AutotrackingReviewSourceMaterializationDiagnostics>& lastMaterializationDiagnostics()
      const override {
    return diagnostics;
  }
  std::optional<AutotrackingReviewSourceMaterializationDiagnostics> diagnostics;
  std::shared_ptr<MemoryPartner> partner = std::make_shared<MemoryPartner>();
  std::string interpretation = R"({"version":1,"configuration":{"reviewPresetId":"balanced"}})";
};

// What one started operation came to.
struct Outcome {
  Completer<void> finished;
  std::optional<int> value;
  std::string error;
  bool stale = false;
};

class ReviewServiceTest : public ::testing::Test {
 protected:
  ReviewServiceTest()
      : store_(std::make_shared<SqliteAutotrackingReviewStore>(
            SqliteAutotrackingReviewStore::databasePathFor(dir_.path()))),
        service_(AutotrackingReviewService::create(privacy_, nullptr, "profile-1", source_, store_)) {}
  ~ReviewServiceTest() override { service_->dispose(); }

  std::shared_ptr<Outcome> start(std::function<Task<int>()> operation, AutotrackingSerialOptions options = {}) {
    auto outcome = std::make_shared<Outcome>();
    Task<int> queued = service_->serial(std::move(operation), options);
    detach([](Task<int> queued, std::shared_ptr<Outcome> outcome) -> Task<void> {
      try {
        outcome->value = co_await std::move(queued);
      } catch (const EpochStaleWriteException&) {
        outcome->stale = true;
      } catch (const std::exception& error) {
        outcome->error = error.what();
      }
      outcome->finished.complete();
    }(std::move(queued), outcome));
    return outcome;
  }
  void await(const std::shared_ptr<Outcome>& outcome) { runTask(outcome->finished.future()); }
  std::int64_t revision() { return service_->acceptedEvidenceRevision().value(); }

  qv::test::TempDir dir_;
  ChangeNotifier privacy_;
  std::shared_ptr<PresetSource> source_ = std::make_shared<PresetSource>();
  std::shared_ptr<SqliteAutotrackingReviewStore> store_;
  std::shared_ptr<AutotrackingReviewService> service_;
};

TEST_F(ReviewServiceTest, OperationsRunInTurnAndAFailureReachesOnlyItsCaller) {
  std::vector<std::string> steps;
  Completer<void> release;
  auto first = start([&]() -> Task<int> {
    steps.push_back("first starts");
    co_await release.future();
    steps.push_back("first fails");
    throw tracking::StateError("The suggestion is stale. Refresh and try again.");
  });
  auto second = start([&]() -> Task<int> {
    steps.push_back("second starts");
    co_return 2;
  });
  EXPECT_EQ(steps, std::vector<std::string>{"first starts"});
  release.complete();
  await(first);
  await(second);
  EXPECT_EQ(steps, (std::vector<std::string>{"first starts", "first fails", "second starts"}));
  EXPECT_EQ(first->error, "The suggestion is stale. Refresh and try again.");
  EXPECT_EQ(second->value, 2);
  EXPECT_EQ(second->error, "");
}

TEST_F(ReviewServiceTest, APresetChangeWhileQueuedRefusesTheOperationBeforeItTouchesAnything) {
  Completer<void> release;
  auto blocker = start([&]() -> Task<int> {
    co_await release.future();
    co_return 0;
  }, {.invalidatesEvidence = false});
  bool ran = false;
  auto queued = start([&]() -> Task<int> {
    ran = true;
    store_->writeSchemaMetadata("touched", "yes");
    co_return 1;
  });
  source_->interpretation = R"({"version":1,"configuration":{"reviewPresetId":"flow"}})";
  release.complete();
  await(blocker);
  await(queued);
  EXPECT_TRUE(queued->stale);
  EXPECT_FALSE(ran);
  EXPECT_EQ(revision(), 0) << "refused at the first check, before any raise";
  EXPECT_EQ(store_->readSchemaMetadata("touched"), std::nullopt);

  auto again = start([&]() -> Task<int> {
    ran = true;
    co_return 1;
  });
  await(again);
  EXPECT_EQ(again->value, 1);
}

TEST_F(ReviewServiceTest, TheRevisionRisesBeforeAndAfterAnInvalidatingOperationAlsoWhenItFails) {
  struct Case {
    const char* name;
    bool invalidates;
    bool fails;
    std::int64_t raised;
  };
  const Case cases[] = {{"invalidating success", true, false, 2},
                        {"invalidating failure", true, true, 2},
                        {"read", false, false, 0},
                        {"failing read", false, true, 0}};
  for (const Case& c : cases) {
    const std::int64_t before = revision();
    std::int64_t seenInside = -1;
    auto outcome = start([&]() -> Task<int> {
      seenInside = revision() - before;
      if (c.fails) throw tracking::StateError("refused");
      co_return 0;
    }, {.invalidatesEvidence = c.invalidates});
    await(outcome);
    EXPECT_EQ(revision() - before, c.raised) << c.name;
    EXPECT_EQ(seenInside, c.raised / 2) << c.name;
  }
}

TEST_F(ReviewServiceTest, NestedGuardsSeeTheirEnclosingGuard) {
  bool outer = true;
  std::vector<bool> answers;
  std::function<Task<int>()> inner = [&]() -> Task<int> {
    std::function<bool()> guard = service_->guardContext();
    answers.push_back(guard());
    outer = false;
    answers.push_back(guard());
    EXPECT_THROW(service_->checkActive(), EpochStaleWriteException);
    co_return 0;
  };
  std::function<Task<int>()> body = [&]() -> Task<int> {
    co_return co_await service_->runGuardedOperation(inner, [] { return true; });
  };
  runTask(service_->runGuardedOperation(body, [&] { return outer; }));
  EXPECT_EQ(answers, (std::vector<bool>{true, false}));
  EXPECT_NO_THROW(service_->checkActive()) << "outside every guard";
}

TEST_F(ReviewServiceTest, DisposeDoesNotWaitAndFailsWhatIsInFlightOrQueued) {
  int told = 0;
  Subscription listening = service_->state().addListener([&] { ++told; });
  Completer<void> release;
  std::function<bool()> handedOut;
  auto inFlight = start([&]() -> Task<int> {
    handedOut = service_->guardContext();
    co_await release.future();
    co_return 1;
  }, {.invalidatesEvidence = false});
  auto queued = start([]() -> Task<int> { co_return 2; }, {.invalidatesEvidence = false});
  std::weak_ptr<SqliteAutotrackingReviewStore> store = store_;
  store_.reset();

  service_->dispose();
  service_->dispose();
  EXPECT_EQ(revision(), 1) << "the last raise, once";
  EXPECT_FALSE(handedOut());
  service_->notifyAcceptedEpochSourceChanged();
  privacy_.notifyListeners();
  EXPECT_EQ(revision(), 1);
  service_->state().setValue(loadingState());
  EXPECT_EQ(told, 0);

  std::weak_ptr<AutotrackingReviewService> service = service_;
  service_.reset();
  EXPECT_FALSE(service.expired()) << "the operation in flight keeps it";
  EXPECT_FALSE(store.expired());
  release.complete();
  await(inFlight);
  await(queued);
  EXPECT_EQ(inFlight->error, "Autotracking review profile is detached.");
  EXPECT_EQ(queued->error, "Autotracking review profile is detached.");
  EXPECT_TRUE(service.expired());
  EXPECT_TRUE(store.expired()) << "closed with its last owner";
  service_ = AutotrackingReviewService::create(privacy_, nullptr, "profile-1", source_, nullptr);
}

TEST_F(ReviewServiceTest, EveryPrivacyPolicyChangeRaisesTheRevision) {
  privacy_.notifyListeners();
  privacy_.notifyListeners();
  EXPECT_EQ(revision(), 2);
}

TEST_F(ReviewServiceTest, RecoveryWithNothingPendingLeavesTheRevision) {
  runTask(service_->recoverPendingOperations());
  EXPECT_EQ(revision(), 0);
}

TEST_F(ReviewServiceTest, AFailedCoherentOperationPutsBackThePublishedStateAndTellsOnce) {
  const AutotrackingReviewState& initial = service_->state().value();
  EXPECT_EQ(initial.status, AutotrackingReviewLoadStatus::idle);
  EXPECT_FALSE(initial.window.has_value() || initial.asOf.has_value() || initial.freshness.has_value() ||
               initial.message.has_value());
  EXPECT_TRUE(initial.confirmedIdle.empty());
  EXPECT_EQ(initial.unresolvedHiddenActivityCount, 0);
  int told = 0;
  Subscription listening = service_->state().addListener([&] { ++told; });
  auto outcome = start([&]() -> Task<int> {
    service_->state().setValue(loadingState());
    store_->writeSchemaMetadata("state", "inside");
    throw tracking::StateError("An Epoch changed before this correction. Refresh and try again.");
    co_return 0;
  }, {.coherentSource = true});
  await(outcome);
  EXPECT_EQ(outcome->error, "An Epoch changed before this correction. Refresh and try again.");
  EXPECT_EQ(told, 1);
  EXPECT_EQ(store_->readSchemaMetadata("state"), std::nullopt);
  EXPECT_TRUE(source_->partner->witnesses.empty());
  EXPECT_EQ(service_->state().value().status, AutotrackingReviewLoadStatus::idle);
  EXPECT_EQ(service_->state().value().freshness, std::nullopt);
  EXPECT_TRUE(service_->state().value().confirmedIdle.empty());
  EXPECT_EQ(service_->state().value().unresolvedHiddenActivityCount, 0);
}

// Whether the window constructs; a refusal must carry the message.
template <class Window>
bool constructs(Instant start, Instant end, const char* message) {
  try {
    Window window(start, end);
    return true;
  } catch (const tracking::ArgumentError& error) {
    EXPECT_STREQ(error.what(), message);
    return false;
  }
}

TEST(ReviewWindowsTest, DaysAndSummaryPeriodsAreBounded) {
  const Instant start = Instant::fromSeconds(1741046400);
  struct Case {
    Duration length;
    bool day;
    bool summary;
  };
  const Case cases[] = {{26h, true, true},
                        {26h + 1us, false, true},
                        {0us, false, false},
                        {-1h, false, false},
                        {std::chrono::hours(24 * 43), false, true},
                        {std::chrono::hours(24 * 43) + 1us, false, false}};
  for (const Case& c : cases) {
    const bool day =
        constructs<AutotrackingDayWindow>(start, start + c.length, "A review window must be one bounded day.");
    const bool summary =
        constructs<AutotrackingSummaryWindow>(start, start + c.length, "A summary window must be a bounded period.");
    EXPECT_EQ(day, c.day) << c.length.count();
    EXPECT_EQ(summary, c.summary) << c.length.count();
  }
}

}  // namespace
}  // namespace qv::autotracking
