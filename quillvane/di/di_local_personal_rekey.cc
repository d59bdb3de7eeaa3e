#include "quillvane/di/di_local_personal_rekey.h"

#include <string>
#include <utility>

#include "quillvane/bloc/synchronization_bloc.h"
#include "quillvane/config/app_config.h"
#include "quillvane/di/di.h"
#include "quillvane/di/di_registrations.h"
#include "quillvane/di/di_session.h"
#include "quillvane/services/epochs/epoch_privacy_service.h"
#include "quillvane/services/profile/preference_store.h"
#include "quillvane/services/profile/recovery_hold/local_recovery_pending_state_store.h"
#include "quillvane/synchronization/synchronization_governor.h"

namespace qv {

recovery::LocalPersonalRekeySyncControl rekeySyncControlOver(std::shared_ptr<SynchronizationBloc> settings,
                                                             std::function<Task<void>()> stopGovernor) {
  recovery::LocalPersonalRekeySyncControl control;
  control.isHttpSyncEnabled = [settings] { return settings->isHttpSyncEnabled(); };
  control.getSyncRoot = [settings] { return settings->getSyncRoot(); };
  control.disableHttpSync = [settings] { return settings->setHttpSyncEnabled(false); };
  control.clearHttpSyncState = [settings] { return settings->clearHttpSyncState("", ""); };
  control.clearSyncPath = [settings] { return settings->clearSyncPath(); };
  control.stopSynchronization = [stop = std::move(stopGovernor)]() -> Task<void> {
    if (stop) co_await stop();
  };
  control.ensureEncryptionEnabledForRecovery = [settings](std::string operationId) {
    return settings->ensureEncryptionEnabledForRecovery(std::move(operationId));
  };
  control.restoreSyncConfiguration =
      [settings](recovery_hold::LocalRecoveryPriorSyncConfiguration prior) -> Task<void> {
    // The reverse of the order they were turned off in.
    if (prior.filesystemRoot && settings->getSyncRoot() != *prior.filesystemRoot) {
      co_await settings->setSyncPath(*prior.filesystemRoot);
    }
    if (prior.httpEnabled && !settings->isHttpSyncEnabled()) co_await settings->setHttpSyncEnabled(true);
  };
  return control;
}

void registerLocalPersonalCryptoResetOrchestrator(const SessionServicesContext& context) {
  recovery::LocalPersonalCryptoResetOrchestrator::sweepStaleTemporaryDirectories({}, context.logger.get());
  auto settings = Di::find<SynchronizationBloc>();
  auto keyManager = Di::find<keys::EpochKeyManager>();
  if (!settings || !keyManager || !context.database) return;
  std::weak_ptr<SynchronizationGovernor> governor = Di::find<SynchronizationGovernor>();
  std::function<Task<void>()> stop = [governor]() -> Task<void> {
    if (auto held = governor.lock()) co_await held->stop();
  };
  recovery::LocalPersonalCryptoResetCollaborators with;
  with.profileDirectory = context.configuration->appLocalDir();
  with.entryDatabasePath = context.configuration->dbFilePath();
  with.metaDatabasePath = context.configuration->metaDbFilePath();
  with.canonicalPrincipalId = context.canonicalPrincipalId.value_or("");
  with.database = context.database;
  with.metaDatabase = context.metaDatabase;
  with.isAuthenticated = [] { return DiSession::state().authenticated; };
  with.keyManager = keyManager;
  with.privacyService = Di::find<epochs::EpochPrivacyService>();
  if (!with.privacyService) with.privacyService = epochs::EpochPrivacyService::overKeyManager(keyManager);
  with.holdStore = Di::find<recovery_hold::LocalRecoveryPendingStateStore>();
  with.profileSecureStorage = context.sessionStorage;
  with.preferences = Di::find<PreferenceStore>();
  with.sync = rekeySyncControlOver(settings, std::move(stop));
  with.logger = context.logger;
  context.container->registerInstance(
      std::make_shared<recovery::LocalPersonalCryptoResetOrchestrator>(std::move(with)));
}

}  // namespace qv
