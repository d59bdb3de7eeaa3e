#include "quillvane/services/autotracking/review/review_service.h"

#include <exception>

#include "quillvane/services/autotracking/review/sqlite_review_coherence.h"
#include "tracking_contracts/errors.h"

namespace qv::autotracking {

std::shared_ptr<AutotrackingReviewService> AutotrackingReviewService::create(
    ChangeNotifier& privacyPolicy, std::shared_ptr<EpochsBlocAutotrackingEpochGateway> gateway, std::string profileId,
    std::shared_ptr<AutotrackingReviewSource> source, std::shared_ptr<SqliteAutotrackingReviewStore> store,
    std::shared_ptr<AppLogger> logger) {
  auto service = std::make_shared<AutotrackingReviewService>(Passkey{}, privacyPolicy, std::move(gateway),
                                                             std::move(profileId), std::move(source),
                                                             std::move(store));
  service->logger_ = std::move(logger);
  std::weak_ptr<AutotrackingReviewService> weak = service;
  service->privacyPolicySubscription_ = privacyPolicy.addListener([weak] {
    if (auto alive = weak.lock()) alive->notifyAcceptedEpochSourceChanged();
  });
  return service;
}

std::shared_ptr<AutotrackingReviewService> AutotrackingReviewService::create(
    ValueNotifier<std::shared_ptr<const AutotrackingPrivacyPolicy>>& privacyPolicy,
    std::shared_ptr<EpochsBlocAutotrackingEpochGateway> gateway, std::string profileId,
    std::shared_ptr<AutotrackingReviewSource> source, std::shared_ptr<SqliteAutotrackingReviewStore> store,
    std::shared_ptr<AppLogger> logger) {
  ChangeNotifier& notifier = privacyPolicy;
  auto service = create(notifier, std::move(gateway), std::move(profileId), std::move(source), std::move(store),
                        std::move(logger));
  // The notifier outlives the service, as its subscription already requires.
  service->readPrivacyPolicy_ = [&privacyPolicy] { return privacyPolicy.value(); };
  return service;
}

AutotrackingReviewService::AutotrackingReviewService(Passkey, ChangeNotifier&,
                                                     std::shared_ptr<EpochsBlocAutotrackingEpochGateway> gateway,
                                                     std::string profileId,
                                                     std::shared_ptr<AutotrackingReviewSource> source,
                                                     std::shared_ptr<SqliteAutotrackingReviewStore> store)
    : profileId_(std::move(profileId)),
      source_(std::move(source)),
      gateway_(std::move(gateway)),
      store_(std::move(store)) {}

Task<void> AutotrackingReviewService::recoverPendingOperations() {
  std::function<Task<void>()> nothing = []() -> Task<void> { co_return; };
  co_await serial(std::move(nothing), AutotrackingSerialOptions{.invalidatesEvidence = false});
}

void AutotrackingReviewService::notifyAcceptedEpochSourceChanged() {
  if (life_->disposed) return;
  acceptedEvidenceRevision_.setValue(acceptedEvidenceRevision_.value() + 1);
}

void AutotrackingReviewService::dispose() {
  if (life_->disposed) return;
  notifyAcceptedEpochSourceChanged();
  life_->disposed = true;
  privacyPolicySubscription_ = Subscription();
  state_.dispose();
}

std::function<bool()> AutotrackingReviewService::guardContext(std::function<bool()> isCurrent) const {
  std::optional<Guard> enclosing = currentValue(guardKey_);
  std::shared_ptr<const Life> life = life_;
  return [life, enclosing = std::move(enclosing), isCurrent = std::move(isCurrent)] {
    if (life->disposed) return false;
    if (enclosing && *enclosing && !(*enclosing)()) return false;
    return isCurrent ? isCurrent() : true;
  };
}

void AutotrackingReviewService::checkActive() const {
  if (life_->disposed) throw tracking::StateError("Autotracking review profile is detached.");
  std::optional<Guard> guard = currentValue(guardKey_);
  if (guard && *guard && !(*guard)()) throw EpochStaleWriteException();
}

Task<void> AutotrackingReviewService::runSerialBody(std::shared_ptr<AutotrackingReviewService> self,
                                                    std::function<Task<void>()> body,
                                                    AutotrackingSerialOptions options) {
  self->checkActive();
  if (options.invalidatesEvidence) self->notifyAcceptedEpochSourceChanged();
  try {
    co_await self->recoverCoherentOperations();
    self->checkActive();
    co_await self->runOperation(std::move(body), options);
    self->checkActive();
  } catch (...) {
    if (options.invalidatesEvidence) self->notifyAcceptedEpochSourceChanged();
    throw;
  }
  if (options.invalidatesEvidence) self->notifyAcceptedEpochSourceChanged();
}

Task<void> AutotrackingReviewService::recoverCoherentOperations() {
  // Nested inside a running coherent operation: its own journal is open.
  if (state_.coherentOperationActive()) co_return;
  const bool epochs = hasCoherentRecovery(*store_, kEpochsJournalNamespace);
  const bool corrections = hasCoherentRecovery(*store_, kCorrectionsJournalNamespace);
  if (epochs || corrections) notifyAcceptedEpochSourceChanged();
  if (epochs && gateway_) {
    CoherentRecoveryOutcome outcome =
        co_await autotracking::recoverCoherentOperations(*store_, *gateway_, kEpochsJournalNamespace, guardContext());
    noteRecovery(outcome);
    checkActive();
    currentDecisions_.clear();
  }
  if (corrections) {
    std::shared_ptr<AutotrackingEpochOperationCoordinator> partner = co_await source_->correctionOperationCoordinator();
    checkActive();
    if (partner) {
      CoherentRecoveryOutcome outcome = co_await autotracking::recoverCoherentOperations(
          *store_, *partner, kCorrectionsJournalNamespace, guardContext());
      noteRecovery(outcome);
      checkActive();
      currentDecisions_.clear();
    }
  }
}

void AutotrackingReviewService::noteRecovery(const CoherentRecoveryOutcome& outcome) {
  if (!outcome.setAside) return;
  if (logger_) {
    logger_->error("Autotracking review recovery journal set aside as " + outcome.setAside->filename().string() +
                   " (" + outcome.reason + ").");
  }
  writeBlockedMessage_ = kJournalSetAsideNotice;
}

Task<void> AutotrackingReviewService::runOperation(std::function<Task<void>()> body,
                                                   AutotrackingSerialOptions options) {
  if (!options.coherent && !options.coherentSource) {
    co_await body();
    co_return;
  }
  std::shared_ptr<AutotrackingEpochOperationCoordinator> partner;
  if (options.coherentSource) {
    partner = co_await source_->correctionOperationCoordinator();
  } else {
    partner = gateway_;
  }
  if (!partner) {
    co_await body();
    co_return;
  }
  const std::string ns = options.coherentSource ? kCorrectionsJournalNamespace : kEpochsJournalNamespace;
  // Listeners never see a state taken halfway; a failure puts back what
  // was published before.
  const AutotrackingReviewState remembered = state_.value();
  const std::optional<std::string> rememberedInterpretation = loadedInterpretation_;
  const std::map<std::string, AutotrackingStoredSuggestion> rememberedDecisions = currentDecisions_;
  state_.setCoherentOperationActive(true);
  std::exception_ptr failure;
  try {
    co_await autotracking::runCoherentOperation(*store_, *partner, ns, body, guardContext());
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    loadedInterpretation_ = rememberedInterpretation;
    currentDecisions_ = rememberedDecisions;
    state_.setValue(remembered);
  }
  state_.setCoherentOperationActive(false);
  if (!life_->disposed) state_.notifyUnlessHeld();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace qv::autotracking
