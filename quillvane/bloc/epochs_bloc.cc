#include "quillvane/bloc/epochs_bloc.h"

#include <glib.h>

#include <algorithm>
#include <map>
#include <tuple>
#include <utility>

#include "base/async/detach.h"
#include "base/async/sleep.h"
#include "quillvane/bloc/synchronization_bloc.h"
#include "quillvane/bloc/workspace_filter_bloc.h"
#include "quillvane/integrations/integration_data_repository.h"
#include "quillvane/integrations/integration_service.h"
#include "quillvane/services/api/api_exceptions.h"
#include "quillvane/services/epochs/epoch_entity_rules.h"
#include "quillvane/services/keys/epoch_key_manager.h"
#include "quillvane_schema/dao/epochs_dao.h"

namespace qv {
namespace {

using DayKey = std::tuple<int, int, int>;

DayKey localDay(Instant at) {
  GDateTime* local = g_date_time_new_from_unix_local(at.seconds());
  if (!local) return {0, 0, 0};
  int year = 0;
  int month = 0;
  int day = 0;
  g_date_time_get_ymd(local, &year, &month, &day);
  g_date_time_unref(local);
  return {year, month, day};
}

std::vector<std::vector<EpochEntity>> groupByLocalDay(const std::vector<EpochEntity>& epochs) {
  std::map<DayKey, std::vector<EpochEntity>> byDay;
  for (const EpochEntity& epoch : epochs) byDay[localDay(epoch.start)].push_back(epoch);
  std::vector<std::vector<EpochEntity>> groups;
  groups.reserve(byDay.size());
  for (auto& [day, members] : byDay) {
    std::stable_sort(members.begin(), members.end(),
                     [](const EpochEntity& a, const EpochEntity& b) { return a.start > b.start; });
    groups.push_back(std::move(members));
  }
  std::stable_sort(groups.begin(), groups.end(),
                   [](const auto& a, const auto& b) { return a.front().start > b.front().start; });
  return groups;
}

}  // namespace

std::shared_ptr<EpochsBloc> EpochsBloc::create(EpochsBlocCollaborators collaborators) {
  auto store = std::make_shared<EpochsBloc>(Passkey{}, std::move(collaborators));
  detach(warmUp(store->keyManager_, store->keyManagerWarmup_));
  std::weak_ptr<EpochsBloc> weak = store;
  store->filterSubscription_ = store->workspaceFilterBloc_->filter().listen([weak](const WorkspaceFilter&) {
    if (auto self = weak.lock()) self->update();
  });
  if (store->integrationDataRepository_) {
    store->integrationDataSubscription_ = store->integrationDataRepository_->stream().listen(
        [weak](const std::vector<std::string>&) {
          if (auto self = weak.lock()) {
            self->autocompleteIndexDirty_ = true;
            self->autocompleteResults_.clear();
          }
        });
  }
  return store;
}

EpochsBloc::EpochsBloc(Passkey, EpochsBlocCollaborators collaborators)
    : log_(std::move(collaborators.log)),
      database_(std::move(collaborators.database)),
      integrationService_(std::move(collaborators.integrationService)),
      integrationDataRepository_(std::move(collaborators.integrationDataRepository)),
      privacyService_(std::move(collaborators.privacyService)),
      keyManager_(std::move(collaborators.keyManager)),
      synchronizationBloc_(std::move(collaborators.synchronizationBloc)),
      activePersonalDekResolver_(std::move(collaborators.activePersonalDekResolver)),
      fetchActiveWorkspaceDekId_(std::move(collaborators.fetchActiveWorkspaceDekId)),
      personalMutationGuard_(std::move(collaborators.personalMutationGuard)),
      assertPersonalAccessSetupComplete_(std::move(collaborators.assertPersonalAccessSetupComplete)),
      workspaceFilterBloc_(std::move(collaborators.workspaceFilterBloc)),
      projectResolutionService_(std::move(collaborators.projectResolutionService)),
      currentUserId_(std::move(collaborators.currentUserId)),
      clock_(collaborators.clock ? collaborators.clock : &SystemClock::instance()),
      readEncryptionEnabled_(std::move(collaborators.readEncryptionEnabledForTesting)),
      display_(keyManager_, privacyService_, log_),
      minuteBeat_(collaborators.minuteBeatScheduler ? *collaborators.minuteBeatScheduler : Scheduler::current(),
                  [this] { triggerTimer(); }) {
  if (collaborators.decoratePresentationResolverForTesting) {
    display_.setPresentationResolverForTesting(
        collaborators.decoratePresentationResolverForTesting(display_.defaultPresentationResolver()));
  }
  if (!readEncryptionEnabled_ && synchronizationBloc_) {
    readEncryptionEnabled_ = [sync = synchronizationBloc_] { return sync->isEncryptionEnabled(); };
  }
}

EpochsBloc::~EpochsBloc() = default;

Task<void> EpochsBloc::warmUp(std::shared_ptr<keys::EpochKeyManager> keyManager, Completer<void> done) {
  std::exception_ptr failure;
  try {
    co_await keyManager->warmup();
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    done.fail(failure);
  } else {
    done.complete();
  }
}

void EpochsBloc::update() { subscribeToEpochs(true); }

void EpochsBloc::setEpochWindowLimit(std::int64_t limit) {
  if (limit != recentLimit_) subscribeToEpochs(true, limit);
}

ReplaySubject<std::vector<std::vector<EpochEntity>>>& EpochsBloc::epochsByDaySingleValue(
    std::optional<std::int64_t> recentLimit) {
  subscribeToEpochs(false, recentLimit);
  return epochsByDaySubject_;
}

void EpochsBloc::subscribeToEpochs(bool force, std::optional<std::int64_t> recentLimit) {
  if (isStopped_ || epochs_.isClosed()) return;
  const std::int64_t limit = recentLimit.value_or(recentLimit_);
  if (!force && hasEpochsSubscription_ && limit == recentLimit_) return;
  recentLimit_ = limit;
  epochsSubscription_.cancel();
  epochsWatch_.reset();
  const std::uint64_t generation = ++queryGeneration_;
  epochsWatch_ = std::make_unique<query::WatchedQuery<std::vector<schema::Epoch>>>(
      database_->epochsDao().watchRecentEpochs(limit));
  std::weak_ptr<EpochsBloc> weak = weak_from_this();
  // The watch only says that the table changed: every yield re-reads the
  // window through the gate, one read after another.
  epochsSubscription_ = epochsWatch_->listen([weak, generation, limit](const std::vector<schema::Epoch>&) {
    if (!weak.expired()) detach(runQueryRead(weak, generation, limit));
  });
  hasEpochsSubscription_ = true;
}

Task<void> EpochsBloc::runQueryRead(std::weak_ptr<EpochsBloc> weak, std::uint64_t generation, std::int64_t limit) {
  // Waiting for its turn, a read holds no reference: a disposed store is
  // freed at once, not when the queue drains.
  std::optional<Task<SerialGate::Guard>> acquiring;
  if (auto self = weak.lock()) acquiring.emplace(self->queryReads_.acquire());
  if (!acquiring) co_return;
  SerialGate::Guard turn = co_await std::move(*acquiring);
  std::shared_ptr<EpochsBloc> self = weak.lock();
  if (!self || self->isStopped_ || generation != self->queryGeneration_) co_return;
  std::optional<std::vector<EpochEntity>> window;
  std::exception_ptr failure;
  try {
    window = co_await self->readPresentationWindow(limit);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    self->log_->warning("[EPOCH_BLOC] Epoch query failed: " + describeFailure(failure));
    co_return;
  }
  if (!window || generation != self->queryGeneration_) co_return;
  std::vector<EpochEntity> filtered = self->workspaceFilterBloc_->filterEpochs(std::move(*window));
  self->onQueryResult(std::move(filtered));
}

void EpochsBloc::onQueryResult(std::vector<EpochEntity> epochs) {
  if (!canPublishPresentation()) return;
  noteAutocompleteSources(epochs);
  updateStreams(epochs);
  if (canPublishPresentation()) addToCurrentlyTracking(epochs);
}

void EpochsBloc::noteAutocompleteSources(const std::vector<EpochEntity>& epochs) {
  rebuildTaskStatistics(epochs);
  autocompleteEpochs_ = epochs;
  autocompleteIndexDirty_ = true;
  autocompleteResults_.clear();
}

bool EpochsBloc::canPublishPresentation() const {
  return !isStopped_ && presentationReady() && !pendingAutotrackingPublication_ && !epochs_.isClosed() &&
         !epochsByDaySubject_.isClosed() && !currentlyTrackedSubject_.isClosed();
}

void EpochsBloc::updateStreams(const std::vector<EpochEntity>& epochs) {
  if (!canPublishPresentation()) return;
  epochs_.add(epochs);
  addToByDaySubject(epochs);
  addToCurrentlyTracking(epochs);
}

void EpochsBloc::addToByDaySubject(const std::vector<EpochEntity>& epochs) {
  detach(publishDayGroups(weak_from_this(), groupByLocalDay(epochs)));
}

Task<void> EpochsBloc::publishDayGroups(std::weak_ptr<EpochsBloc> weak,
                                        std::vector<std::vector<EpochEntity>> groups) {
  co_await sleepFor(Duration(0));
  std::shared_ptr<EpochsBloc> self = weak.lock();
  if (self && self->canPublishPresentation() && !self->epochsByDaySubject_.isClosed()) {
    self->epochsByDaySubject_.add(std::move(groups));
  }
}

void EpochsBloc::addToCurrentlyTracking(const std::vector<EpochEntity>& epochs) {
  if (!canPublishPresentation()) return;
  const EpochEntity* latest = nullptr;
  std::size_t running = 0;
  for (const EpochEntity& epoch : epochs) {
    if (epoch.end) continue;
    ++running;
    if (!latest || epoch.start >= latest->start) latest = &epoch;
  }
  minuteBeat_.follow(latest != nullptr);
  if (!latest) {
    currentlyTrackedSubject_.add(epochs::emptyEpoch());
    return;
  }
  if (running > 1) {
    log_->trace("[EPOCH_BLOC] Warning: " + std::to_string(running) + " active epochs found, showing most recent");
  }
  currentlyTrackedSubject_.add(*latest);
}

void EpochsBloc::triggerTimer() {
  if (!canPublishPresentation() || timerSubject_.isClosed() || !currentlyTrackedSubject_.hasValue()) return;
  timerSubject_.add(TimerEvents{TimerEventsEnum::impulse, currentlyTrackedSubject_.value()});
}

Task<void> EpochsBloc::stopSessionListeners() {
  isStopped_ = true;
  minuteBeat_.follow(false);
  epochsSubscription_.cancel();
  epochsWatch_.reset();
  hasEpochsSubscription_ = false;
  integrationDataSubscription_.cancel();
  filterSubscription_.cancel();
  if (pendingReads_ > 0) {
    if (!idleCompleter_) idleCompleter_.emplace();
    Task<void> idle = idleCompleter_->future();
    co_await std::move(idle);
  }
  Task<void> warmup = keyManagerWarmup_.future();
  co_await std::move(warmup);
}

Task<void> EpochsBloc::dispose() {
  std::exception_ptr failure;
  try {
    co_await stopSessionListeners();
  } catch (...) {
    failure = std::current_exception();
  }
  // Closed also after a failed warm-up: a store whose teardown failed must
  // not go on publishing.
  epochs_.close();
  epochsByDaySubject_.close();
  currentlyTrackedSubject_.close();
  timerSubject_.close();
  encryptedWriteBlocks_.close();
  successfulMutationsClosed_ = true;
  if (failure) std::rethrow_exception(failure);
}

Task<void> EpochsBloc::systrayStopTracking() {
  co_await stopTracking();
  update();
}

}  // namespace qv
