// HistoricalReencryptionOrchestrator: the one state the screens show for
// historical re-encryption. It turns the discovered tickets and the results
// of runs into a HistoricalReencryptionUiState, refreshes the ticket list
// on request and, while a screen watches, every 30 s (60, 120, 240 s after
// one, two, three or more failed refreshes), runs the job when the user
// asks and shows the worker's live progress.
//
// Promises: at most one refresh in flight; none starts while a job runs;
// a refresh or a job run that was overtaken by a later job run drops its
// result; nothing is published after dispose. Loop thread only; hold it in
// a std::shared_ptr.
#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/async/completer.h"
#include "base/async/stream.h"
#include "base/async/subscription.h"
#include "base/async/task.h"
#include "base/async/timer_handle.h"
#include "base/time/instant.h"
#include "quillvane/services/epochs/reencryption/historical_reencryption_worker.h"

namespace qv::epochs {

enum class HistoricalReencryptionJobStateKind {
  idle,
  loading,
  available,
  running,
  blocked,
  waitingForSync,
  workspacePending,
  complete,
  unavailable,
  error,
};

// What copyWith changes beside the kind.
struct HistoricalReencryptionUiStateChanges {
  std::optional<HistoricalReencryptionLiveProgress> liveProgress = std::nullopt;
  bool clearLiveProgress = false;
  bool clearBlockerCode = false;
  bool clearError = false;
};

struct HistoricalReencryptionUiState {
  HistoricalReencryptionJobStateKind kind = HistoricalReencryptionJobStateKind::idle;
  std::vector<HistoricalReencryptionTicket> tickets;
  std::optional<HistoricalReencryptionTicket> selectedTicket;
  bool canClaim = false;
  std::optional<HistoricalReencryptionLiveProgress> liveProgress;
  std::optional<std::string> blockerCode;
  std::exception_ptr error;

  using Changes = HistoricalReencryptionUiStateChanges;
  // Keeps tickets, selected ticket and canClaim.
  HistoricalReencryptionUiState copyWith(HistoricalReencryptionJobStateKind newKind, Changes changes = {}) const;
  // The error's message, or empty.
  std::string errorText() const;
};

class HistoricalReencryptionOrchestrator : public std::enable_shared_from_this<HistoricalReencryptionOrchestrator> {
 public:
  using Kind = HistoricalReencryptionJobStateKind;
  using UiState = HistoricalReencryptionUiState;

  static constexpr Duration kStatusRefreshInterval = std::chrono::seconds(30);

  explicit HistoricalReencryptionOrchestrator(std::shared_ptr<HistoricalReencryptionWorker> worker);
  HistoricalReencryptionOrchestrator(const HistoricalReencryptionOrchestrator&) = delete;
  HistoricalReencryptionOrchestrator& operator=(const HistoricalReencryptionOrchestrator&) = delete;

  const UiState& state() const { return state_; }
  // Every new state; the current one is not replayed.
  EventStream<UiState>& stateStream() { return states_; }

  // Starts a refresh, or joins the one in flight; never fails. Does nothing
  // while a job runs or after dispose.
  Task<void> refresh();
  // A watching screen holds a claim while it is bound.
  void startStatusRefreshPolling();
  void stopStatusRefreshPolling();
  // The worker's result; its failure reaches the caller.
  Task<HistoricalReencryptionWorkerResult> runAvailableJob();
  void dispose();

  bool isDisposed() const { return disposed_; }
  bool isPolling() const { return timer_.has_value(); }

 private:
  static Task<void> refreshInFlight(std::shared_ptr<HistoricalReencryptionOrchestrator> self,
                                    std::shared_ptr<Completer<void>> done);
  Task<void> refreshOnce();
  void emit(UiState next);
  void syncStatusRefreshTimer();
  bool shouldPollStatus() const;
  Duration nextStatusRefreshDelay() const;
  UiState errorState(std::exception_ptr error) const;
  UiState stateForTickets(std::vector<HistoricalReencryptionTicket> tickets) const;
  UiState stateForResult(const HistoricalReencryptionWorkerResult& result,
                         std::vector<HistoricalReencryptionTicket> tickets) const;
  bool canClaimForResult(const HistoricalReencryptionWorkerResult& result,
                         const std::vector<HistoricalReencryptionTicket>& tickets) const;
  std::optional<HistoricalReencryptionTicket> selectTicket(
      const std::vector<HistoricalReencryptionTicket>& tickets) const;
  static Kind kindForTicket(const HistoricalReencryptionTicket& ticket, bool canClaim);
  void onLiveProgress(const HistoricalReencryptionLiveProgress& progress);
  void onOutcome();

  std::shared_ptr<HistoricalReencryptionWorker> worker_;
  UiState state_;
  EventStream<UiState> states_;
  bool states_closed_ = false;
  std::shared_ptr<Completer<void>> refresh_in_flight_;
  std::optional<TimerHandle> timer_;
  int polling_claims_ = 0;
  std::int64_t run_generation_ = 0;
  int consecutive_refresh_errors_ = 0;
  bool job_running_ = false;
  bool disposed_ = false;
  Subscription progress_subscription_;
  Subscription outcome_subscription_;
};

}  // namespace qv::epochs
