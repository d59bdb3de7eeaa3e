#include "quillvane/di/di_personal_recovery_inspection.h"

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "quillvane/config/app_config.h"
#include "quillvane/di/di_registrations.h"
#include "quillvane/services/api/quillvane_api_service.h"
#include "quillvane/services/identity/system_user_identity_service.h"
#include "quillvane/services/profile/recovery_hold/local_recovery_pending_state_store.h"
#include "quillvane/services/keys/epoch_key_manager.h"
#include "quillvane/services/recovery/local_recovery_candidate_backup_service.h"
#include "quillvane/services/recovery/local_recovery_source_backup_service.h"
#include "quillvane/services/recovery/personal_recovery_history_comparison_service.h"
#include "quillvane/services/recovery/personal_recovery_history_snapshot_client.h"
#include "quillvane/services/recovery/personal_identity_ownership_preflight_client.h"
#include "quillvane/services/recovery/personal_recovery_inspection_client.h"
#include "quillvane/services/recovery/personal_recovery_operation_binding_check.h"
#include "quillvane/services/recovery/personal_recovery_operation_orchestrator.h"
#include "quillvane_crypto/errors.h"

namespace qv {
namespace {

std::optional<std::string> trimmedPrincipal(const std::optional<std::string>& principal) {
  if (!principal) return std::nullopt;
  const auto begin = principal->find_first_not_of(" \t\r\n\f\v");
  if (begin == std::string::npos) return std::nullopt;
  const auto end = principal->find_last_not_of(" \t\r\n\f\v");
  return principal->substr(begin, end - begin + 1);
}

// A principal the preflight cannot name proves no operation bound.
recovery::PersonalRecoveryInspectedOperations inspectionUnavailable() {
  return []() -> Task<std::vector<nlohmann::ordered_json>> {
    throw crypto::StateError("Recovery inspection is not available in this session.");
    co_return std::vector<nlohmann::ordered_json>{};
  };
}

}  // namespace

std::filesystem::path recoveryBackupsDirectoryOf(const AppConfig& profileConfiguration) {
  return std::filesystem::absolute(profileConfiguration.appLocalDir()).parent_path().parent_path() / "backups";
}

std::filesystem::path recoveryDirectoryOf(const AppConfig& profileConfiguration) {
  return std::filesystem::absolute(profileConfiguration.appLocalDir()) / "recovery";
}

void registerPersonalRecoveryInspection(const SessionServicesContext& context) {
  ServiceContainer& container = *context.container;
  if (!context.sessionStorage || !context.configuration ||
      !container.isRegistered<recovery_hold::LocalRecoveryPendingStateStore>()) {
    return;
  }
  auto hold = container.resolve<recovery_hold::LocalRecoveryPendingStateStore>();
  auto backup = std::make_shared<recovery::LocalRecoverySourceBackupService>(
      hold, recoveryBackupsDirectoryOf(*context.configuration));
  container.registerInstance(backup);

  const std::optional<std::string> principal = trimmedPrincipal(context.canonicalPrincipalId);
  if (!context.authenticated || !principal || !context.database || !container.isRegistered<QuillvaneApiService>()) {
    return;
  }
  recovery::PersonalRecoveryInspectedOperations operations = inspectionUnavailable();
  if (recovery::isValidAliasId(*principal)) {
    auto systemUsers = std::make_shared<SystemUserIdentityServiceImpl>(context.database, context.logger);
    auto preflight = std::make_shared<recovery::PersonalIdentityOwnershipPreflightClient>(
        container.resolve<QuillvaneApiService>(), *principal, context.configuration->dbFilePath(), systemUsers,
        backup);
    container.registerInstance(preflight);
    auto inspection = std::make_shared<recovery::PersonalRecoveryInspectionClient>(
        container.resolve<QuillvaneApiService>(), hold, context.database, *principal, preflight);
    container.registerInstance(inspection);
    operations = recovery::inspectedOperationsOf(inspection);
    if (container.isRegistered<keys::EpochKeyManager>()) {
      recovery::PersonalRecoveryOperationOrchestratorCollaborators staging;
      staging.api = container.resolve<QuillvaneApiService>();
      staging.inspection = inspection;
      staging.holdStore = hold;
      staging.keyManager = container.resolve<keys::EpochKeyManager>();
      staging.logger = context.logger;
      container.registerInstance(std::make_shared<recovery::PersonalRecoveryOperationOrchestrator>(std::move(staging)));
    }
  }
  auto snapshots = std::make_shared<recovery::PersonalRecoveryHistorySnapshotClient>(
      container.resolve<QuillvaneApiService>(), 100);
  container.registerInstance(snapshots);
  recovery::PersonalRecoveryHistoryComparisonCollaborators with;
  with.snapshotClient = snapshots;
  with.holdStore = hold;
  with.sourceBackup = backup;
  with.database = context.database;
  with.canonicalPrincipalId = *principal;
  with.databaseFileName = context.configuration->dbFilePath().filename().string();
  with.operationBindingCheck = recovery::operationBindingCheckOver(std::move(operations));
  container.registerInstance(std::make_shared<recovery::PersonalRecoveryHistoryComparisonService>(std::move(with)));
  registerPersonalRecoveryRollback(context);
}

void registerPersonalRecoveryRollback(const SessionServicesContext& context) {
  ServiceContainer& container = *context.container;
  if (!context.sessionStorage || !context.configuration || context.profileId.empty() ||
      !container.isRegistered<recovery::PersonalRecoveryHistoryComparisonService>()) {
    return;
  }
  // Kept for the rollback, which takes the candidate backup first.
  container.registerInstance(std::make_shared<recovery::LocalRecoveryCandidateBackupService>(
      context.profileId, recoveryDirectoryOf(*context.configuration), context.sessionStorage));
}

}  // namespace qv
