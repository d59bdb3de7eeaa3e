// The access reconciliation in the session: its journal store and gate for
// a session whose account has a canonical principal, and the coordinator
// bound as the gate's inspection, run once at start-up when the start-up
// authority gate lets sync run.
#pragma once

#include <memory>

#include "base/async/task.h"
#include "quillvane/di/di_registrations.h"

namespace qv::access {
class PersonalAccessReconciliationGate;
}

namespace qv {

// Registers the journal store and the gate (inspection not yet complete);
// a session that is not signed in has its inspection complete at once.
void registerReconciliationGate(const SessionServicesContext& context);
// The session's gate, or none.
std::shared_ptr<access::PersonalAccessReconciliationGate> reconciliationGateOf(const SessionServicesContext& context);
// Builds and registers the coordinator, binds it as the gate's inspection
// and, when the authority allows sync, awaits one inspection; a failure is
// logged and start-up goes on.
Task<void> registerReconciliationCoordinator(const SessionServicesContext& context);

}  // namespace qv
