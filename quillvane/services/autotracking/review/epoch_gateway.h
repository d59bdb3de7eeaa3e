// The review's one road to Epochs: reads of a day in UTC, compare-and-set
// writes that carry the review's context guard, idempotent closing of the
// running Epoch, revival of soft-deleted Epochs under their old id, and
// atomic structure replacement with a restore point for undo. The same
// object is the Epoch side of the review's coherent operations. It holds the
// Epoch store (through the review's own view of it) and nothing else.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/async/task.h"
#include "base/time/instant.h"
#include "quillvane/services/autotracking/review/epoch_store.h"
#include "quillvane/services/autotracking/review/review_documents.h"
#include "quillvane/services/epochs/epoch_write_baseline.h"

namespace qv::autotracking {

// Whether the review operation may still act; false makes a write throw
// EpochStaleWriteException.
using AutotrackingContextGuard = std::function<bool()>;

// An Epoch as the review wants it written.
struct AutotrackingEpochDraft {
  std::string epochId;
  Instant start;
  Instant end;  // ignored while isRunning
  std::string title;
  std::optional<std::string> body;
  std::optional<std::string> workspaceId;  // none: a private Epoch
  std::optional<bool> isBillable;          // none: the project default applies
  bool isRunning = false;
  // isBillable came from resolveCreationBilling; the store derives nothing.
  bool billingResolved = false;
};

// One Epoch as the review reads it; a running one ends at the read's as-of.
struct AutotrackingEpochSpan {
  std::string epochId;
  Instant start;
  Instant end;
  std::string title;
  std::string body;
  std::string visibility;
  std::optional<std::string> workspaceId;
  std::optional<bool> isBillable;
  bool isRunning = false;
  epochs::EpochWriteBaseline baseline;
};

struct AutotrackingCommittedSpan {
  std::string epochId;
  Instant start;
  std::optional<Instant> end;  // none while running
  friend bool operator==(const AutotrackingCommittedSpan&, const AutotrackingCommittedSpan&) = default;
};

// What a structure replacement removed or changed, to undo it. Points of
// another kind than the gateway's own count as empty.
class AutotrackingEpochStructureRestorePoint {
 public:
  virtual ~AutotrackingEpochStructureRestorePoint() = default;
};

// The partner side of a coherent review operation.
class AutotrackingEpochOperationCoordinator {
 public:
  virtual ~AutotrackingEpochOperationCoordinator() = default;
  virtual Task<std::optional<std::string>> readOperationWitness(std::string token) = 0;
  // Runs action, then persist, in the partner's own transaction, then
  // commits; a failure of either rolls back and passes on.
  virtual Task<void> runNativeOperation(std::function<Task<void>()> action, std::function<Task<void>()> persist,
                                        std::function<bool()> isCurrent) = 0;
  virtual Task<void> writeOperationWitness(std::string token, std::string digest) = 0;
  virtual Task<void> clearOperationWitness(std::string token) = 0;
  virtual Task<void> completeOperationPublication(std::function<bool()> isCurrent) = 0;
  virtual void discardOperationPublication() = 0;
};

class EpochsBlocAutotrackingEpochGateway final : public AutotrackingEpochOperationCoordinator {
 public:
  explicit EpochsBlocAutotrackingEpochGateway(std::shared_ptr<AutotrackingEpochStore> store) : store_(std::move(store)) {}

  // --- Reads, ordered by start, overlapping the window strictly.
  Task<std::vector<AutotrackingEpochSpan>> readEpochs(Instant asOf, Instant windowStart, Instant windowEnd);
  Task<std::vector<AutotrackingCommittedSpan>> readCommittedTime(Instant asOf, Instant windowStart,
                                                                 Instant windowEnd);
  Task<bool> containsEpoch(std::string epochId);

  // --- Writes; each checks the guard before and after every read.
  // Closing an Epoch already closed at the same persisted instant does
  // nothing.
  Task<void> closeActiveEpoch(Instant at, std::string epochId, AutotrackingContextGuard isContextCurrent);
  // A soft-deleted Epoch of the id is revived under it.
  Task<void> createEpoch(AutotrackingEpochDraft draft, AutotrackingContextGuard isContextCurrent);
  // As createEpoch, but the deleted Epoch must still equal the draft.
  Task<void> createManualEpoch(AutotrackingEpochDraft draft, AutotrackingContextGuard isContextCurrent);
  Task<void> deleteEpoch(std::string epochId, AutotrackingContextGuard isContextCurrent);
  Task<void> updateEpochMapping(AutotrackingEpochDraft draft, std::optional<epochs::EpochWriteBaseline> baseline,
                                std::optional<std::string> expectedBody, AutotrackingContextGuard isContextCurrent);
  // Replaces the current drafts (which must still be stored as drafted) by
  // the replacements; answers what undoing it needs.
  Task<std::shared_ptr<const AutotrackingEpochStructureRestorePoint>> replaceEpochStructureAtomically(
      std::vector<AutotrackingEpochDraft> replacements, Instant asOf, std::vector<AutotrackingEpochDraft> current,
      AutotrackingContextGuard isContextCurrent, Instant windowStart, Instant windowEnd,
      std::shared_ptr<const AutotrackingEpochStructureRestorePoint> restorePoint = nullptr);
  Task<AutotrackingResolvedBilling> resolveCreationBilling(AutotrackingEpochDraft draft,
                                                           AutotrackingContextGuard isContextCurrent);

  // --- Coherent-operation partner: the store's autotracking operations.
  Task<std::optional<std::string>> readOperationWitness(std::string token) override;
  Task<void> runNativeOperation(std::function<Task<void>()> action, std::function<Task<void>()> persist,
                                std::function<bool()> isCurrent) override;
  Task<void> writeOperationWitness(std::string token, std::string digest) override;
  Task<void> clearOperationWitness(std::string token) override;
  Task<void> completeOperationPublication(std::function<bool()> isCurrent) override;
  void discardOperationPublication() override;

  // Whether both denote the same instant as the entry database keeps it
  // (whole seconds).
  static bool samePersistedEpochInstant(Instant candidate, Instant persisted);
  static bool sameDraftAndEntity(const AutotrackingEpochDraft& draft, const schema::EpochEntity& epoch);

 private:
  Task<std::vector<schema::EpochEntity>> listedEpochs(Instant asOf, Instant windowStart, Instant windowEnd);
  Task<void> createOrRevive(AutotrackingEpochDraft draft, AutotrackingContextGuard isContextCurrent,
                            bool requireUnchangedDeleted);
  Task<void> restoreRetainedEpoch(const AutotrackingEpochDraft& draft, const schema::EpochEntity& deleted,
                                  AutotrackingContextGuard isContextCurrent);

  std::shared_ptr<AutotrackingEpochStore> store_;
};

}  // namespace qv::autotracking
