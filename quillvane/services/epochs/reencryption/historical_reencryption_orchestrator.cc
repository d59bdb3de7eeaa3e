#include "quillvane/services/epochs/reencryption/historical_reencryption_orchestrator.h"

#include <algorithm>
#include <utility>

#include "base/async/detach.h"
#include "base/async/scheduler.h"
#include "quillvane/services/epochs/protection/protected_rows.h"

namespace qv::epochs {

namespace {

using Ticket = HistoricalReencryptionTicket;
using Kind = HistoricalReencryptionJobStateKind;
using Status = HistoricalReencryptionWorkerStatus;

Task<void> alreadyDone() { co_return; }

const Ticket* ticketWithId(const std::vector<Ticket>& tickets, const std::string& id) {
  for (const Ticket& ticket : tickets) {
    if (ticket.id == id) return &ticket;
  }
  return nullptr;
}

}  // namespace

HistoricalReencryptionUiState HistoricalReencryptionUiState::copyWith(Kind newKind, Changes changes) const {
  HistoricalReencryptionUiState next = *this;
  next.kind = newKind;
  if (changes.clearLiveProgress) {
    next.liveProgress.reset();
  } else if (changes.liveProgress) {
    next.liveProgress = std::move(changes.liveProgress);
  }
  if (changes.clearBlockerCode) next.blockerCode.reset();
  if (changes.clearError) next.error = nullptr;
  return next;
}

std::string HistoricalReencryptionUiState::errorText() const {
  if (!error) return {};
  return protectionFailureText(error);
}

HistoricalReencryptionOrchestrator::HistoricalReencryptionOrchestrator(
    std::shared_ptr<HistoricalReencryptionWorker> worker)
    : worker_(std::move(worker)) {
  // The subscriptions end with this object, so the listeners may hold it bare.
  progress_subscription_ = worker_->liveProgressStream().listen(
      [this](const HistoricalReencryptionLiveProgress& progress) { onLiveProgress(progress); });
  outcome_subscription_ =
      worker_->outcomeStream().listen([this](const HistoricalReencryptionWorkerResult&) { onOutcome(); });
}

void HistoricalReencryptionOrchestrator::emit(UiState next) {
  if (disposed_) return;
  state_ = std::move(next);
  if (!states_closed_) states_.add(state_);
  syncStatusRefreshTimer();
}

Task<void> HistoricalReencryptionOrchestrator::refresh() {
  if (disposed_ || job_running_) return alreadyDone();
  if (refresh_in_flight_) return refresh_in_flight_->future();
  // The refresh may end inside detach(): hold its completer here.
  auto started = std::make_shared<Completer<void>>();
  refresh_in_flight_ = started;
  detach(refreshInFlight(shared_from_this(), started));
  return started->future();
}

Task<void> HistoricalReencryptionOrchestrator::refreshInFlight(std::shared_ptr<HistoricalReencryptionOrchestrator> self,
                                                               std::shared_ptr<Completer<void>> done) {
  try {
    co_await self->refreshOnce();
  } catch (...) {
    // A refresh publishes its own failures; a listener's is not the caller's.
  }
  if (self->refresh_in_flight_ == done) self->refresh_in_flight_.reset();
  done->complete();
}

Task<void> HistoricalReencryptionOrchestrator::refreshOnce() {
  const std::int64_t generation = run_generation_;
  emit(state_.copyWith(Kind::loading, {.clearError = true}));
  std::vector<Ticket> tickets;
  std::exception_ptr failure;
  try {
    tickets = co_await worker_->discoverTickets();
  } catch (...) {
    failure = std::current_exception();
  }
  if (disposed_ || run_generation_ != generation) co_return;
  if (failure) {
    ++consecutive_refresh_errors_;
    timer_.reset();
    emit(errorState(failure));
    co_return;
  }
  consecutive_refresh_errors_ = 0;
  emit(stateForTickets(std::move(tickets)));
}

HistoricalReencryptionUiState HistoricalReencryptionOrchestrator::errorState(std::exception_ptr error) const {
  UiState next;
  next.kind = Kind::error;
  next.tickets = state_.tickets;
  next.selectedTicket = state_.selectedTicket;
  next.canClaim = state_.canClaim;
  next.error = std::move(error);
  return next;
}

void HistoricalReencryptionOrchestrator::startStatusRefreshPolling() {
  if (!disposed_) ++polling_claims_;
  syncStatusRefreshTimer();
}

void HistoricalReencryptionOrchestrator::stopStatusRefreshPolling() {
  if (polling_claims_ > 0) --polling_claims_;
  syncStatusRefreshTimer();
}

void HistoricalReencryptionOrchestrator::syncStatusRefreshTimer() {
  if (!disposed_ && polling_claims_ > 0 && shouldPollStatus()) {
    if (timer_) return;
    // The handle is a member: destroying this object cancels the timer.
    timer_.emplace(Scheduler::current().schedule(nextStatusRefreshDelay(), [this] {
      timer_.reset();
      if (disposed_) return;
      Task<void> started = refresh();
      (void)started;
    }));
    return;
  }
  timer_.reset();
}

bool HistoricalReencryptionOrchestrator::shouldPollStatus() const {
  if (!state_.selectedTicket) return false;
  switch (state_.kind) {
    case Kind::loading:
    case Kind::available:
    case Kind::running:
    case Kind::blocked:
    case Kind::waitingForSync:
      return true;
    case Kind::error:
      return !state_.selectedTicket->isTerminal() && !state_.selectedTicket->isWorkspacePending();
    case Kind::idle:
    case Kind::workspacePending:
    case Kind::complete:
    case Kind::unavailable:
      return false;
  }
  return false;
}

Duration HistoricalReencryptionOrchestrator::nextStatusRefreshDelay() const {
  if (state_.kind != Kind::error) return kStatusRefreshInterval;
  const int exponent = std::clamp(consecutive_refresh_errors_, 0, 3);
  return kStatusRefreshInterval * (1 << exponent);
}

std::optional<HistoricalReencryptionTicket> HistoricalReencryptionOrchestrator::selectTicket(
    const std::vector<Ticket>& tickets) const {
  const std::vector<std::function<bool(const Ticket&)>> rules = {
      [this](const Ticket& ticket) { return worker_->canClaim(ticket); },
      [](const Ticket& ticket) { return ticket.isWorkspacePending(); },
      [](const Ticket& ticket) {
        return ticket.status != "complete" && ticket.status != "failed" && ticket.status != "blocked";
      },
      [](const Ticket& ticket) { return ticket.status == "blocked"; },
      [](const Ticket& ticket) { return ticket.status == "complete"; },
  };
  for (const auto& rule : rules) {
    for (const Ticket& ticket : tickets) {
      if (rule(ticket)) return ticket;
    }
  }
  return std::nullopt;
}

HistoricalReencryptionJobStateKind HistoricalReencryptionOrchestrator::kindForTicket(const Ticket& ticket,
                                                                                     bool canClaim) {
  if (ticket.isWorkspacePending()) return Kind::workspacePending;
  if (ticket.status == "claimed" || ticket.status == "running") return Kind::running;
  if (ticket.status == "blocked" || ticket.status == "failed") return Kind::blocked;
  if (ticket.status == "complete") return Kind::complete;
  if (ticket.isPartial()) return Kind::waitingForSync;
  return canClaim ? Kind::available : Kind::running;
}

HistoricalReencryptionUiState HistoricalReencryptionOrchestrator::stateForTickets(std::vector<Ticket> tickets) const {
  UiState next;
  next.selectedTicket = selectTicket(tickets);
  next.tickets = std::move(tickets);
  if (!next.selectedTicket) {
    next.kind = Kind::unavailable;
    return next;
  }
  next.canClaim = worker_->canClaim(*next.selectedTicket);
  next.kind = kindForTicket(*next.selectedTicket, next.canClaim);
  next.blockerCode = next.selectedTicket->blockerCode;
  return next;
}

bool HistoricalReencryptionOrchestrator::canClaimForResult(const HistoricalReencryptionWorkerResult& result,
                                                           const std::vector<Ticket>& tickets) const {
  if (result.ticket) {
    const Ticket* listed = ticketWithId(tickets, result.ticket->id);
    return listed != nullptr && worker_->canClaim(*listed);
  }
  const std::optional<Ticket> selected = selectTicket(tickets);
  return selected && worker_->canClaim(*selected);
}

HistoricalReencryptionUiState HistoricalReencryptionOrchestrator::stateForResult(
    const HistoricalReencryptionWorkerResult& result, std::vector<Ticket> tickets) const {
  if (result.status == Status::noTicket) return stateForTickets(std::move(tickets));
  if (result.status == Status::blocked && result.ticket) {
    const Ticket* listed = ticketWithId(tickets, result.ticket->id);
    if (listed != nullptr && (listed->isTerminal() || listed->isWorkspacePending())) {
      return stateForTickets(std::move(tickets));
    }
  }
  UiState next;
  next.selectedTicket = result.ticket ? result.ticket : selectTicket(tickets);
  next.canClaim = result.status == Status::complete ? false : canClaimForResult(result, tickets);
  switch (result.status) {
    case Status::blocked:
      next.kind = Kind::blocked;
      next.blockerCode = result.blockerCode;
      break;
    case Status::partial:
      next.kind = next.selectedTicket ? kindForTicket(*next.selectedTicket, next.canClaim) : Kind::unavailable;
      break;
    case Status::complete:
    case Status::noTicket:
      next.kind = Kind::complete;
      break;
  }
  next.tickets = std::move(tickets);
  return next;
}

Task<HistoricalReencryptionWorkerResult> HistoricalReencryptionOrchestrator::runAvailableJob() {
  std::shared_ptr<HistoricalReencryptionOrchestrator> self = shared_from_this();
  const std::int64_t generation = ++run_generation_;
  job_running_ = true;
  emit(state_.copyWith(Kind::running, {.clearLiveProgress = true, .clearBlockerCode = true, .clearError = true}));
  HistoricalReencryptionWorkerResult result;
  std::vector<Ticket> tickets;
  std::exception_ptr failure;
  try {
    result = co_await worker_->runOnce(false);
    tickets = co_await worker_->discoverTickets();
  } catch (...) {
    failure = std::current_exception();
  }
  const bool current = !disposed_ && run_generation_ == generation;
  if (current) {
    ++run_generation_;
    emit(failure ? errorState(failure) : stateForResult(result, std::move(tickets)));
  }
  job_running_ = false;
  if (failure) std::rethrow_exception(failure);
  co_return result;
}

void HistoricalReencryptionOrchestrator::onLiveProgress(const HistoricalReencryptionLiveProgress& progress) {
  if (state_.selectedTicket && state_.selectedTicket->id != progress.ticketId) return;
  emit(state_.copyWith(Kind::running, {.liveProgress = progress}));
}

void HistoricalReencryptionOrchestrator::onOutcome() {
  if (disposed_ || polling_claims_ <= 0) return;
  Task<void> started = refresh();
  (void)started;
}

void HistoricalReencryptionOrchestrator::dispose() {
  disposed_ = true;
  polling_claims_ = 0;
  timer_.reset();
  progress_subscription_.cancel();
  outcome_subscription_.cancel();
  states_closed_ = true;
}

}  // namespace qv::epochs
