// The session-services stage: what each group of the registration table
// builds and registers, in the table's order. Each group is one function, so
// a service that joins the application is wired where its row stands. A
// group whose services the application does not have yet registers nothing;
// a registration that lacks a required collaborator leaves its object out.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/async/task.h"
#include "quillvane/config/app_config.h"
#include "quillvane/di/service_container.h"
#include "quillvane/local_meta_db/meta_database.h"
#include "quillvane/services/inspection/qa_navigation_observer.h"
#include "quillvane/services/profile/profile_scoped_secure_storage.h"
#include "quillvane/services/profile/registry/local_profile_registry.h"
#include "quillvane/services/runtime/runtime_collaborators.h"
#include "quillvane/services/runtime/session_guard.h"
#include "quillvane/utils/app_logger.h"
#include "quillvane_schema/database/database.h"

namespace qv {

// What the set-up hands the registrations; all of it belongs to the profile
// being attached.
struct SessionServicesContext {
  ServiceContainer* container = nullptr;
  std::string profileId;
  bool authenticated = false;
  std::shared_ptr<ProfileScopedSecureStorage> sessionStorage;
  std::shared_ptr<const AppConfig> configuration;
  std::shared_ptr<schema::Database> database;
  std::shared_ptr<MetaDatabase> metaDatabase;
  std::shared_ptr<AppLogger> logger;
  std::shared_ptr<QaNavigationObserver> qaNavigationObserver;
  LocalProfileRegistry registry;
  // Learned during the stage: the signed-in account's canonical principal.
  std::optional<std::string> canonicalPrincipalId;
  // Built by the stage for the session runtime, not registered.
  std::shared_ptr<RuntimeOrphanedDekRepair> orphanedDekRepair;
  // The Personal background maintenance, held back until the access
  // reconciliation's first inspection.
  std::function<void()> startPersonalMaintenance;
};

// The guard of every personal-data mutation of the session.
SessionCheck personalMutationGuardOf(const SessionServicesContext& context);
// The guard of the key manager's cached Personal data keys.
SessionCheck personalDekReadCacheGuardOf(const SessionServicesContext& context);

// Rows 1 to 32, in order.
Task<void> registerSessionServices(SessionServicesContext& context);

// Signed-in sessions: the historical re-encryption worker (`clientId`: the
// entry database's node id), its background runner (not started) and the
// orchestrator, registered in this order.
void registerHistoricalReencryptionServices(const SessionServicesContext& context, std::string clientId);

// The final stage's account check: ApiBloc.checkCurrentAuthState, not awaited.
void startAuthenticatedStateCheck();
// The teardown's step for the Epoch store and its workspace filter; the
// store's failure is raised after both were disposed.
Task<void> disposeEpochStore();
// The teardown's step for the account state holders.
Task<void> closeAccountStateHolders();

// Row 6: the registry's principal for a signed-in profile, else the user's
// canonical id (trimmed, when not empty), else none.
std::optional<std::string> canonicalPrincipalFor(const LocalProfileRegistry& registry, const std::string& profileId,
                                                 bool authenticated,
                                                 const std::optional<std::string>& userCanonicalId = std::nullopt);

}  // namespace qv
