#include "quillvane/services/epochs/reencryption/historical_reencryption_worker.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "base/async/detach.h"
#include "base/async/sleep.h"
#include "quillvane/services/access/personal_authority_reconstruction_sync_exception.h"
#include "quillvane/services/keys/epoch_key_manager.h"
#include "quillvane/services/keys/remote/key_wrap_remote_service.h"
#include "quillvane/services/profile/local_recovery_pending_exception.h"
#include "quillvane_crypto/errors.h"
#include "quillvane_schema/database/database.h"

namespace qv::epochs {

namespace {

using Ticket = HistoricalReencryptionTicket;
using Status = HistoricalReencryptionWorkerStatus;

constexpr char kLostWorkspaceAccess[] = "lost_workspace_access";
constexpr char kRetryableFailure[] = "retryable_failure";
constexpr char kLocalDbFailure[] = "local_db_failure";
constexpr char kMissingTarget[] = "missing_target_active_dek";
constexpr char kNonRetryableFailure[] = "non_retryable_failure";
// A fifth of the 300 s lease the ticket client asks for.
constexpr Duration kLeaseRenewalInterval = std::chrono::seconds(60);

// What a failure means to a run.
struct Failure {
  enum class Kind { hold, api, state, other } kind = Kind::other;
  int status = 0;
  std::string text;  // the text form
};

Failure classify(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const LocalRecoveryPendingException& hold) {
    return {Failure::Kind::hold, 0, hold.what()};
  } catch (const PersonalAuthorityReconstructionSyncException& hold) {
    return {Failure::Kind::hold, 0, hold.what()};
  } catch (const HistoricalReencryptionTicketApiException& refused) {
    return {Failure::Kind::api, refused.statusCode(), refused.what()};
  } catch (const crypto::StateError& state) {
    return {Failure::Kind::state, 0, state.what()};
  } catch (const schema::StateError& state) {
    return {Failure::Kind::state, 0, state.what()};
  } catch (const std::exception& other) {
    return {Failure::Kind::other, 0, other.what()};
  } catch (...) {
    return {Failure::Kind::other, 0, "Unknown error"};
  }
}

bool isWorkspace(const Ticket& ticket) { return ticket.scope == HistoricalReencryptionScope::workspace; }

HistoricalReencryptionWorkerResult blocked(Ticket ticket, std::string code) {
  return {Status::blocked, std::move(ticket), std::move(code)};
}

// A programming fault rather than a failed check: raised, never a blocker.
bool isProgrammingError(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const crypto::ArgumentError&) {
    return true;
  } catch (const crypto::StateError&) {
    return true;
  } catch (const std::logic_error&) {
    return true;
  } catch (const std::exception&) {
    return false;
  } catch (...) {
    return true;
  }
}

// A sync pass that did not upload the rewritten rows: the ticket waits.
class SyncNotConfirmedError : public std::runtime_error {
 public:
  SyncNotConfirmedError() : std::runtime_error("Sync pass did not upload the rewritten epochs") {}
};

}  // namespace

std::string_view statusName(HistoricalReencryptionWorkerStatus status) {
  switch (status) {
    case Status::noTicket:
      return "noTicket";
    case Status::blocked:
      return "blocked";
    case Status::partial:
      return "partial";
    case Status::complete:
      return "complete";
  }
  return "noTicket";
}

const HistoricalReencryptionWorkerResult& HistoricalReencryptionWorkerResult::noTicket() {
  static const HistoricalReencryptionWorkerResult result{};
  return result;
}

double HistoricalReencryptionLiveProgress::progress() const {
  if (total < 1) return 0.0;
  return std::clamp(static_cast<double>(processed) / static_cast<double>(total), 0.0, 1.0);
}

// The run's view of the rewrite: the last state the re-encryptor published
// for the source key in progress, and how many keys are done before it.
struct HistoricalReencryptionWorker::RunState {
  std::optional<ReencryptionState> last;
  std::int64_t sourcesFinished = 0;
  Instant lastRenewal;
};

HistoricalReencryptionWorker::HistoricalReencryptionWorker(HistoricalReencryptionWorkerCollaborators collaborators)
    : with_(std::move(collaborators)) {}

bool HistoricalReencryptionWorker::canClaim(const Ticket& ticket) const {
  return ticket.claimableBy(with_.clientId, with_.clock->now());
}

Task<HistoricalReencryptionWorkerResult> HistoricalReencryptionWorker::runOnce(bool notifyOutcome) {
  std::shared_ptr<HistoricalReencryptionWorker> self = shared_from_this();
  auto start = [self, notifyOutcome]() { return self->run(notifyOutcome); };
  co_return co_await run_.run(0, std::move(start));
}

Task<HistoricalReencryptionWorkerResult> HistoricalReencryptionWorker::run(bool notifyOutcome) {
  Result result = co_await runSteps();
  if (notifyOutcome) outcomes_.add(result);
  co_return result;
}

Task<std::vector<HistoricalReencryptionTicket>> HistoricalReencryptionWorker::discoverTickets() {
  std::vector<Ticket> tickets = co_await with_.tickets->listTickets(HistoricalReencryptionScope::personal);
  std::vector<std::string> workspaceIds;
  if (with_.fetchWorkspaceIds) workspaceIds = co_await with_.fetchWorkspaceIds();
  for (const std::string& workspaceId : workspaceIds) {
    try {
      std::vector<Ticket> listed =
          co_await with_.tickets->listTickets(HistoricalReencryptionScope::workspace, workspaceId);
      tickets.insert(tickets.end(), listed.begin(), listed.end());
    } catch (const HistoricalReencryptionTicketApiException& refused) {
      if (refused.statusCode() != 403) throw;
    }
  }
  co_return tickets;
}

Task<void> HistoricalReencryptionWorker::personalGuard(const Ticket& ticket) {
  if (isWorkspace(ticket) || !with_.personalMutationGuard) co_return;
  co_await with_.personalMutationGuard();
}

Task<std::optional<HistoricalReencryptionTicket>> HistoricalReencryptionWorker::chooseTicket() {
  std::vector<Ticket> tickets = co_await discoverTickets();
  for (Ticket& ticket : tickets) {
    if (!canClaim(ticket)) continue;
    std::exception_ptr refusal;
    try {
      co_await personalGuard(ticket);
    } catch (...) {
      refusal = std::current_exception();
    }
    if (!refusal) co_return std::move(ticket);
    if (classify(refusal).kind != Failure::Kind::hold) std::rethrow_exception(refusal);
  }
  co_return std::nullopt;
}

// The whole run: choose, claim, preflight, then the rewrite.
Task<HistoricalReencryptionWorkerResult> HistoricalReencryptionWorker::runSteps() {
  std::optional<Ticket> chosen = co_await chooseTicket();
  if (!chosen) co_return Result::noTicket();

  Ticket claimed;
  std::exception_ptr claimFailure;
  try {
    co_await personalGuard(*chosen);
    claimed = co_await with_.tickets->claimTicket(chosen->id, with_.clientId);
  } catch (...) {
    claimFailure = std::current_exception();
  }
  if (claimFailure) {
    const Failure failure = classify(claimFailure);
    if (failure.kind == Failure::Kind::hold) co_return Result::noTicket();
    if (failure.kind == Failure::Kind::api && failure.status == 409) co_return Result::noTicket();
    if (failure.kind == Failure::Kind::api && failure.status == 403 && isWorkspace(*chosen)) {
      co_return blocked(*chosen, kLostWorkspaceAccess);
    }
    std::rethrow_exception(claimFailure);
  }

  std::optional<Blocker> found;
  std::exception_ptr preflightFailure;
  try {
    co_await personalGuard(claimed);
    found = co_await preflight(claimed);
  } catch (...) {
    preflightFailure = std::current_exception();
  }
  if (preflightFailure) {
    if (classify(preflightFailure).kind == Failure::Kind::hold) co_return Result::noTicket();
    std::rethrow_exception(preflightFailure);
  }
  if (found) co_return co_await reportBlocker(claimed, std::move(*found));

  auto state = std::make_shared<RunState>();
  std::shared_ptr<HistoricalReencryptionWorker> self = shared_from_this();
  Subscription subscription = with_.reencryptor->state().listen(
      [self, claimed, state](const ReencryptionState& value) { self->onReencryptionState(claimed, state, value); });
  StepEnd end;
  std::exception_ptr runFailure;
  try {
    end = co_await rewriteSyncAndComplete(claimed, state);
  } catch (...) {
    runFailure = std::current_exception();
  }
  subscription.cancel();
  if (runFailure) co_return co_await afterFailure(claimed, runFailure);
  if (end.blocker) co_return co_await reportBlocker(claimed, std::move(*end.blocker));
  co_return *end.result;
}

Task<std::optional<HistoricalReencryptionWorker::Blocker>> HistoricalReencryptionWorker::preflight(
    const Ticket& ticket) {
  co_await personalGuard(ticket);
  const bool syncActive = with_.isHttpSyncActive && co_await with_.isHttpSyncActive();
  if (!syncActive) {
    co_return Blocker{"sync_disabled", "HTTP sync is not active; rewritten rows cannot upload yet"};
  }
  std::optional<std::string> currentUserId = co_await with_.keyManager->getCurrentUserId();
  if (currentUserId && currentUserId->empty()) currentUserId.reset();
  std::optional<Blocker> owner;
  if (isWorkspace(ticket)) {
    owner = co_await workspacePreflight(ticket);
  } else {
    owner = co_await personalPreflight(ticket, currentUserId);
  }
  if (owner) co_return owner;
  for (const std::string& source : ticket.sourceDekIds) {
    const bool resolves = co_await resolvesOnDevice(ticket, source);
    if (!resolves) co_return Blocker{"missing_source_dek", "Source DEK " + source + " is unavailable on this device"};
  }
  const bool targetResolves = co_await resolvesOnDevice(ticket, ticket.targetDekId);
  if (!targetResolves) co_return Blocker{kMissingTarget, "Target active DEK is unavailable on this device"};
  co_return std::nullopt;
}

Task<std::optional<HistoricalReencryptionWorker::Blocker>> HistoricalReencryptionWorker::workspacePreflight(
    const Ticket& ticket) {
  if (!ticket.workspaceId || ticket.workspaceId->empty()) {
    co_return Blocker{"non_retryable_failure", "Workspace ticket is missing workspace_id"};
  }
  std::vector<std::string> workspaceIds;
  if (with_.fetchWorkspaceIds) workspaceIds = co_await with_.fetchWorkspaceIds();
  if (std::find(workspaceIds.begin(), workspaceIds.end(), *ticket.workspaceId) == workspaceIds.end()) {
    co_return Blocker{kLostWorkspaceAccess, "This device no longer has workspace authority"};
  }
  std::optional<crypto::ActiveDekPointer> pointer;
  std::exception_ptr fetchFailure;
  try {
    pointer = co_await with_.remote->fetchActiveWorkspaceDekPointer(*ticket.workspaceId);
  } catch (...) {
    fetchFailure = std::current_exception();
  }
  if (fetchFailure) {
    if (isProgrammingError(fetchFailure)) std::rethrow_exception(fetchFailure);
    co_return Blocker{kLostWorkspaceAccess, "Workspace active DEK could not be verified"};
  }
  if (!pointer || pointer->dekId != ticket.targetDekId) {
    co_return Blocker{kMissingTarget, "Target workspace DEK is not the current active DEK"};
  }
  co_return std::nullopt;
}

Task<std::optional<HistoricalReencryptionWorker::Blocker>> HistoricalReencryptionWorker::personalPreflight(
    const Ticket& ticket, std::optional<std::string> currentUserId) {
  if (ticket.userId && currentUserId && *ticket.userId != *currentUserId) {
    co_return Blocker{"non_retryable_failure", "Ticket belongs to a different personal owner"};
  }
  std::optional<std::string> owner = ticket.userId ? ticket.userId : currentUserId;
  std::optional<crypto::ActiveDekPointer> pointer = co_await with_.remote->fetchActivePersonalDekPointer(owner);
  if (!pointer || pointer->dekId != ticket.targetDekId) {
    co_return Blocker{kMissingTarget, "Target personal DEK is not the current active DEK"};
  }
  co_return std::nullopt;
}

Task<bool> HistoricalReencryptionWorker::resolvesOnDevice(const Ticket& ticket, std::string dekId) {
  schema::EpochEntity probe;
  probe.id = "";
  probe.start = with_.clock->now();
  probe.userId = ticket.userId.value_or("");
  probe.isEncrypted = true;
  probe.dekId = std::move(dekId);
  probe.visibility = isWorkspace(ticket) ? "team" : "private";
  probe.workspaceId = ticket.workspaceId;
  const crypto::DekResolutionResult result = co_await with_.keyManager->resolveDekForEpoch(std::move(probe));
  co_return result.status == crypto::DekResolutionStatus::ok && result.key.has_value();
}

void HistoricalReencryptionWorker::onReencryptionState(const Ticket& claimed, const std::shared_ptr<RunState>& state,
                                                       const ReencryptionState& value) {
  state->last = value;
  if (value.total <= 0) return;
  live_progress_.add(HistoricalReencryptionLiveProgress{claimed.id, value.processed, value.total, value.error});
  std::string message = "rewriting local epochs " + std::to_string(value.processed) + "/" + std::to_string(value.total);
  if (value.error && !value.error->empty()) message += ": " + *value.error;
  detach(reportLiveProgress(shared_from_this(), claimed, state->sourcesFinished,
                            static_cast<std::int64_t>(claimed.sourceDekIds.size()), std::move(message)));
}

// Before each batch: once a fifth of the lease has passed, the renewal is
// awaited, so a refused one stops the rewrite before anything more is written.
Task<void> HistoricalReencryptionWorker::holdLease(std::shared_ptr<HistoricalReencryptionWorker> self, Ticket claimed,
                                                   std::shared_ptr<RunState> state) {
  if (self->with_.clock->now() - state->lastRenewal < kLeaseRenewalInterval) co_return;
  co_await self->renewLease(claimed, *state);
}

Task<void> HistoricalReencryptionWorker::renewLease(const Ticket& claimed, RunState& state) {
  co_await personalGuard(claimed);
  co_await with_.tickets->heartbeat(claimed.id, with_.clientId, claimed.generation);
  state.lastRenewal = with_.clock->now();
}

Task<void> HistoricalReencryptionWorker::reportLiveProgress(std::shared_ptr<HistoricalReencryptionWorker> self,
                                                            Ticket claimed, std::int64_t processed,
                                                            std::int64_t total, std::string message) {
  std::exception_ptr failure;
  try {
    co_await self->personalGuard(claimed);
    co_await self->with_.tickets->progress(claimed.id, self->with_.clientId, claimed.generation, std::move(message),
                                           processed, total);
  } catch (const LocalRecoveryPendingException&) {
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) self->with_.log->trace("[HistoricalReencryption] progress failed: " + classify(failure).text);
}

Task<HistoricalReencryptionWorker::StepEnd> HistoricalReencryptionWorker::rewriteSyncAndComplete(
    Ticket claimed, std::shared_ptr<RunState> state) {
  const std::int64_t sourceCount = static_cast<std::int64_t>(claimed.sourceDekIds.size());
  const std::string scope = isWorkspace(claimed) ? "tk" : "umk";
  for (std::int64_t i = 0; i < sourceCount; ++i) {
    // A lease renewal per source key, and more between its batches.
    co_await renewLease(claimed, *state);
    state->last.reset();
    state->sourcesFinished = i;
    std::shared_ptr<HistoricalReencryptionWorker> self = shared_from_this();
    std::function<Task<void>()> beforeBatch = [self, claimed, state]() { return holdLease(self, claimed, state); };
    Task<bool> rewrite = with_.reencryptor->reencryptEpochs(
        claimed.targetDekId, claimed.sourceDekIds[static_cast<std::size_t>(i)], scope, claimed.workspaceId,
        std::move(beforeBatch));
    const bool finished = co_await std::move(rewrite);
    // Lets every state the re-encryptor published reach the listener.
    co_await sleepFor(Duration(0));
    if (!finished) {
      // A row whose payload is bound to another identity fails every retry
      // alike: name it, rather than call the run interrupted.
      if (state->last && state->last->bindingMismatchEpochId) {
        co_return StepEnd{std::nullopt, Blocker{kNonRetryableFailure, "Epoch " + *state->last->bindingMismatchEpochId +
                                                                          " cannot be re-encrypted: its sealed payload "
                                                                          "does not match its record"}};
      }
      co_return StepEnd{std::nullopt, Blocker{kRetryableFailure, "Local historical re-encryption was interrupted"}};
    }
    if (state->last && state->last->processed < state->last->total) {
      co_return StepEnd{std::nullopt, Blocker{kLocalDbFailure, "Local rewrite finished only " +
                                                                   std::to_string(state->last->processed) + " of " +
                                                                   std::to_string(state->last->total) +
                                                                   " matching epoch(s)"}};
    }
    co_await postRewriteProgress(claimed, i + 1, sourceCount);
  }
  co_await personalGuard(claimed);
  const bool synced = co_await with_.requestSync();
  // Completing before the rows reached the backend would close the ticket
  // on rows still under the old keys there.
  if (!synced) throw SyncNotConfirmedError();
  co_await personalGuard(claimed);
  Ticket done = co_await with_.tickets->complete(claimed.id, with_.clientId, claimed.generation);
  const Status status = done.status == "complete" ? Status::complete : Status::partial;
  co_return StepEnd{Result{status, std::move(done), std::nullopt}, std::nullopt};
}

Task<void> HistoricalReencryptionWorker::postRewriteProgress(const Ticket& claimed, std::int64_t processed,
                                                             std::int64_t total) {
  std::exception_ptr failure;
  try {
    co_await personalGuard(claimed);
    co_await with_.tickets->progress(claimed.id, with_.clientId, claimed.generation, "source DEK rewritten locally",
                                     processed, total);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) with_.log->trace("[HistoricalReencryption] post-rewrite progress failed: " + classify(failure).text);
}

Task<HistoricalReencryptionWorkerResult> HistoricalReencryptionWorker::reportBlocker(const Ticket& claimed,
                                                                                     Blocker blocker) {
  std::exception_ptr failure;
  try {
    co_await personalGuard(claimed);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    if (classify(failure).kind == Failure::Kind::hold) co_return Result::noTicket();
    std::rethrow_exception(failure);
  }
  Ticket reported;
  try {
    reported = co_await with_.tickets->blocker(claimed.id, blocker.code, blocker.message, with_.clientId,
                                               claimed.generation);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    const Failure kind = classify(failure);
    if (kind.kind == Failure::Kind::api && kind.status == 403 && isWorkspace(claimed)) {
      co_return blocked(claimed, kLostWorkspaceAccess);
    }
    std::rethrow_exception(failure);
  }
  co_return blocked(std::move(reported), std::move(blocker.code));
}

Task<HistoricalReencryptionWorkerResult> HistoricalReencryptionWorker::afterFailure(const Ticket& claimed,
                                                                                    std::exception_ptr error) {
  const Failure failure = classify(error);
  if (failure.kind == Failure::Kind::hold) co_return Result::noTicket();
  if (failure.kind == Failure::Kind::api && failure.status == 403 && isWorkspace(claimed)) {
    co_return blocked(claimed, kLostWorkspaceAccess);
  }
  if (failure.kind == Failure::Kind::api && failure.status == 409) co_return Result::noTicket();
  Blocker blocker{failure.kind == Failure::Kind::state ? kLocalDbFailure : kRetryableFailure, failure.text};
  co_return co_await reportBlocker(claimed, std::move(blocker));
}

}  // namespace qv::epochs
