// The Epoch store over a real entry database file and the session's real
// keyring: what it publishes, when the coherent presentation gate holds it
// back, and how it goes quiet at disposal.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "base/async/completer.h"
#include "base/async/detach.h"
#include "base/async/run.h"
#include "base/async/sleep.h"
#include "base/ids/uuid.h"
#include "base/time/iso8601.h"
#include "plugins/window_manager/testing/plugin_harness.h"
#include "quillvane/bloc/epochs_bloc.h"
#include "quillvane/bloc/testing/epoch_store_world.h"
#include "quillvane/bloc/workspace_filter_bloc.h"
#include "quillvane/services/autotracking/review/native_publication_gate.h"
#include "quillvane/services/epochs/epoch_entity_rules.h"
#include "quillvane/services/keys/epoch_key_manager.h"
#include "quillvane/services/keys/testing/key_manager_world.h"
#include "quillvane/services/profile/plugin_secure_storage.h"
#include "quillvane/services/profile/profile_scoped_secure_storage.h"
#include "quillvane/services/profile/testing/secure_storage_plugin_loader.h"
#include "quillvane/utils/testing/local_zone_scope.h"
#include "quillvane_crypto/crypto_test_support.h"
#include "quillvane_schema/dao/epochs_dao.h"
#include "quillvane_schema/database/autotracking_native_config.h"
#include "testing/fakes/temp_dir.h"

namespace qv {
namespace {

using namespace std::chrono_literals;
using crypto::testing::filledKey;
using epochs::DecryptOutcomeState;
using plugins::testing::PluginHarness;

const Instant kEpochsBlocBase = parseIso8601("2026-03-10T08:00:00.000Z");

EpochEntity plainEpoch(const std::string& id, Instant start, std::optional<Instant> end) {
  EpochEntity epoch;
  epoch.id = id;
  epoch.start = start;
  epoch.end = end;
  epoch.title = "Task " + id;
  epoch.userId = "u1";
  return epoch;
}

class EpochsBlocTest : public test::EpochStoreWorld {
 protected:
  std::shared_ptr<EpochsBloc> makeStore() {
    EpochsBlocCollaborators collaborators;
    collaborators.database = database_;
    collaborators.workspaceFilterBloc = filter_;
    collaborators.keyManager = keyManager_;
    collaborators.privacyService = privacy_;
    collaborators.log = logger_;
    collaborators.decoratePresentationResolverForTesting = [this](epochs::PresentationDekResolver real) {
      return [this, real](EpochEntity epoch) -> Task<crypto::DekResolutionResult> {
        ++resolutions_;
        co_return co_await real(std::move(epoch));
      };
    };
    auto store = EpochsBloc::create(std::move(collaborators));
    published_ = store->epochs().listen([this](const std::vector<EpochEntity>&) { ++publications_; });
    return store;
  }

  void spinFor(std::chrono::milliseconds period) {
    const auto until = std::chrono::steady_clock::now() + period;
    while (std::chrono::steady_clock::now() < until) runTask(sleepFor(1ms));
  }
  void waitForPublications(int count) {
    spinUntil([&] { return publications_ >= count; });
  }

  // A store that showed "e1" and then began an autotracking operation.
  std::shared_ptr<EpochAutotrackingOperation> storeAwaitingAnOperation() {
    add(plainEpoch("e1", kEpochsBlocBase, kEpochsBlocBase + 5min));
    store_ = makeStore();
    waitForPublications(1);
    auto operation = std::make_shared<EpochAutotrackingOperation>();
    operation->store = store_.get();
    store_->beginAutotrackingPublication(operation);
    return operation;
  }

  int decryptLines() const {
    int lines = 0;
    for (const std::string& line : sink_->lines) lines += line.starts_with("[EPOCH_BLOC][DECRYPT]") ? 1 : 0;
    return lines;
  }

  Subscription published_;
  int publications_ = 0;
  int resolutions_ = 0;
  crypto::SecretKey key_ = filledKey(0x42);
};

TEST_F(EpochsBlocTest, PublishesTheNewestSixtyDecryptedOnceTheFirstCoherentReadSucceeds) {
  keyManager_->addPersonalDek("d1", key_);
  for (int i = 0; i < 100; ++i) {
    char id[16];
    std::snprintf(id, sizeof id, "e%03d", i);
    add(seal(plainEpoch(id, kEpochsBlocBase + i * 10min, kEpochsBlocBase + i * 10min + 5min), "d1", key_));
  }
  add(seal(plainEpoch("lost", kEpochsBlocBase + 100 * 10min, kEpochsBlocBase + 100 * 10min + 5min), "d-lost", filledKey(0x07)));

  store_ = makeStore();
  waitForPublications(1);
  const std::vector<EpochEntity>& shown = store_->epochs().value();
  ASSERT_EQ(shown.size(), 60u);
  EXPECT_EQ(shown[0].title, "Protected entry");
  EXPECT_TRUE(shown[0].isEncrypted);
  EXPECT_EQ(shown[1].title, "Task e099");
  EXPECT_EQ(shown[59].title, "Task e041");
  EXPECT_EQ(resolutions_, 2) << "one resolution per data key of the batch";
  EXPECT_TRUE(sink_->contains(
      "[EPOCH_BLOC][DECRYPT] outcome=DECRYPT_OK_BINDING_OK dek_id=d1 visibility=private count=59 first_id=e099 "
      "last_id=e041"));
  EXPECT_TRUE(sink_->contains("[EPOCH_BLOC][DECRYPT] outcome=DECRYPT_SKIPPED_OFFLINE_PREAUTH dek_id=d-lost "
                              "visibility=private count=1 first_id=lost last_id=lost"));
  EXPECT_EQ(store_->displayDecryption().decryptOutcomes().at("lost"), DecryptOutcomeState::decryptSkippedOfflinePreauth);
  EXPECT_TRUE(epochs::isEmpty(store_->currentlyTracked().value()));

  const int lines = decryptLines();
  store_->update();
  waitForPublications(2);
  EXPECT_EQ(resolutions_, 3) << "unchanged ciphertext is served from the cache; only the locked row asks again";
  EXPECT_EQ(decryptLines(), lines) << "no outcome changed";
  EXPECT_EQ(store_->epochs().value().size(), 60u);
}

TEST_F(EpochsBlocTest, TheWindowFollowsItsLimitAndTheFilter) {
  add(plainEpoch("a", kEpochsBlocBase, kEpochsBlocBase + 5min));
  EpochEntity team = plainEpoch("b", kEpochsBlocBase + 10min, kEpochsBlocBase + 15min);
  team.visibility = "team";
  team.workspaceId = "w1";
  add(team);
  EpochEntity running = plainEpoch("c", kEpochsBlocBase + 20min, std::nullopt);
  add(running);
  EpochEntity alsoRunning = plainEpoch("d", kEpochsBlocBase + 30min, std::nullopt);
  add(alsoRunning);

  store_ = makeStore();
  waitForPublications(1);
  EXPECT_EQ(store_->epochs().value().size(), 4u);
  EXPECT_EQ(store_->currentlyTracked().value().id, "d");
  EXPECT_TRUE(sink_->contains("[EPOCH_BLOC] Warning: 2 active epochs found, showing most recent"));

  store_->setEpochWindowLimit(0);
  waitForPublications(2);
  EXPECT_EQ(store_->epochs().value().size(), 1u);

  store_->setEpochWindowLimit(60);
  waitForPublications(3);
  filter_->selectFilter(WorkspaceIdFilter{"w1"});
  waitForPublications(4);
  ASSERT_EQ(store_->epochs().value().size(), 1u);
  EXPECT_EQ(store_->epochs().value()[0].id, "b");
  filter_->selectFilter(WorkspaceIdFilter{"w1"});
  waitForPublications(5);
  filter_->selectFilter(PrivateFilter{});
  waitForPublications(6);
  EXPECT_EQ(store_->epochs().value().size(), 3u);
  EXPECT_EQ(store_->currentlyTracked().value().id, "d");
}

TEST_F(EpochsBlocTest, DayGroupsFollowLocalMidnightInEachZone) {
  const struct {
    const char* zone;
    const char* lateEvening;
    const char* afterMidnight;
  } cases[] = {
      // The night before the clocks go forward.
      {"America/New_York", "2026-03-08T04:30:00.000Z", "2026-03-08T05:30:00.000Z"},
      {"Asia/Kolkata", "2026-03-10T18:00:00.000Z", "2026-03-10T19:00:00.000Z"},
  };
  int round = 0;
  for (const auto& c : cases) {
    testing::LocalZoneScope zone(c.zone);
    const std::string prefix = std::to_string(round++);
    add(plainEpoch(prefix + "late", parseIso8601(c.lateEvening), parseIso8601(c.lateEvening) + 20min));
    add(plainEpoch(prefix + "early", parseIso8601(c.afterMidnight), parseIso8601(c.afterMidnight) + 20min));
    auto store = makeStore();
    int dayPublications = 0;
    Subscription days = store->epochsByDaySingleValue().listen(
        [&](const std::vector<std::vector<EpochEntity>>&) { ++dayPublications; });
    spinUntil([&] { return dayPublications > 0; });
    const auto& groups = store->epochsByDaySingleValue().value();
    ASSERT_EQ(groups.size(), 2u) << c.zone;
    EXPECT_EQ(groups[0].front().id, prefix + "early") << c.zone;
    EXPECT_EQ(groups[1].front().id, prefix + "late") << c.zone;
    runTask(store->dispose());
    runTask(database_->connection().remove("DELETE FROM epochs"));
  }
}

TEST_F(EpochsBlocTest, AWitnessRowHoldsPresentationBackUntilItIsResolved) {
  add(plainEpoch("e1", kEpochsBlocBase, std::nullopt));
  store_ = makeStore();
  waitForPublications(1);
  const std::vector<EpochEntity> before = store_->epochs().value();

  runTask(autotracking::writeAutotrackingNativeWitness(*database_, "t1", "digest", {"e1"}));
  try {
    runTask(store_->epochById("e1"));
    FAIL() << "a by-id read went through";
  } catch (const EpochPresentationPending& pending) {
    EXPECT_STREQ(pending.what(), "Epoch presentation is awaiting local recovery.");
  }
  EXPECT_THROW(runTask(store_->epochByIdIncludingDeleted("e1")), EpochPresentationPending);
  runTask(store_->publishCoherentTimerEvent(TimerEvents{TimerEventsEnum::stop, before[0]}));
  store_->update();
  spinFor(100ms);
  EXPECT_FALSE(store_->presentationReady());
  store_->triggerTimer();
  EXPECT_FALSE(store_->timerPipe().hasValue());
  EXPECT_EQ(store_->epochs().value(), before);
  EXPECT_EQ(store_->pendingReads(), 0);

  runTask(database_->connection().remove("DELETE FROM autotracking_operation_witness"));
  store_->update();
  spinUntil([&] { return store_->presentationReady(); });
  store_->triggerTimer();
  ASSERT_TRUE(store_->timerPipe().hasValue());
  EXPECT_EQ(store_->timerPipe().value().kind, TimerEventsEnum::impulse);
  EXPECT_EQ(store_->timerPipe().value().epoch->id, "e1");
  EXPECT_EQ(runTask(store_->epochById("e1"))->title, "Task e1");
}

TEST_F(EpochsBlocTest, AnOperationReadsItsOwnUncommittedRowsWhileOthersWait) {
  std::shared_ptr<EpochAutotrackingOperation> operation = storeAwaitingAnOperation();
  std::optional<EpochEntity> seenInside;
  bool outsiderDone = false;
  bool outsiderPending = false;
  struct RolledBack {};
  std::function<Task<void>()> body = [&]() -> Task<void> {
    co_await database_->epochsDao().addEpoch(plainEpoch("new", kEpochsBlocBase + 1h, kEpochsBlocBase + 2h));
    operation->inTransaction = true;
    // Another flow asks meanwhile: it waits for the gate.
    {
      ContextScope outside{Context()};
      detach([](EpochsBloc& store, bool& done, bool& pending) -> Task<void> {
      try {
        co_await store.epochById("new");
      } catch (const EpochPresentationPending&) {
        pending = true;
      }
      done = true;
    }(*store_, outsiderDone, outsiderPending));
    }
    Task<std::optional<EpochEntity>> read = store_->epochById("new");
    seenInside = co_await withContext(kEpochAutotrackingOperation, operation, std::move(read));
    operation->inTransaction = false;
    throw RolledBack{};
  };
  std::function<Task<void>()> gated = [&]() -> Task<void> {
    try {
      co_await database_->connection().transaction(body);
    } catch (const RolledBack&) {
    }
  };
  runTask(autotracking::runAutotrackingNativePublicationGate(*database_, gated, true));
  ASSERT_TRUE(seenInside.has_value());
  EXPECT_EQ(seenInside->title, "Task new");
  spinUntil([&] { return outsiderDone; });
  EXPECT_TRUE(outsiderPending) << "the publication was still pending when the outsider's turn came";

  store_->discardAutotrackingPublication();
  EXPECT_EQ(runTask(store_->epochById("new")), std::nullopt);
  EXPECT_EQ(runTask(store_->epochById("e1"))->id, "e1");
}

TEST_F(EpochsBlocTest, ATimerEventInsideAnOperationWaitsForItsPublication) {
  std::shared_ptr<EpochAutotrackingOperation> operation = storeAwaitingAnOperation();
  const TimerEvents stop{TimerEventsEnum::stop, plainEpoch("e1", kEpochsBlocBase, kEpochsBlocBase + 5min)};
  Task<void> publishing = store_->publishCoherentTimerEvent(stop);
  runTask(withContext(kEpochAutotrackingOperation, operation, std::move(publishing)));
  EXPECT_FALSE(store_->timerPipe().hasValue());
  EXPECT_EQ(operation->deferredEffects.size(), 1u);

  const int before = publications_;
  runTask(store_->finishAutotrackingPublication());
  ASSERT_TRUE(store_->timerPipe().hasValue());
  EXPECT_EQ(store_->timerPipe().value(), stop);
  EXPECT_EQ(toString(store_->timerPipe().value().kind), "TimerEventsEnum.stop");
  waitForPublications(before + 1);
}

TEST_F(EpochsBlocTest, DisposeWaitsForReadsInFlightAndThenStaysSilent) {
  add(plainEpoch("e1", kEpochsBlocBase, std::nullopt));
  store_ = makeStore();
  waitForPublications(1);

  Completer<void> release;
  std::function<Task<void>()> hold = [&release]() { return release.future(); };
  detach(autotracking::runAutotrackingNativePublicationGate(*database_, hold));
  std::vector<std::string> finished;
  detach([](EpochsBloc& store, std::vector<std::string>& finished) -> Task<void> {
    try {
      co_await store.epochById("e1");
    } catch (...) {
    }
    finished.push_back("read");
  }(*store_, finished));
  detach([](EpochsBloc& store, std::vector<std::string>& finished) -> Task<void> {
    co_await store.dispose();
    finished.push_back("dispose");
  }(*store_, finished));
  spinFor(50ms);
  EXPECT_TRUE(finished.empty());
  EXPECT_EQ(store_->pendingReads(), 1);

  release.complete();
  spinUntil([&] { return finished.size() == 2; });
  EXPECT_EQ(finished, (std::vector<std::string>{"read", "dispose"}));

  const int publications = publications_;
  store_->update();
  store_->triggerTimer();
  add(plainEpoch("e2", kEpochsBlocBase + 1h, std::nullopt));
  spinFor(100ms);
  EXPECT_EQ(publications_, publications);
  EXPECT_FALSE(store_->timerPipe().hasValue());
  EXPECT_TRUE(store_->epochs().isClosed() && store_->timerPipe().isClosed() &&
              store_->currentlyTracked().isClosed() && store_->encryptedWriteBlocks().isClosed());
}

TEST_F(EpochsBlocTest, AFailedWarmUpStillClosesTheStreamsBeforeItIsRaised) {
  runTask(storage_->write("epoch_latest_kids_v1", "not a document"));
  add(plainEpoch("e1", kEpochsBlocBase, std::nullopt));
  store_ = makeStore();
  waitForPublications(1);
  EXPECT_ANY_THROW(runTask(store_->dispose()));
  EXPECT_TRUE(store_->isStopped());
  EXPECT_TRUE(store_->epochs().isClosed() && store_->epochsByDaySingleValue().isClosed() &&
              store_->timerPipe().isClosed() && store_->currentlyTracked().isClosed() &&
              store_->encryptedWriteBlocks().isClosed());
}

class DisplayDecryptionTest : public EpochsBlocTest {
 protected:
  epochs::EpochDisplayDecryption display_{keyManager_, privacy_, logger_};
};

TEST_F(DisplayDecryptionTest, APayloadCopiedFromAnotherRowIsRefusedForDisplayAndForResealing) {
  keyManager_->addPersonalDek("d1", key_);
  const EpochEntity first = seal(plainEpoch("e1", kEpochsBlocBase, kEpochsBlocBase + 5min), "d1", key_);
  EpochEntity copied = seal(plainEpoch("e2", kEpochsBlocBase + 1h, kEpochsBlocBase + 2h), "d1", key_);
  copied.encryptedPayload = first.encryptedPayload;
  copied.payloadHash = first.payloadHash;
  EpochEntity moved = first;
  moved.start = kEpochsBlocBase + 1min;

  const std::vector<EpochEntity> shown = runTask(display_.decryptEpochs({copied, moved}));
  EXPECT_EQ(shown[0].title, "Protected entry");
  EXPECT_EQ(shown[1].title, "Protected entry");
  EXPECT_EQ(display_.decryptOutcomes().at("e2"), DecryptOutcomeState::decryptOkBindingMismatch);
  EXPECT_EQ(display_.decryptOutcomes().at("e1"), DecryptOutcomeState::decryptOkBindingMismatch);
  EXPECT_EQ(runTask(display_.decryptEpochs({first}))[0].title, "Task e1");

  EXPECT_THROW(runTask(display_.decryptForReencrypt(copied)), schema::EpochPayloadBindingException);
  EXPECT_EQ(runTask(display_.decryptForReencrypt(moved)).title, "Task e1");
  EXPECT_TRUE(sink_->contains("[EPOCH_BLOC] Binding mismatch for epoch e2, retrying decrypt without validation: "));
}

TEST_F(DisplayDecryptionTest, AnOutcomeIsLoggedWhenItChangesAndNotWhileItStays) {
  // The backend knows no wrap of the key: "missing wrap", not "offline".
  keys::DekWrapCallbacks callbacks;
  callbacks.fetchPersonalWrap = std::make_shared<const keys::DekWrapCallbacks::PersonalWrapFetch>(
      [](std::string) -> Task<std::optional<crypto::DekWrapRecord>> { co_return std::nullopt; });
  keyManager_->setDekWrapCallbacks(callbacks);
  const EpochEntity sealed = seal(plainEpoch("e1", kEpochsBlocBase, kEpochsBlocBase + 5min), "d1", key_);
  runTask(display_.decryptEpochs({sealed}));
  runTask(display_.decryptEpochs({sealed}));
  EXPECT_EQ(decryptLines(), 1);
  EXPECT_EQ(display_.decryptOutcomes().at("e1"), DecryptOutcomeState::decryptSkippedOfflinePreauth);

  runTask(storage_->write("access_token", keys::test::accessTokenWithClaims({{"sub", "u1"}})));
  runTask(display_.decryptEpochs({sealed}));
  EXPECT_TRUE(sink_->contains("[EPOCH_BLOC][DECRYPT] outcome=DECRYPT_FAIL_KEY_UNAVAILABLE dek_id=d1 "
                              "visibility=private count=1 first_id=e1 last_id=e1"));
  keyManager_->addPersonalDek("d1", key_);
  EXPECT_EQ(runTask(display_.decryptEpochs({sealed}))[0].title, "Task e1");
  EXPECT_EQ(decryptLines(), 3);
  EXPECT_TRUE(sink_->contains(
      "[EPOCH_BLOC][DECRYPT] outcome=DECRYPT_OK_BINDING_OK dek_id=d1 visibility=private count=1 first_id=e1"));
  runTask(storage_->remove("access_token"));
}

TEST_F(DisplayDecryptionTest, PlaintextRowsPassAndRecordsKeepOnlyTheLatestBatch) {
  keyManager_->addPersonalDek("d1", key_);
  const EpochEntity sealed = seal(plainEpoch("e1", kEpochsBlocBase, kEpochsBlocBase + 5min), "d1", key_);
  EpochEntity withoutId = sealed;
  withoutId.id.reset();
  runTask(display_.decryptEpochs({sealed}));
  EXPECT_TRUE(display_.successfulDecrypts().contains("e1"));

  const EpochEntity plain = plainEpoch("e1", kEpochsBlocBase, kEpochsBlocBase + 5min);
  const std::vector<EpochEntity> shown = runTask(display_.decryptEpochs({plain, withoutId}));
  EXPECT_EQ(shown[0], plain);
  EXPECT_EQ(shown[1].title, "Protected entry") << "a row without id cannot show its binding";
  EXPECT_TRUE(display_.decryptOutcomes().empty());
  EXPECT_TRUE(display_.successfulDecrypts().empty());
}

}  // namespace
}  // namespace qv
