#include "quillvane/di/di_multica.h"

#include <memory>

#include "quillvane/di/di.h"
#include "quillvane/integrations/integration_data_repository.h"
#include "quillvane/integrations/multica/multica_integration_service.h"
#include "quillvane/services/profile/preference_store.h"
#include "quillvane/services/profile/profile_scoped_secure_storage.h"

namespace qv {

void registerMulticaIntegration(SessionServicesContext& context) {
  std::shared_ptr<IntegrationDataRepository> repository;
  if (context.container->isRegistered<IntegrationDataRepository>()) {
    repository = context.container->resolve<IntegrationDataRepository>();
  } else {
    repository = std::make_shared<IntegrationDataRepository>();
    context.container->registerInstance(repository);
  }
  auto store = std::make_shared<multica::MulticaConfigStore>(Di::find<PreferenceStore>(), context.sessionStorage);
  context.container->registerInstance(
      std::make_shared<multica::MulticaIntegrationService>(std::move(repository), std::move(store), context.logger));
}

Task<void> disposeMulticaIntegration() {
  if (auto service = Di::find<multica::MulticaIntegrationService>()) service->dispose();
  co_return;
}

}  // namespace qv
