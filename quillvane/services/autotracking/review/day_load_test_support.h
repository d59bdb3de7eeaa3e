// Test support for the day load: the review service over a real review
// store file (its writes counted) and the real Epoch store of
// EpochCorrectionWorld, with readers of what a load published and timed.
#pragma once

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quillvane/bloc/testing/epoch_correction_world.h"
#include "quillvane/services/autotracking/review/review_service.h"

namespace qv::autotracking::review_test {

class ReviewDayLoadWorld : public qv::test::EpochCorrectionWorld {
 protected:
  // The Epoch store, its gateway, the review store and the service.
  void openService(std::shared_ptr<AutotrackingReviewSource> source, const std::string& profileId,
                   std::shared_ptr<AppLogger> logger = nullptr) {
    makeStore();
    gateway_ = std::make_shared<EpochsBlocAutotrackingEpochGateway>(store_);
    reviewStore_ = std::make_shared<SqliteAutotrackingReviewStore>(
        SqliteAutotrackingReviewStore::databasePathFor(dir_.path()), [this](std::string_view sql) {
          if (sql.starts_with("INSERT") || sql.starts_with("UPDATE") || sql.starts_with("DELETE")) ++writes_;
        });
    service_ = AutotrackingReviewService::create(policy_, gateway_, profileId, std::move(source), reviewStore_,
                                                 std::move(logger));
  }
  void TearDown() override {
    if (service_) service_->dispose();
    if (reviewStore_) reviewStore_->close();
    qv::test::EpochCorrectionWorld::TearDown();
  }

  AutotrackingReviewState loadDay(Instant asOf, AutotrackingDayWindow window) {
    return runTask(service_->loadDay(asOf, window));
  }
  std::string loadDayRefusal(Instant asOf, AutotrackingDayWindow window) {
    return qv::test::refusal([](std::shared_ptr<AutotrackingReviewService> service, Instant asOf,
                                AutotrackingDayWindow window) -> Task<void> {
      co_await service->loadDay(asOf, window);
    }(service_, asOf, window));
  }
  static std::vector<std::string> idsOf(const AutotrackingReviewState& state) {
    std::vector<std::string> ids;
    for (const auto& span : state.suggestions) ids.push_back(span.id);
    return ids;
  }
  std::vector<std::string> phases() const {
    std::vector<std::string> names;
    for (const auto& [name, duration] : service_->lastOperationTiming()->phases) names.push_back(name);
    return names;
  }
  std::vector<std::string> counters() const {
    std::vector<std::string> names;
    for (const auto& [name, value] : service_->lastOperationTiming()->counters) names.push_back(name);
    return names;
  }
  std::optional<std::int64_t> counter(const std::string& name) const {
    for (const auto& [key, value] : service_->lastOperationTiming()->counters) {
      if (key == name) return value;
    }
    return std::nullopt;
  }
  bool ranPhase(const std::string& name) const {
    const auto names = phases();
    return std::find(names.begin(), names.end(), name) != names.end();
  }
  std::int64_t revision() { return service_->acceptedEvidenceRevision().value(); }

  ValueNotifier<std::shared_ptr<const AutotrackingPrivacyPolicy>> policy_{
      std::make_shared<const AutotrackingPrivacyPolicy>()};
  std::shared_ptr<EpochsBlocAutotrackingEpochGateway> gateway_;
  std::shared_ptr<SqliteAutotrackingReviewStore> reviewStore_;
  std::shared_ptr<AutotrackingReviewService> service_;
  int writes_ = 0;
};

}  // namespace qv::autotracking::review_test
