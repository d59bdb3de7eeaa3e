#include "quillvane/services/access/personal_access_reconciliation_gate.h"

#include "quillvane_crypto/errors.h"

namespace qv::access {

using journals::PersonalAccessReconciliationPhase;

PersonalAccessReconciliationGate::PersonalAccessReconciliationGate(
    std::shared_ptr<journals::PersonalAccessReconciliationJournalStore> journals, OfflineLocalWrites offlineLocalWrites)
    : journals_(std::move(journals)), offlineLocalWrites_(std::move(offlineLocalWrites)) {}

void PersonalAccessReconciliationGate::bindInspection(Inspection inspection) {
  if (inspection_) throw crypto::StateError(kReconciliationAlreadyBoundMessage);
  inspection_ = std::move(inspection);
}

bool PersonalAccessReconciliationGate::isOpen(const std::optional<Journal>& journal) {
  return journal && journal->phase() != PersonalAccessReconciliationPhase::completed;
}

Task<void> PersonalAccessReconciliationGate::assertOrdinaryMutationAllowed() {
  // Offline the inspection cannot run at all; local work goes on unless a
  // plan is already open (the journal needs no server).
  const bool offline = !inspectionComplete_ && offlineLocalWrites_ && offlineLocalWrites_();
  if (!inspectionComplete_ && !offline) {
    if (!inspection_) throw crypto::StateError(kReconciliationNotCheckedMessage);
    co_await runInspection();
    if (!inspectionComplete_) throw crypto::StateError(kReconciliationUncheckedMessage);
  }
  const std::optional<Journal> journal = co_await journals_->read();
  if (isOpen(journal) && !insideAuthorizedScope()) throw PersonalAccessReconciliationRequired();
}

Task<bool> PersonalAccessReconciliationGate::allowsBackgroundMaintenance(
    std::function<void(std::exception_ptr)> onBlocked) {
  std::exception_ptr refusal;
  try {
    co_await assertOrdinaryMutationAllowed();
  } catch (...) {
    refusal = std::current_exception();
  }
  if (!refusal) co_return true;
  if (onBlocked) onBlocked(refusal);
  co_return false;
}

Task<void> PersonalAccessReconciliationGate::runInspection() {
  Inspection start = inspection_;
  co_await inFlight_.run(0, std::move(start));
}

Task<void> PersonalAccessReconciliationGate::requireStoredOpenPlan(const Journal& journal) {
  const std::optional<Journal> stored = co_await journals_->read();
  if (!isOpen(stored) || stored->toJson() != journal.toJson()) throw crypto::StateError(kReconciliationChangedMessage);
}

bool PersonalAccessReconciliationGate::insideAuthorizedScope() const {
  const std::shared_ptr<Scope>* scope = Context::current().find(scopeKey_);
  return scope != nullptr && *scope && (*scope)->open;
}

}  // namespace qv::access
