// HistoricalReencryptionWorker: works through the backend's historical
// re-encryption tickets on this device, one run at a time. A run takes the
// first ticket this device may claim, claims it, checks that the device can
// do the work (sync on, the target key still the active one, every key at
// hand), rewrites the Epochs of each source key under the target key, has a
// sync pass upload them and reports the ticket complete; what stops it is
// reported to the backend as a blocker.
//
// Promises:
// - overlapping runOnce calls share one run and one claim;
// - the lease is renewed before each source key's rewrite and, once a fifth
//   of it has passed, before the next batch is written, so a long job keeps
//   its claim; a renewal that fails stops the rewrite before that batch, so
//   no batch is written without a held lease;
// - "complete" is sent only after a sync pass that reports success;
// - a hold of personal work (pending local recovery, authority
//   reconstruction) ends a run quietly with the no-ticket result: nothing
//   more is sent for the ticket;
// - 409 from the backend ends a run with no ticket, 403 on a workspace
//   ticket with "lost_workspace_access", neither reported.
// Loop thread only; hold it in a std::shared_ptr.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/async/clock.h"
#include "base/async/single_flight.h"
#include "base/async/stream.h"
#include "base/async/task.h"
#include "quillvane/services/runtime/session_guard.h"
#include "quillvane/services/epochs/reencryption/historical_epoch_reencryptor.h"
#include "quillvane/services/epochs/reencryption/historical_reencryption_ticket_client.h"
#include "quillvane/utils/app_logger.h"

namespace qv {
class KeyWrapRemoteService;
}
namespace qv::keys {
class EpochKeyManager;
}

namespace qv::epochs {

enum class HistoricalReencryptionWorkerStatus { noTicket, blocked, partial, complete };

// "noTicket", "blocked", "partial" or "complete".
std::string_view statusName(HistoricalReencryptionWorkerStatus status);

struct HistoricalReencryptionWorkerResult {
  HistoricalReencryptionWorkerStatus status = HistoricalReencryptionWorkerStatus::noTicket;
  std::optional<HistoricalReencryptionTicket> ticket;
  std::optional<std::string> blockerCode;

  // Also the answer of a run that did nothing because personal work is held.
  static const HistoricalReencryptionWorkerResult& noTicket();

  friend bool operator==(const HistoricalReencryptionWorkerResult&,
                         const HistoricalReencryptionWorkerResult&) = default;
};

// The rewrite of the source key in progress.
struct HistoricalReencryptionLiveProgress {
  std::string ticketId;
  std::int64_t processed = 0;
  std::int64_t total = 0;
  std::optional<std::string> error;

  // processed / total within 0..1; 0 while total is below 1.
  double progress() const;

  friend bool operator==(const HistoricalReencryptionLiveProgress&,
                         const HistoricalReencryptionLiveProgress&) = default;
};

struct HistoricalReencryptionWorkerCollaborators {
  // The entry database's node id: this device to the ticket backend.
  std::string clientId;
  std::shared_ptr<keys::EpochKeyManager> keyManager;
  std::shared_ptr<AppLogger> log;
  SessionCheck personalMutationGuard;
  std::shared_ptr<HistoricalReencryptionTicketPortal> tickets;
  std::shared_ptr<HistoricalEpochReencryptor> reencryptor;
  // The active data-key pointers.
  std::shared_ptr<KeyWrapRemoteService> remote;
  // The user's workspace ids; never fails (empty when unknown).
  std::function<Task<std::vector<std::string>>()> fetchWorkspaceIds;
  // Whether HTTP sync is active now.
  std::function<Task<bool>()> isHttpSyncActive;
  // Runs one sync pass now; true only when it uploaded what was pending.
  std::function<Task<bool>()> requestSync;
  const Clock* clock = &SystemClock::instance();
};

class HistoricalReencryptionWorker : public std::enable_shared_from_this<HistoricalReencryptionWorker> {
 public:
  using Result = HistoricalReencryptionWorkerResult;

  explicit HistoricalReencryptionWorker(HistoricalReencryptionWorkerCollaborators collaborators);
  HistoricalReencryptionWorker(const HistoricalReencryptionWorker&) = delete;
  HistoricalReencryptionWorker& operator=(const HistoricalReencryptionWorker&) = delete;

  // Joins the run in flight (its own notifyOutcome then counts for nothing).
  // The run's outcome goes to outcomeStream when the call that started it
  // asked for that; a failed run fails every caller.
  Task<Result> runOnce(bool notifyOutcome = true);
  // The personal tickets, then those of each of the user's workspaces; a
  // workspace refused with 403 is left out.
  Task<std::vector<HistoricalReencryptionTicket>> discoverTickets();
  bool canClaim(const HistoricalReencryptionTicket& ticket) const;

  // Broadcast, never closed by the worker.
  EventStream<HistoricalReencryptionLiveProgress>& liveProgressStream() { return live_progress_; }
  EventStream<Result>& outcomeStream() { return outcomes_; }

  const std::string& clientId() const { return with_.clientId; }

 private:
  struct Blocker {
    std::string code;
    std::string message;
  };
  // What the steps after the claim end with: a result, or a blocker to report.
  struct StepEnd {
    std::optional<Result> result;
    std::optional<Blocker> blocker;
  };
  struct RunState;

  Task<Result> run(bool notifyOutcome);
  Task<Result> runSteps();
  Task<std::optional<HistoricalReencryptionTicket>> chooseTicket();
  Task<void> personalGuard(const HistoricalReencryptionTicket& ticket);
  Task<std::optional<Blocker>> preflight(const HistoricalReencryptionTicket& ticket);
  Task<std::optional<Blocker>> workspacePreflight(const HistoricalReencryptionTicket& ticket);
  Task<std::optional<Blocker>> personalPreflight(const HistoricalReencryptionTicket& ticket,
                                                 std::optional<std::string> currentUserId);
  Task<bool> resolvesOnDevice(const HistoricalReencryptionTicket& ticket, std::string dekId);
  Task<StepEnd> rewriteSyncAndComplete(HistoricalReencryptionTicket claimed, std::shared_ptr<RunState> state);
  Task<void> postRewriteProgress(const HistoricalReencryptionTicket& claimed, std::int64_t processed,
                                 std::int64_t total);
  Task<Result> reportBlocker(const HistoricalReencryptionTicket& claimed, Blocker blocker);
  // The end of a run whose steps after the claim failed with `failure`.
  Task<Result> afterFailure(const HistoricalReencryptionTicket& claimed, std::exception_ptr failure);
  void onReencryptionState(const HistoricalReencryptionTicket& claimed, const std::shared_ptr<RunState>& state,
                           const ReencryptionState& value);
  static Task<void> holdLease(std::shared_ptr<HistoricalReencryptionWorker> self, HistoricalReencryptionTicket claimed,
                              std::shared_ptr<RunState> state);
  Task<void> renewLease(const HistoricalReencryptionTicket& claimed, RunState& state);
  static Task<void> reportLiveProgress(std::shared_ptr<HistoricalReencryptionWorker> self,
                                       HistoricalReencryptionTicket claimed, std::int64_t processed,
                                       std::int64_t total, std::string message);

  HistoricalReencryptionWorkerCollaborators with_;
  SingleFlight<int, Result> run_;
  EventStream<HistoricalReencryptionLiveProgress> live_progress_;
  EventStream<Result> outcomes_;
};

}  // namespace qv::epochs
