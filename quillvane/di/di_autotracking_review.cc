#include "quillvane/di/di_autotracking_review.h"

#include <exception>
#include <stdexcept>

#include "quillvane/services/autotracking/review/epoch_gateway.h"
#include "quillvane/services/autotracking/review/review_service.h"
#include "quillvane/services/autotracking/review/sqlite_review_store.h"
#include "quillvane/services/autotracking/review/coordinator_review_source.h"

namespace qv {

using autotracking::AutotrackingReviewService;

Task<void> registerAutotrackingReview(ServiceContainer& container,
                                      std::shared_ptr<autotracking::AutotrackingProfileRuntimeCoordinator> coordinator,
                                      std::shared_ptr<EpochsBloc> epochs, std::string profileId,
                                      std::filesystem::path profileDirectory, std::shared_ptr<AppLogger> logger) {
  std::shared_ptr<AutotrackingReviewService> service;
  std::string reason;
  try {
    if (!epochs) throw std::runtime_error("The Epoch store is not registered.");
    if (!coordinator) throw std::runtime_error("The autotracking coordinator is not registered.");
    auto store = std::make_shared<autotracking::SqliteAutotrackingReviewStore>(
        autotracking::SqliteAutotrackingReviewStore::databasePathFor(profileDirectory));
    auto gateway = std::make_shared<autotracking::EpochsBlocAutotrackingEpochGateway>(std::move(epochs));
    auto source = std::make_shared<autotracking::CoordinatorAutotrackingReviewSource>(coordinator);
    service = AutotrackingReviewService::create(coordinator->privacyPolicy(), std::move(gateway), std::move(profileId),
                                                std::move(source), std::move(store), logger);
    container.registerInstance(service);
  } catch (const std::exception& error) {
    reason = error.what();
  }
  if (reason.empty()) {
    try {
      co_await service->recoverPendingOperations();
      co_return;
    } catch (const std::exception& error) {
      reason = error.what();
    }
    container.remove<AutotrackingReviewService>();
    service->dispose();
  }
  if (logger) logger->error("[DI] Autotracking review is unavailable: " + reason);
}

Task<void> disposeAutotrackingReview(ServiceContainer& container) {
  if (!container.isRegistered<AutotrackingReviewService>()) co_return;
  container.resolve<AutotrackingReviewService>()->dispose();
}

}  // namespace qv
