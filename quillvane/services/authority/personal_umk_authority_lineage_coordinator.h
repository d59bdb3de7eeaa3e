// PersonalUmkAuthorityLineageCoordinator: keeps the account's UMK authority
// lineage verified from this device. An automatic run reads the lineage
// status, verifies an enrolled head receipt and, when the server asks for
// one, contributes a healthy checkpoint: prepare, the server's possession-
// proof challenge, the proof, the commit and an exact read-back. Every step
// is written to the checkpoint journal before it is sent, so the next run
// resumes a stopped one from the phase last written and resends the same
// requests.
//
// Promises: one automatic run at a time (further callers join it); the
// local-recovery hold is checked before every request that can change server
// state; a failure never clears the journal; no log line carries server
// text, ids or keys. inspectStatus is read-only and never fails. Loop thread
// only.
#pragma once

#include <memory>
#include <optional>

#include "base/async/single_flight.h"
#include "base/async/task.h"
#include "quillvane/services/authority/personal_source_authority_enrollment_coordinator.h"
#include "quillvane/services/authority/personal_umk_authority_lineage_contract.h"
#include "quillvane/services/profile/journals/personal_possession_proof_journals.h"

namespace qv {
class AppLogger;
class QuillvaneApiService;
struct HttpResponse;
namespace recovery_hold {
class LocalRecoveryPendingStateStore;
}
}  // namespace qv

namespace qv::authority {

struct PersonalUmkAuthorityLineageResult {
  PersonalUmkAuthorityLineageStatus status = PersonalUmkAuthorityLineageStatus::unavailable;
  // Whether the run went past its read-only steps.
  bool attempted = false;
};

class PersonalUmkAuthorityLineageCoordinator
    : public std::enable_shared_from_this<PersonalUmkAuthorityLineageCoordinator> {
 public:
  using Journal = journals::PersonalUmkAuthorityCheckpointJournal;
  using JournalStore = journals::PersonalUmkAuthorityCheckpointJournalStore;
  using Functions = PersonalSourceAuthorityEnrollmentCoordinator::LineageFunctions;
  using Result = PersonalUmkAuthorityLineageResult;
  using Status = PersonalUmkAuthorityLineageStatus;

  PersonalUmkAuthorityLineageCoordinator(std::shared_ptr<QuillvaneApiService> api,
                                         std::shared_ptr<recovery_hold::LocalRecoveryPendingStateStore> hold,
                                         std::shared_ptr<JournalStore> journals, Functions functions,
                                         std::shared_ptr<AppLogger> log);

  // Every failure after the sign-in check becomes a result.
  Task<Result> runAutomatic();
  // None when not signed in; any failure gives unavailable. Neither reads
  // the journal nor waits for a running run.
  Task<std::optional<Status>> inspectStatus();

 private:
  Task<Result> automaticRun();
  Task<Result> automaticSteps();
  Result mappedFailure(std::exception_ptr error) const;

  // Each phase step gives a result when the run ends there.
  Task<Result> resume(Journal journal);
  Task<std::optional<Result>> resumePrepare(Journal& journal);
  Task<std::optional<Result>> resumeCommit(Journal& journal);
  Task<Result> readBack(const Journal& journal);

  Task<void> verifyStatus(Json document, std::optional<Journal> journal, bool requireTerminalHead);
  Task<void> assertNoPendingRecovery();

  Task<Json> get(std::optional<std::string> requestId);
  Task<Json> post(std::string path, Json document);
  Json decode(const HttpResponse& response) const;

  std::shared_ptr<QuillvaneApiService> api_;
  std::shared_ptr<recovery_hold::LocalRecoveryPendingStateStore> hold_;
  std::shared_ptr<JournalStore> journals_;
  Functions functions_;
  std::shared_ptr<AppLogger> log_;
  SingleFlight<int, Result> running_;
};

}  // namespace qv::authority
