// AutotrackingEpochStore: what the review's Epoch gateway needs of the
// session's Epoch store, and nothing more: the reads of a window, the
// compare-and-set writes and the coherent-operation hooks (the operation in
// the store's transaction, its witness row, its publication). The session's
// Epoch store implements it; the review never sees the rest of the store.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/async/task.h"
#include "base/time/instant.h"
#include "quillvane/services/epochs/epoch_store_writes.h"
#include "quillvane_schema/dao/epochs_dao.h"
#include "quillvane_schema/tables/epoch_entity.h"

namespace qv::autotracking {

class AutotrackingEpochStore {
 public:
  virtual ~AutotrackingEpochStore() = default;

  // --- Reads. One Epoch in display form, or none.
  virtual Task<std::optional<schema::EpochEntity>> epochById(std::string id) = 0;
  virtual Task<std::optional<schema::EpochEntity>> epochByIdIncludingDeleted(std::string id) = 0;
  // The ended Epochs overlapping the range, stored form.
  virtual Task<std::vector<schema::EpochEntity>> epochsBetween(schema::TimeRange range) = 0;
  // The Epochs covering the instant, running ones too, stored form.
  virtual Task<std::vector<schema::EpochEntity>> epochsIntersecting(Instant instant) = 0;
  virtual Task<bool> isTracking() = 0;
  // Fills the billing default of the Epoch's project; never fails.
  virtual void materializeBillableDefault(schema::EpochEntity& epoch) = 0;

  // --- Writes; each checks the caller's context.
  virtual Task<schema::EpochEntity> saveNewEpoch(schema::EpochEntity epoch, SaveNewEpochOptions options) = 0;
  virtual Task<schema::EpochEntity> saveCompletedEpoch(schema::EpochEntity epoch,
                                                       SaveCompletedEpochOptions options) = 0;
  // EpochStaleWriteException when the stored Epoch differs from `expected`.
  virtual Task<schema::EpochEntity> updateEpochIfUnchanged(schema::EpochEntity edited, schema::EpochEntity expected,
                                                           ContextCurrentCheck isContextCurrent) = 0;
  virtual Task<void> removeEpochIfUnchanged(schema::EpochEntity epoch, ContextCurrentCheck isContextCurrent) = 0;
  virtual Task<void> replaceEpochStructureAtomically(Instant asOf, std::vector<schema::EpochEntity> sources,
                                                     ContextCurrentCheck isContextCurrent,
                                                     std::vector<schema::EpochEntity> results, Instant windowEnd,
                                                     Instant windowStart,
                                                     std::vector<schema::EpochEntity> restoredDeleted) = 0;

  // --- Coherent operations: `operation` runs in the store's transaction,
  // then `writeWitness`; the witness row and the publication follow.
  virtual Task<void> runAutotrackingOperationBody(std::function<Task<void>()> operation,
                                                  std::function<Task<void>()> writeWitness,
                                                  ContextCurrentCheck isContextCurrent) = 0;
  virtual Task<void> writeAutotrackingWitness(std::string token, std::string digest) = 0;
  virtual Task<std::optional<std::string>> readAutotrackingWitness(std::string token) = 0;
  virtual Task<void> clearAutotrackingWitness(std::string token) = 0;
  virtual Task<void> finishAutotrackingPublication(ContextCurrentCheck isContextCurrent) = 0;
  virtual void discardAutotrackingPublication() = 0;
};

}  // namespace qv::autotracking
