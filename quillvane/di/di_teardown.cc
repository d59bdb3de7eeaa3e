// The teardown: the session's services stopped in a fixed order, then the
// container cleared.
#include <exception>
#include <functional>

#include "quillvane/di/di_autotracking_review.h"
#include "quillvane/di/di_jira.h"
#include "quillvane/di/di_multica.h"
#include "quillvane/di/di_registrations.h"
#include "quillvane/di/di_session.h"
#include "quillvane/di/di_sync_governor.h"
#include "quillvane/di/runtime_resume_registry.h"
#include "quillvane/local_meta_db/meta_database.h"
#include "quillvane/services/api/quillvane_api_service.h"
#include "quillvane/services/epochs/protection/epoch_migration_service.h"
#include "quillvane/services/epochs/protection/epoch_reencryption_service.h"
#include "quillvane/services/epochs/reencryption/historical_reencryption_background_runner.h"
#include "quillvane/services/epochs/reencryption/historical_reencryption_orchestrator.h"
#include "quillvane/services/keys/prefetch/dek_prefetch_service.h"
#include "quillvane/services/profile/profile_preference_session.h"
#include "quillvane/services/runtime/profile_runtime_services.h"
#include "quillvane_schema/database/database.h"

namespace qv {

namespace {

// A step that fails is passed over so that the steps after it, the closing
// of both databases above all, still run.
Task<void> runStep(std::function<Task<void>()> step) {
  try {
    co_await step();
  } catch (...) {
  }
}

template <class T, class F>
Task<void> stopRegistered(F stop) {
  auto service = Di::find<T>();
  if (!service) co_return;
  std::function<Task<void>()> step = [service, stop]() -> Task<void> { return stop(*service); };
  co_await runStep(std::move(step));
}

Task<void> stopPrefetchWorker(keys::DekPrefetchService& prefetch) {
  prefetch.stopWorker();
  co_return;
}

Task<void> stopHistoricalReencryptionRunner(epochs::HistoricalReencryptionBackgroundRunner& runner) {
  runner.stop();
  co_return;
}

template <class T>
Task<void> disposeService(T& service) {
  service.dispose();
  co_return;
}

Task<void> cancelSyncEventSubscription() {
  DiSession::state().syncEventSubscription.cancel();
  co_return;
}

}  // namespace

DiSession::TeardownSteps DiSession::teardownSteps() {
  return {
      detachJiraSession,
      [] { return disposeAutotrackingReview(Di::container()); },
      [] { return disposeSessionRuntimeResume(ContainerRuntimeResumeRegistry(Di::container())); },
      cancelSyncEventSubscription,
      stopSyncGovernor,
      [] { return stopRegistered<keys::DekPrefetchService>(stopPrefetchWorker); },
      [] {
        return stopRegistered<epochs::HistoricalReencryptionBackgroundRunner>(stopHistoricalReencryptionRunner);
      },
      disposeIntegrations,
      disposeEpochStore,
      [] { return stopRegistered<epochs::EpochMigrationService>(disposeService<epochs::EpochMigrationService>); },
      [] { return stopRegistered<epochs::EpochReencryptionService>(disposeService<epochs::EpochReencryptionService>); },
      [] {
        return stopRegistered<epochs::HistoricalReencryptionOrchestrator>(
            disposeService<epochs::HistoricalReencryptionOrchestrator>);
      },
      [] { return disposeCompletionData(Di::container()); },
      closeAccountStateHolders,
      [] { return stopRegistered<schema::Database>([](schema::Database& database) { return database.close(); }); },
      [] { return stopRegistered<MetaDatabase>([](MetaDatabase& database) { return database.close(); }); },
  };
}

Task<void> DiSession::teardownSession() { return teardownSession(teardownSteps()); }

Task<void> DiSession::teardownSession(TeardownSteps steps) {
  auto& record = state();
  record.setupComplete = false;
  record.canonicalPrincipalId.reset();
  // A token refresh still in flight must not store this session's tokens
  // into the profile after the session is gone.
  if (auto api = Di::find<QuillvaneApiService>()) api->endSession();
  for (auto& step : steps) co_await runStep(std::move(step));
  Di::container().clear();
}

Task<void> DiSession::snapshotAndClearAttachedProfilePreferences() {
  auto& record = state();
  if (!record.preferenceAttachedProfileId) co_return;
  const std::string profileId = *record.preferenceAttachedProfileId;
  auto live = record.deviceConfiguration ? preferences(*record.deviceConfiguration) : nullptr;
  auto session = ProfilePreferenceSession::forDeviceConfiguration(record.deviceConfiguration.get(), std::move(live));
  co_await session.snapshotAndClear(profileId);
  if (state().preferenceAttachedProfileId == profileId) state().preferenceAttachedProfileId.reset();
}

}  // namespace qv
