// Test-only: a review service over a real review store file and a real
// Epoch store, fed by a source that materializes the drafts a test sets, on
// 2026-03-10 (UTC).
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quillvane/bloc/testing/epoch_correction_world.h"
#include "quillvane/services/autotracking/review/review_identity_test_support.h"
#include "quillvane/services/autotracking/review/review_service.h"
#include "quillvane/services/autotracking/review/review_source_test_support.h"
#include "quillvane/services/keys/testing/key_manager_world.h"
#include "quillvane_schema/database/autotracking_native_config.h"
#include "testing/fakes/in_memory_secure_storage.h"

namespace qv::autotracking::review_test {

// The Epoch store of a crash case's child over the parent's entries file;
// beforePersonalWrite runs before each Epoch write (where a child is killed).
struct CrashChildEpochStore {
  std::unique_ptr<keys::test::KeyManagerWorld> world;
  std::shared_ptr<EpochsBloc> epochs;
};

inline CrashChildEpochStore openCrashChildEpochStore(const std::string& entries,
                                                     std::function<Task<void>()> beforePersonalWrite) {
  std::shared_ptr<schema::Database> database =
      schema::Database::withConfig(std::make_shared<schema::AutotrackingNativeSqliteConfig>(entries));
  CrashChildEpochStore store;
  store.world.reset(
      new keys::test::KeyManagerWorld{{.database = database}, std::make_shared<test::InMemorySecureStorage>()});
  std::shared_ptr<keys::EpochKeyManager> manager(store.world->newManager());
  EpochsBlocCollaborators collaborators;
  collaborators.database = database;
  collaborators.workspaceFilterBloc = std::make_shared<WorkspaceFilterBloc>();
  collaborators.keyManager = manager;
  collaborators.privacyService = epochs::EpochPrivacyService::overKeyManager(manager);
  collaborators.log = std::make_shared<AppLogger>(LogLevel::error, std::make_shared<keys::test::LinesSink>());
  collaborators.readEncryptionEnabledForTesting = [] { return false; };
  collaborators.personalMutationGuard = std::move(beforePersonalWrite);
  store.epochs = EpochsBloc::create(std::move(collaborators));
  return store;
}

inline const Instant kAcceptanceDay = parseIso8601("2026-03-10T00:00:00.000Z");
inline Instant dayAt(int hour, int minute = 0) {
  return kAcceptanceDay + std::chrono::hours(hour) + std::chrono::minutes(minute);
}
inline AutotrackingDayWindow acceptanceDay() {
  return AutotrackingDayWindow(kAcceptanceDay, kAcceptanceDay + std::chrono::hours(24));
}

class FixedDraftsSource final : public AutotrackingReviewSourceWithoutEdits {
 public:
  std::string reviewInterpretation() const override { return interpretation; }
  std::optional<Instant> automatedControlSince() const override { return std::nullopt; }
  Task<std::shared_ptr<AutotrackingEpochOperationCoordinator>> correctionOperationCoordinator() override {
    co_return nullptr;
  }
  Task<AutotrackingSanitizedReviewSnapshot> materialize(Instant, std::vector<AutotrackingCommittedSpan>,
                                                        AutotrackingDayWindow, std::set<std::string>) override {
    AutotrackingSanitizedReviewSnapshot snapshot;
    snapshot.suggestions = drafts;
    snapshot.freshness = AutotrackingProjectionFreshness{dayAt(12), dayAt(12)};
    co_return snapshot;
  }
  Task<AutotrackingSummarySnapshot> summarize(Instant, std::vector<AutotrackingCommittedSpan>,
                                              AutotrackingSummaryWindow) override {
    co_return AutotrackingSummarySnapshot{};
  }
  const std::optional<AutotrackingReviewSourceMaterializationDiagnostics>& lastMaterializationDiagnostics()
      const override {
    return diagnostics_;
  }

  std::vector<AutotrackingSanitizedSuggestion> drafts;
  std::string interpretation = kInterpretation;

 private:
  std::optional<AutotrackingReviewSourceMaterializationDiagnostics> diagnostics_;
};

class ReviewServiceWorld : public test::EpochCorrectionWorld {
 protected:
  void open() {
    makeStore();
    gateway_ = std::make_shared<EpochsBlocAutotrackingEpochGateway>(store_);
    reviewStore_ = std::make_shared<SqliteAutotrackingReviewStore>(
        SqliteAutotrackingReviewStore::databasePathFor(dir_.path()), [this](std::string_view sql) {
          const std::string text(sql);
          if (text.starts_with("INSERT") || text.starts_with("UPDATE") || text.starts_with("DELETE")) ++reviewWrites_;
        });
    service_ = AutotrackingReviewService::create(policy_, gateway_, kProfile, source_, reviewStore_);
  }
  void TearDown() override {
    if (service_) service_->dispose();
    if (reviewStore_) reviewStore_->close();
    EpochCorrectionWorld::TearDown();
  }

  AutotrackingReviewState load(Instant asOf = dayAt(13)) { return runTask(service_->loadDay(asOf, acceptanceDay())); }
  static std::vector<std::string> idsOf(const AutotrackingReviewState& state) {
    std::vector<std::string> ids;
    for (const auto& span : state.suggestions) ids.push_back(span.id);
    return ids;
  }
  // The visible id of the suggestion that starts at start.
  std::string shownAt(Instant start) {
    for (const auto& span : service_->state().value().suggestions) {
      if (span.start == start) return span.id;
    }
    ADD_FAILURE() << "no suggestion shown at that start";
    return "";
  }

  struct Accepted {
    AutotrackingAcceptanceOutcome outcome;
    std::vector<AutotrackingCompositeEpochReceipt> receipts;
  };
  Accepted accept(const std::string& id, std::vector<std::string> absorbed = {},
                  std::optional<AutotrackingPendingMapping> pending = std::nullopt) {
    auto receipts = std::make_shared<std::vector<AutotrackingCompositeEpochReceipt>>();
    std::function<void(const AutotrackingCompositeEpochReceipt&)> keep =
        [receipts](const AutotrackingCompositeEpochReceipt& receipt) { receipts->push_back(receipt); };
    AutotrackingAcceptanceOutcome outcome =
        runTask(service_->acceptWithUndo(id, std::move(absorbed), keep, std::move(pending)));
    return {outcome, *receipts};
  }
  std::string acceptError(const std::string& id, std::vector<std::string> absorbed = {},
                          std::optional<AutotrackingPendingMapping> pending = std::nullopt) {
    return test::refusal([](std::shared_ptr<AutotrackingReviewService> service, std::string id,
                            std::vector<std::string> absorbed,
                            std::optional<AutotrackingPendingMapping> pending) -> Task<void> {
      co_await service->acceptSuggestion(id, absorbed, pending);
    }(service_, id, std::move(absorbed), std::move(pending)));
  }
  std::string refusalOf(Task<void> task) { return test::refusal(std::move(task)); }

  std::optional<AutotrackingStoredSuggestion> record(const std::string& id) {
    auto found = reviewStore_->readDecisions({id});
    const auto* held = found.find(id);
    return held ? std::optional(*held) : std::nullopt;
  }
  std::int64_t liveEpochs() { return count("SELECT COUNT(*) AS n FROM epochs WHERE is_deleted = 0"); }
  std::int64_t epochRows() { return count("SELECT COUNT(*) AS n FROM epochs"); }

  ValueNotifier<std::shared_ptr<const AutotrackingPrivacyPolicy>> policy_{
      std::make_shared<const AutotrackingPrivacyPolicy>()};
  std::shared_ptr<FixedDraftsSource> source_ = std::make_shared<FixedDraftsSource>();
  std::shared_ptr<EpochsBlocAutotrackingEpochGateway> gateway_;
  std::shared_ptr<SqliteAutotrackingReviewStore> reviewStore_;
  std::shared_ptr<AutotrackingReviewService> service_;
  int reviewWrites_ = 0;
};

}  // namespace qv::autotracking::review_test
