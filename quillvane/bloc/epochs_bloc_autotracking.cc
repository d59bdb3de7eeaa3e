// The Epoch store's half of a coherent autotracking operation: the Epoch
// work runs in one entry transaction under the native publication gate and
// writes a witness row in that transaction, so that after a crash the row
// tells a commit from a rollback. What the mutations would publish is held
// until the review side finishes the publication, or dropped when it
// discards it.
#include <utility>

#include "quillvane/bloc/epochs_bloc.h"
#include "quillvane/integrations/integration_data_repository.h"
#include "quillvane/integrations/integration_service.h"
#include "quillvane/services/autotracking/review/native_publication_gate.h"
#include "quillvane_schema/dao/epochs_dao.h"

namespace qv {
namespace {

// An answer other than false counts as current.
bool answersCurrent(const ContextCurrentCheck& isContextCurrent) {
  return !isContextCurrent || isContextCurrent();
}

}  // namespace

void EpochsBloc::beginAutotrackingPublication(std::shared_ptr<EpochAutotrackingOperation> operation) {
  pendingAutotrackingPublication_ = std::move(operation);
  coherentEpochPresentation_ = false;
}

Task<void> EpochsBloc::runAutotrackingOperationBody(std::function<Task<void>()> operation,
                                                    std::function<Task<void>()> writeWitness,
                                                    ContextCurrentCheck isContextCurrent) {
  if (pendingAutotrackingPublication_) throw crypto::StateError("An autotracking operation is awaiting recovery.");
  checkEpochWriteContext(isContextCurrent);
  std::string userId;
  if (currentUserId_) userId = co_await currentUserId_();
  checkEpochWriteContext(isContextCurrent);
  // Another operation may have started while the user was looked up.
  if (pendingAutotrackingPublication_) throw crypto::StateError("An autotracking operation is awaiting recovery.");

  auto effects = std::make_shared<EpochAutotrackingOperation>();
  effects->store = this;
  effects->contextCheck = [isContextCurrent] { return answersCurrent(isContextCurrent); };
  effects->userId = std::move(userId);
  beginAutotrackingPublication(effects);

  EpochAutotrackingOperation& running = *effects;
  const ContextCurrentCheck& current = isContextCurrent;
  std::function<Task<void>()> body = [&running, &operation, &writeWitness, &current]() -> Task<void> {
    running.inTransaction = true;
    try {
      checkEpochWriteContext(current);
      co_await operation();
      checkEpochWriteContext(current);
      co_await writeWitness();
      checkEpochWriteContext(current);
    } catch (...) {
      running.inTransaction = false;
      throw;
    }
    running.inTransaction = false;
  };
  std::function<Task<void>()> gated = [this, &body, effects]() -> Task<void> {
    Task<void> transaction = database_->connection().transaction(body);
    co_await withContext(kEpochAutotrackingOperation, effects, std::move(transaction));
  };
  std::exception_ptr failure;
  try {
    co_await autotracking::runAutotrackingNativePublicationGate(*database_, std::move(gated), true);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    // Rolled back: nothing of it is published, ever.
    if (pendingAutotrackingPublication_ == effects) pendingAutotrackingPublication_.reset();
    std::rethrow_exception(failure);
  }
}

Task<void> EpochsBloc::writeAutotrackingWitness(std::string token, std::string digest) {
  std::shared_ptr<EpochAutotrackingOperation> operation = currentEpochAutotrackingOperation(this);
  // Written anywhere but inside the operation's own transaction, the row
  // could outlive a rollback or miss a commit.
  if (!operation || !operation->inTransaction || !autotracking::ownsAutotrackingNativeTransaction(*database_)) {
    throw crypto::StateError("A witness requires its owning native transaction.");
  }
  std::vector<std::string> ids(operation->touchedEpochIds.begin(), operation->touchedEpochIds.end());
  co_await autotracking::writeAutotrackingNativeWitness(*database_, std::move(token), std::move(digest),
                                                        std::move(ids));
}

Task<std::optional<std::string>> EpochsBloc::readAutotrackingWitness(std::string token) {
  co_await autotracking::ensureAutotrackingNativeWitnessTable(*database_);
  sqlite::Args args{std::move(token)};
  const sqlite::Rows rows =
      co_await database_->connection().select("SELECT digest FROM autotracking_operation_witness WHERE token = ?",
                                              std::move(args));
  if (rows.empty()) co_return std::nullopt;
  co_return rows.front().getText("digest");
}

Task<void> EpochsBloc::clearAutotrackingWitness(std::string token) {
  co_await autotracking::ensureAutotrackingNativeWitnessTable(*database_);
  sqlite::Args args{std::move(token)};
  co_await database_->connection().remove("DELETE FROM autotracking_operation_witness WHERE token = ?",
                                          std::move(args));
}

Task<void> EpochsBloc::finishAutotrackingPublication(ContextCurrentCheck isContextCurrent) {
  std::shared_ptr<EpochAutotrackingOperation> operation = std::move(pendingAutotrackingPublication_);
  pendingAutotrackingPublication_.reset();
  if (!answersCurrent(isContextCurrent) || isStopped_) co_return;
  if (operation) {
    std::vector<std::function<Task<void>()>> effects = std::move(operation->deferredEffects);
    for (std::function<Task<void>()>& effect : effects) {
      if (!operation->contextCheck() || isStopped_) break;
      co_await effect();
    }
  }
  update();
}

void EpochsBloc::discardAutotrackingPublication() {
  pendingAutotrackingPublication_.reset();
  coherentEpochPresentation_ = false;
}

void EpochsBloc::touchAutotrackingEpoch(const std::optional<std::string>& epochId) {
  if (!epochId || epochId->empty()) return;
  if (std::shared_ptr<EpochAutotrackingOperation> operation = currentEpochAutotrackingOperation(this)) {
    operation->touchedEpochIds.insert(*epochId);
  }
}

Task<void> EpochsBloc::queueAutotrackingEpochOutbox(std::vector<EpochEntity> epochs) {
  std::shared_ptr<EpochAutotrackingOperation> operation = currentEpochAutotrackingOperation(this);
  if (!operation) co_return;
  if (!operation->contextCheck()) throw EpochStaleWriteException();
  if (integrationService_) co_await integrationService_->queueEpochStructureForJiraAtomically(std::move(epochs));
  if (!operation->contextCheck()) throw EpochStaleWriteException();
}

Task<std::string> EpochsBloc::mutationUserId() {
  if (std::shared_ptr<EpochAutotrackingOperation> operation = currentEpochAutotrackingOperation(this)) {
    co_return operation->userId;
  }
  if (!currentUserId_) co_return std::string();
  co_return co_await currentUserId_();
}

Task<std::optional<EpochEntity>> EpochsBloc::shownWithId(std::vector<schema::Epoch> rows, std::string id) {
  std::erase_if(rows, [&](const schema::Epoch& row) { return row.id != id; });
  if (rows.empty()) co_return std::nullopt;
  rows.resize(1);
  std::vector<EpochEntity> shown = co_await decryptRows(std::move(rows));
  co_return shown.front();
}

// One lookup by the primary key, whatever the size of the table.
Task<std::optional<EpochEntity>> EpochsBloc::epochBlocEpochById(std::string id) {
  std::vector<schema::Epoch> rows;
  try {
    rows.push_back(co_await database_->epochsDao().getEpoch(id));
  } catch (const schema::NoElementError&) {
  }
  co_return co_await shownWithId(std::move(rows), std::move(id));
}

Task<std::optional<EpochEntity>> EpochsBloc::epochBlocEpochByIdIncludingDeleted(std::string id) {
  std::vector<schema::Epoch> rows = co_await readNativeEpochsIncludingDeleted();
  co_return co_await shownWithId(std::move(rows), std::move(id));
}

}  // namespace qv
