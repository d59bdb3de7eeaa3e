#include "quillvane/di/di_personal_recovery_mutation_clients.h"

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "quillvane/config/app_config.h"
#include "quillvane/di/di_registrations.h"
#include "quillvane/services/api/quillvane_api_service.h"
#include "quillvane/services/authority/personal_recovery_source_attestation_coordinator.h"
#include "quillvane/services/keys/epoch_key_manager.h"
#include "quillvane/services/keys/remote/key_wrap_remote_service.h"
#include "quillvane/services/profile/journals/personal_identity_ownership_mutation_journal.h"
#include "quillvane/services/profile/journals/personal_recovery_source_attestation_journal.h"
#include "quillvane/services/profile/recovery_hold/local_recovery_pending_state_store.h"
#include "quillvane/services/recovery/local_recovery_source_backup_service.h"
#include "quillvane/services/recovery/personal_identity_ownership_mutation_coordinator.h"
#include "quillvane/services/recovery/personal_identity_ownership_preflight_client.h"

namespace qv {
namespace {

std::optional<std::string> trimmedPrincipal(const std::optional<std::string>& principal) {
  if (!principal) return std::nullopt;
  const auto begin = principal->find_first_not_of(" \t\r\n\f\v");
  if (begin == std::string::npos) return std::nullopt;
  const auto end = principal->find_last_not_of(" \t\r\n\f\v");
  return principal->substr(begin, end - begin + 1);
}

}  // namespace

void registerPersonalRecoveryMutationClients(const SessionServicesContext& context) {
  ServiceContainer& container = *context.container;
  const std::optional<std::string> principal = trimmedPrincipal(context.canonicalPrincipalId);
  if (!context.sessionStorage || !context.configuration || !context.authenticated || !principal ||
      !container.isRegistered<recovery_hold::LocalRecoveryPendingStateStore>() ||
      !container.isRegistered<recovery::LocalRecoverySourceBackupService>() ||
      !container.isRegistered<QuillvaneApiService>() || !container.isRegistered<KeyWrapRemoteService>()) {
    return;
  }
  auto journals = std::make_shared<journals::PersonalRecoverySourceAttestationJournalStore>(context.profileId,
                                                                                             context.sessionStorage);
  container.registerInstance(journals);
  authority::PersonalRecoverySourceAttestationCollaborators with;
  with.api = container.resolve<QuillvaneApiService>();
  with.remote = container.resolve<KeyWrapRemoteService>();
  if (container.isRegistered<keys::EpochKeyManager>()) with.keyManager = container.resolve<keys::EpochKeyManager>();
  with.hold = container.resolve<recovery_hold::LocalRecoveryPendingStateStore>();
  with.backups = container.resolve<recovery::LocalRecoverySourceBackupService>();
  with.journals = std::move(journals);
  with.canonicalPrincipalId = *principal;
  with.databasePath = context.configuration->dbFilePath();
  auto attestation = std::make_shared<authority::PersonalRecoverySourceAttestationCoordinator>(std::move(with));
  container.registerInstance(attestation);

  // The identity repair needs the preflight, which exists only for a
  // principal that is a valid identity value.
  if (!container.isRegistered<recovery::PersonalIdentityOwnershipPreflightClient>()) return;
  auto repairs = std::make_shared<journals::PersonalIdentityOwnershipMutationJournalStore>(context.profileId,
                                                                                            context.sessionStorage);
  container.registerInstance(repairs);
  recovery::PersonalIdentityOwnershipMutationCollaborators repair;
  repair.api = container.resolve<QuillvaneApiService>();
  repair.preflight = container.resolve<recovery::PersonalIdentityOwnershipPreflightClient>();
  repair.attestation = attestation;
  repair.hold = container.resolve<recovery_hold::LocalRecoveryPendingStateStore>();
  repair.backups = container.resolve<recovery::LocalRecoverySourceBackupService>();
  repair.journals = std::move(repairs);
  repair.canonicalPrincipalId = *principal;
  repair.databasePath = context.configuration->dbFilePath();
  container.registerInstance(std::make_shared<recovery::PersonalIdentityOwnershipMutationCoordinator>(std::move(repair)));
}

}  // namespace qv
