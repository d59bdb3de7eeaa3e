// AutotrackingReviewService: the one object through which a session reviews
// the automatically tracked time of its local profile. Every operation runs
// on one serial chain: it starts once all earlier ones ended, its failure
// reaches only its caller, and it runs under a guard that fails once the
// service is disposed or the review interpretation changed since the
// operation was queued. Disposal does not wait for the chain: an operation
// in flight keeps the service (and so the store) alive and fails at its
// next check. Loop thread only; build it with create().
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "base/async/context.h"
#include "base/async/notifier.h"
#include "base/async/serial_gate.h"
#include "base/async/subscription.h"
#include "base/async/task.h"
#include "quillvane/services/autotracking/autotracking_epoch_gateway.h"
#include "quillvane/services/autotracking/autotracking_review_source.h"
#include "quillvane/services/autotracking/autotracking_review_state.h"
#include "quillvane/services/autotracking/autotracking_sqlite_review_store.h"
#include "quillvane/utils/app_logger.h"

namespace qv::autotracking {

struct CoherentRecoveryOutcome;

inline constexpr const char* kJournalSetAsideNotice =
    "An interrupted review change could not be finished and was set aside; check this day before you continue.";

struct AutotrackingSerialOptions {
  bool coherent = false;
  bool coherentSource = false;
  bool invalidatesEvidence = true;
};

class AutotrackingReviewService : public std::enable_shared_from_this<AutotrackingReviewService> {
  struct Passkey {};

 public:
  // Performs no I/O; subscribes notifyAcceptedEpochSourceChanged to the
  // privacy policy.
  static std::shared_ptr<AutotrackingReviewService> create(ChangeNotifier& privacyPolicy,
                                                           std::shared_ptr<EpochsBlocAutotrackingEpochGateway> gateway,
                                                           std::string profileId,
                                                           std::shared_ptr<AutotrackingReviewSource> source,
                                                           std::shared_ptr<SqliteAutotrackingReviewStore> store,
                                                           std::shared_ptr<AppLogger> logger = nullptr);
  AutotrackingReviewService(Passkey, ChangeNotifier& privacyPolicy,
                            std::shared_ptr<EpochsBlocAutotrackingEpochGateway> gateway, std::string profileId,
                            std::shared_ptr<AutotrackingReviewSource> source,
                            std::shared_ptr<SqliteAutotrackingReviewStore> store);
  AutotrackingReviewService(const AutotrackingReviewService&) = delete;
  AutotrackingReviewService& operator=(const AutotrackingReviewService&) = delete;

  const std::string& profileId() const { return profileId_; }
  ValueNotifier<std::int64_t>& acceptedEvidenceRevision() { return acceptedEvidenceRevision_; }
  AutotrackingCoherentReviewNotifier& state() { return state_; }
  const std::optional<AutotrackingReviewOperationTiming>& lastOperationTiming() const { return lastOperationTiming_; }
  bool isDisposed() const { return life_->disposed; }
  // The sentence the next ready state carries (a recovery journal set
  // aside), if any.
  const std::optional<std::string>& writeBlockedMessage() const { return writeBlockedMessage_; }

  // Completes or discards what an interrupted coherent operation left,
  // before anything else of the session uses the service.
  Task<void> recoverPendingOperations();

  // Runs operation under a new guard of this service that also demands
  // isCurrent (when given); guarded, not serialized.
  template <class T>
  Task<T> runGuardedOperation(std::function<Task<T>()> operation, std::function<bool()> isCurrent = {}) {
    Guard guard = guardContext(std::move(isCurrent));
    Task<T> inner = operation();
    if constexpr (std::is_void_v<T>) {
      co_await withContext(guardKey_, std::move(guard), std::move(inner));
    } else {
      co_return co_await withContext(guardKey_, std::move(guard), std::move(inner));
    }
  }

  // The one entry to the chain. The interpretation is read here, at
  // enqueue time.
  template <class T>
  Task<T> serial(std::function<Task<T>()> operation, AutotrackingSerialOptions options = {});

  // Raises the revision unless disposed.
  void notifyAcceptedEpochSourceChanged();
  // Idempotent; see the class comment.
  void dispose();

  // Whether the running operation may still act: false once disposed, when
  // an enclosing guard fails, or when isCurrent answers false.
  std::function<bool()> guardContext(std::function<bool()> isCurrent = {}) const;
  // StateError "Autotracking review profile is detached." once disposed,
  // else EpochStaleWriteException when the current guard answers false.
  void checkActive() const;

 private:
  struct Life {
    bool disposed = false;
  };
  using Guard = std::function<bool()>;

  static Task<void> runSerialBody(std::shared_ptr<AutotrackingReviewService> self, std::function<Task<void>()> body,
                                  AutotrackingSerialOptions options);
  Task<void> recoverCoherentOperations();
  void noteRecovery(const CoherentRecoveryOutcome& outcome);
  Task<void> runOperation(std::function<Task<void>()> body, AutotrackingSerialOptions options);

  std::string profileId_;
  std::shared_ptr<Life> life_ = std::make_shared<Life>();
  ContextKey<Guard> guardKey_{"autotracking review guard"};
  Subscription privacyPolicySubscription_;
  ValueNotifier<std::int64_t> acceptedEvidenceRevision_{0};
  std::shared_ptr<AutotrackingReviewSource> source_;
  std::shared_ptr<EpochsBlocAutotrackingEpochGateway> gateway_;
  std::shared_ptr<SqliteAutotrackingReviewStore> store_;
  AutotrackingCoherentReviewNotifier state_;
  std::optional<AutotrackingReviewOperationTiming> lastOperationTiming_;
  SerialGate serial_;
  std::shared_ptr<AppLogger> logger_;
  std::map<std::string, AutotrackingStoredSuggestion> currentDecisions_;
  std::optional<std::string> loadedInterpretation_;
  std::optional<std::string> writeBlockedMessage_;
};

template <class T>
Task<T> AutotrackingReviewService::serial(std::function<Task<T>()> operation, AutotrackingSerialOptions options) {
  std::shared_ptr<AutotrackingReviewService> self = shared_from_this();
  const std::string queuedWith = source_->reviewInterpretation();
  std::shared_ptr<AutotrackingReviewSource> source = source_;
  Guard isCurrent = [source, queuedWith] { return source->reviewInterpretation() == queuedWith; };
  return [](std::shared_ptr<AutotrackingReviewService> self, std::function<Task<T>()> operation,
            AutotrackingSerialOptions options, Guard isCurrent) -> Task<T> {
    SerialGate::Guard turn = co_await self->serial_.acquire();
    std::optional<T> result;
    std::function<Task<void>()> body = [&result, &operation]() -> Task<void> {
      result.emplace(co_await operation());
    };
    std::function<Task<void>()> guarded = [self, body, options]() -> Task<void> {
      co_await runSerialBody(self, body, options);
    };
    co_await self->runGuardedOperation(std::move(guarded), std::move(isCurrent));
    co_return std::move(*result);
  }(std::move(self), std::move(operation), options, std::move(isCurrent));
}

template <>
inline Task<void> AutotrackingReviewService::serial(std::function<Task<void>()> operation,
                                                    AutotrackingSerialOptions options) {
  std::function<Task<bool>()> withValue = [operation = std::move(operation)]() -> Task<bool> {
    co_await operation();
    co_return true;
  };
  return [](Task<bool> inner) -> Task<void> { co_await std::move(inner); }(serial(std::move(withValue), options));
}

}  // namespace qv::autotracking
