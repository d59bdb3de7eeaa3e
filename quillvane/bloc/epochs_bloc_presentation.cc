// The coherent presentation gate of the Epoch store and the reads through
// it: the recent-Epoch window, the by-id readers and timer publication.
#include <utility>

#include "quillvane/bloc/epochs_bloc.h"
#include "quillvane/services/autotracking/review/native_publication_gate.h"
#include "quillvane_schema/dao/epochs_dao.h"

namespace qv {

bool EpochsBloc::isOwnOperationRead() const {
  std::shared_ptr<EpochAutotrackingOperation> operation = currentEpochAutotrackingOperation(this);
  if (!operation || !operation->inTransaction || operation != pendingAutotrackingPublication_ || isStopped_) {
    return false;
  }
  if (!autotracking::ownsAutotrackingNativeTransaction(*database_)) return false;
  return operation->contextCheck();
}

Task<bool> EpochsBloc::coherentNow() {
  if (isStopped_ || pendingAutotrackingPublication_) co_return false;
  const bool pending = co_await autotracking::hasPendingAutotrackingNativeOperations(*database_);
  co_return !pending;
}

void EpochsBloc::finishRead() {
  if (--pendingReads_ == 0 && idleCompleter_) {
    Completer<void> idle = std::move(*idleCompleter_);
    idleCompleter_.reset();
    idle.complete();
  }
}

Task<void> EpochsBloc::runGatedRead(std::function<Task<void>()> read) {
  if (isOwnOperationRead()) {
    co_await read();
    co_return;
  }
  ++pendingReads_;
  bool pending = false;
  std::exception_ptr failure;
  try {
    std::function<Task<void>()> guarded = [this, &read, &pending]() -> Task<void> {
      const bool before = co_await coherentNow();
      if (before) {
        co_await read();
        const bool after = co_await coherentNow();
        if (after) {
          coherentEpochPresentation_ = true;
          co_return;
        }
      }
      coherentEpochPresentation_ = false;
      pending = true;
    };
    co_await autotracking::runAutotrackingNativePublicationGate(*database_, std::move(guarded));
  } catch (...) {
    failure = std::current_exception();
  }
  finishRead();
  if (failure) std::rethrow_exception(failure);
  if (pending) throw EpochPresentationPending();
}

template <class T>
Task<T> EpochsBloc::readCoherentPresentation(std::function<Task<T>()> read) {
  std::optional<T> result;
  std::function<Task<void>()> keep = [&result, &read]() -> Task<void> { result.emplace(co_await read()); };
  co_await runGatedRead(std::move(keep));
  co_return std::move(*result);
}

Task<std::vector<EpochEntity>> EpochsBloc::decryptRows(std::vector<schema::Epoch> rows) {
  std::vector<EpochEntity> entities;
  entities.reserve(rows.size());
  for (schema::Epoch& row : rows) entities.push_back(schema::EpochsDao::toEntity(std::move(row)));
  rows.clear();
  co_return co_await display_.decryptEpochs(std::move(entities));
}

Task<std::optional<std::vector<EpochEntity>>> EpochsBloc::readPresentationWindow(std::int64_t limit) {
  std::function<Task<std::vector<EpochEntity>>()> read = [this, limit]() -> Task<std::vector<EpochEntity>> {
    std::vector<schema::Epoch> rows = co_await database_->epochsDao().getRecentEpochs(limit);
    co_return co_await decryptRows(std::move(rows));
  };
  std::optional<std::vector<EpochEntity>> window;
  try {
    window = co_await readCoherentPresentation(std::move(read));
  } catch (const EpochPresentationPending&) {
    window.reset();
  }
  co_return window;
}

Task<std::optional<EpochEntity>> EpochsBloc::epochById(std::string id) {
  std::function<Task<std::optional<EpochEntity>>()> read = [this, &id] { return epochBlocEpochById(id); };
  co_return co_await readCoherentPresentation(std::move(read));
}

Task<std::optional<EpochEntity>> EpochsBloc::epochByIdIncludingDeleted(std::string id) {
  std::function<Task<std::optional<EpochEntity>>()> read = [this, &id] {
    return epochBlocEpochByIdIncludingDeleted(id);
  };
  co_return co_await readCoherentPresentation(std::move(read));
}

Task<void> EpochsBloc::publishTimerEventNow(TimerEvents event) {
  std::function<Task<void>()> publish = [this, &event]() -> Task<void> {
    if (!timerSubject_.isClosed()) timerSubject_.add(event);
    co_return;
  };
  try {
    co_await runGatedRead(std::move(publish));
  } catch (const EpochPresentationPending&) {
    // Dropped: screens re-read once presentation is coherent again.
  }
}

Task<void> EpochsBloc::publishCoherentTimerEvent(TimerEvents event) {
  if (std::shared_ptr<EpochAutotrackingOperation> operation = currentEpochAutotrackingOperation(this)) {
    std::weak_ptr<EpochsBloc> weak = weak_from_this();
    operation->deferredEffects.push_back([weak, event]() -> Task<void> {
      if (auto self = weak.lock()) co_await self->publishTimerEventNow(event);
    });
    co_return;
  }
  co_await publishTimerEventNow(std::move(event));
}

}  // namespace qv
