// One profile for the review benchmarks: a scripted day of capture in its
// raw journal, read through the real review source, the runtime coordinator
// (capture off) and the engine facade over the profile's stores, the review
// store on its file, and a real Epoch store (encryption off) holding one
// Epoch, with the session's review service over them.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/async/run.h"
#include "base/async/sleep.h"
#include "quillvane/bloc/epochs_bloc.h"
#include "quillvane/bloc/workspace_filter_bloc.h"
#include "quillvane/services/autotracking/capture/coordinator_review_test_support.h"
#include "quillvane/services/autotracking/review/review_service.h"
#include "quillvane/services/autotracking/review/coordinator_review_source.h"
#include "quillvane/services/epochs/epoch_privacy_service.h"
#include "quillvane/services/keys/testing/key_manager_world.h"
#include "quillvane_autotracking/review_journal.h"
#include "quillvane_schema/dao/epochs_dao.h"
#include "quillvane_schema/database/autotracking_native_config.h"
#include "testing/fakes/in_memory_secure_storage.h"
#include "tracking_pipeline/projection/day_projection.h"
#include "tracking_storage/raw_event_journal_store.h"

namespace qv::bench {

using namespace qv::autotracking;

inline constexpr char kBenchProfile[] = "p1";

// One profile: its capture journal, review store, Epoch store and the
// session's review service over the real source.
class ScriptedDay {
 public:
  // The events fall on the day that starts at `day`.
  ScriptedDay(std::vector<qv::tracking::RawActivityEvent> events, Instant day) : day_(day) {
    ReviewJournal journal;
    journal.day.events = std::move(events);
    importReviewJournal(journal, files());
    qv::runTask(engine_.coordinator->switchProfile(kBenchProfile, engine_.profileDir(kBenchProfile)));

    keys_.signIn("bench-user");
    manager_ = std::shared_ptr<qv::keys::EpochKeyManager>(keys_.newManager());
    qv::schema::EpochEntity epoch;
    epoch.id = "epoch-standup";
    epoch.start = day_ + std::chrono::hours(7);
    epoch.end = epoch.start + std::chrono::minutes(30);
    epoch.title = "Stand-up";
    epoch.userId = "bench-user";
    qv::runTask(database_->epochsDao().addEpoch(std::move(epoch)));
    qv::EpochsBlocCollaborators collaborators;
    collaborators.database = database_;
    collaborators.workspaceFilterBloc = std::make_shared<qv::WorkspaceFilterBloc>();
    collaborators.keyManager = manager_;
    collaborators.privacyService = qv::epochs::EpochPrivacyService::overKeyManager(manager_);
    collaborators.log = log_;
    collaborators.readEncryptionEnabledForTesting = [] { return false; };
    store_ = qv::EpochsBloc::create(std::move(collaborators));
    while (!store_->epochs().hasValue()) qv::runTask(qv::sleepFor(qv::Duration(0)));

    reviewStore_ = std::make_shared<SqliteAutotrackingReviewStore>(
        SqliteAutotrackingReviewStore::databasePathFor(engine_.profileDir(kBenchProfile)));
    service_ = AutotrackingReviewService::create(policy_, std::make_shared<EpochsBlocAutotrackingEpochGateway>(store_),
                                                 kBenchProfile,
                                                 std::make_shared<CoordinatorAutotrackingReviewSource>(engine_.coordinator),
                                                 reviewStore_);
  }
  ~ScriptedDay() {
    service_->dispose();
    reviewStore_->close();
    qv::runTask(engine_.coordinator->shutdownApplication());
    qv::runTask(store_->dispose());
    qv::runTask(database_->close());
  }

  AutotrackingReviewState load() { return qv::runTask(service_->loadDay(asOf(), window())); }
  const AutotrackingReviewOperationTiming& timing() const { return *service_->lastOperationTiming(); }

  // The floor: the journal's replay of the day and its projection alone.
  std::size_t projectAlone() const {
    qv::tracking::RawEventJournalStore journal = qv::tracking::RawEventJournalStore::file(files().rawEventJournal);
    qv::tracking::DayProjectionInput input;
    input.windowStart = window().start();
    input.projectedThrough = window().end();
    input.events = journal.replayWindowWithPredecessor(input.windowStart, input.projectedThrough).events;
    journal.close();
    qv::tracking::DayProjection projection =
        qv::tracking::projectDay(std::move(input), qv::tracking::reviewPresetNamed("balanced"));
    return projection.spans.size();
  }

  AutotrackingDayWindow window() const { return AutotrackingDayWindow(day_, day_ + std::chrono::hours(24)); }
  Instant asOf() const { return day_ + std::chrono::hours(24); }
  AutotrackingReviewService& service() { return *service_; }
  SqliteAutotrackingReviewStore& reviewStore() { return *reviewStore_; }
  std::filesystem::path reviewStoreFile() const {
    return SqliteAutotrackingReviewStore::databasePathFor(engine_.profileDir(kBenchProfile));
  }
  qv::EpochsBloc& epochs() { return *store_; }

 private:
  ReviewStorageFiles files() const { return ReviewStorageFiles::under(engine_.storage(kBenchProfile).root()); }

  qv::autotracking::test::EngineCoordinatorFixture engine_;
  qv::test::TempDir dir_;
  std::shared_ptr<qv::schema::Database> database_ = qv::schema::Database::withConfig(
      std::make_shared<qv::schema::AutotrackingNativeSqliteConfig>(dir_.file("entries.sqlite")));
  qv::keys::test::KeyManagerWorld keys_{{.database = database_}, std::make_shared<qv::test::InMemorySecureStorage>()};
  std::shared_ptr<qv::keys::EpochKeyManager> manager_;
  std::shared_ptr<qv::AppLogger> log_ =
      std::make_shared<qv::AppLogger>(qv::LogLevel::error, std::make_shared<qv::keys::test::LinesSink>());
  std::shared_ptr<qv::EpochsBloc> store_;
  qv::ValueNotifier<std::shared_ptr<const AutotrackingPrivacyPolicy>> policy_{
      std::make_shared<const AutotrackingPrivacyPolicy>()};
  std::shared_ptr<SqliteAutotrackingReviewStore> reviewStore_;
  std::shared_ptr<AutotrackingReviewService> service_;
  Instant day_;
};

}  // namespace qv::bench
