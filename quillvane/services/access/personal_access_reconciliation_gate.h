// PersonalAccessReconciliationGate: keeps ordinary Personal mutations away
// while this device's Personal key material may still need reconciling with
// the account. Nothing passes before the reconciliation's inspection has run
// once in the session; while the stored journal holds an open plan
// (`planned` or `reprotected`) only work inside runAuthorized passes.
//
// Promises: at most one inspection runs at a time and every caller that
// waits gets its outcome; the flag is never reset. The authorization scope
// is task-local: it reaches what the action awaits or starts while the
// action runs, never a task, timer or listener started outside it, nor one
// the action left running after it returned. Loop thread only.
#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <utility>

#include "base/async/context.h"
#include "base/async/single_flight.h"
#include "base/async/task.h"
#include "quillvane/services/profile/journals/personal_access_reconciliation_journal.h"

namespace qv::access {

inline constexpr char kReconciliationAlreadyBoundMessage[] = "Personal access reconciliation is already bound.";
inline constexpr char kReconciliationNotCheckedMessage[] = "Personal access reconciliation has not been checked.";
inline constexpr char kReconciliationUncheckedMessage[] = "Personal access reconciliation remains unchecked.";
inline constexpr char kReconciliationChangedMessage[] = "Personal access reconciliation changed.";

// An ordinary Personal mutation met an open reconciliation plan.
class PersonalAccessReconciliationRequired : public std::runtime_error {
 public:
  PersonalAccessReconciliationRequired()
      : std::runtime_error("Personal data is being reprotected for your account. Try again when it is done.") {}
};

class PersonalAccessReconciliationGate {
 public:
  using Journal = journals::PersonalAccessReconciliationJournal;
  using Inspection = std::function<Task<void>()>;
  // True while an inspection cannot reach the server but the start-up
  // authority gate lets this device use its local Personal read cache.
  using OfflineLocalWrites = std::function<bool()>;

  explicit PersonalAccessReconciliationGate(std::shared_ptr<journals::PersonalAccessReconciliationJournalStore> journals,
                                            OfflineLocalWrites offlineLocalWrites = {});
  PersonalAccessReconciliationGate(const PersonalAccessReconciliationGate&) = delete;
  PersonalAccessReconciliationGate& operator=(const PersonalAccessReconciliationGate&) = delete;

  // Once; a second call fails with a crypto::StateError.
  void bindInspection(Inspection inspection);
  bool markInspectionComplete() {
    inspectionComplete_ = true;
    return true;
  }
  bool inspectionComplete() const { return inspectionComplete_; }
  bool hasBoundInspection() const { return static_cast<bool>(inspection_); }

  // Fails with crypto::StateError (unchecked), the inspection's own error,
  // the journal store's error or PersonalAccessReconciliationRequired.
  Task<void> assertOrdinaryMutationAllowed();
  // False, after handing the refusal to `onBlocked`, when the check fails.
  Task<bool> allowsBackgroundMaintenance(std::function<void(std::exception_ptr)> onBlocked);

  // Runs `action` inside the gate's scope when `journal` is exactly the
  // stored open plan; otherwise crypto::StateError and nothing runs.
  template <class T>
  Task<T> runAuthorized(Journal journal, std::function<Task<T>()> action) {
    co_await requireStoredOpenPlan(journal);
    auto scope = std::make_shared<Scope>();
    struct Close {
      std::shared_ptr<Scope> scope;
      ~Close() { scope->open = false; }
    } close{scope};
    Task<T> inner = withContext(scopeKey_, scope, action());
    co_return co_await std::move(inner);
  }

 private:
  struct Scope {
    bool open = true;
  };

  Task<void> runInspection();
  Task<void> requireStoredOpenPlan(const Journal& journal);
  bool insideAuthorizedScope() const;
  static bool isOpen(const std::optional<Journal>& journal);

  std::shared_ptr<journals::PersonalAccessReconciliationJournalStore> journals_;
  OfflineLocalWrites offlineLocalWrites_;
  Inspection inspection_;
  bool inspectionComplete_ = false;
  SingleFlight<int, void> inFlight_;
  ContextKey<std::shared_ptr<Scope>> scopeKey_{"personal_access_reconciliation_scope"};
};

}  // namespace qv::access
