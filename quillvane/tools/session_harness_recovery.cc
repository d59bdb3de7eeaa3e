#include "quillvane/tools/session_harness_recovery.h"
#include "quillvane/tools/session_harness_rollback.h"

#include <algorithm>
#include <iostream>
#include <map>
#include <set>
#include <optional>
#include <utility>

#include "quillvane/di/di.h"
#include "quillvane/services/authority/personal_source_authority_enrollment_coordinator.h"
#include "quillvane/services/profile/journals/personal_recovery_completion_journal_store.h"
#include "quillvane/services/recovery/personal_recovery_candidate_resolution_coordinator.h"
#include "quillvane/services/recovery/personal_recovery_completion_orchestrator.h"
#include "quillvane/services/recovery/personal_recovery_history_resolution_service.h"
#include "quillvane/services/recovery/personal_recovery_local_only_completion.h"
#include "quillvane/services/recovery/personal_recovery_operation_orchestrator.h"
#include "quillvane/services/profile/recovery_hold/local_recovery_pending_state_store.h"
#include "quillvane/services/recovery/personal_encrypted_history_record.h"
#include "quillvane_schema/database/database.h"
#include "testing/fakes/fake_backend.h"
#include "testing/fakes/fake_recovery_service.h"

namespace qv::harness {
namespace recovery_steps_detail {

using Json = nlohmann::ordered_json;
using recovery::PersonalRecoveryResolutionMode;

// A step's name and its argument ("resolve:merge" is "resolve" and "merge").
struct StepCall {
  std::string name;
  std::string argument;
};

StepCall callOf(const std::string& step) {
  const auto colon = step.find(':');
  if (colon == std::string::npos) return {step, ""};
  return {step.substr(0, colon), step.substr(colon + 1)};
}

std::optional<PersonalRecoveryResolutionMode> modeNamed(const std::string& name) {
  if (name == "automaticEqual") return PersonalRecoveryResolutionMode::automaticEqual;
  if (name == "merge") return PersonalRecoveryResolutionMode::merge;
  if (name == "adoptServer") return PersonalRecoveryResolutionMode::adoptServer;
  if (name == "adoptLocal") return PersonalRecoveryResolutionMode::adoptLocal;
  return std::nullopt;
}

Task<void> resolve(std::string modeName) {
  auto controller = Di::find<recovery::PersonalRecoveryHistoryResolutionController>();
  if (!controller) throw std::runtime_error("No history resolution is attached.");
  recovery::PersonalRecoveryResolutionDraft draft = co_await controller->inspectForResolution();
  if (draft.availableModes().empty()) throw std::runtime_error("The history offers no resolution.");
  recovery::PersonalRecoveryResolutionRequest request;
  request.mode = draft.availableModes().front();
  if (!modeName.empty()) {
    const std::optional<PersonalRecoveryResolutionMode> mode = modeNamed(modeName);
    if (!mode) throw std::runtime_error("No resolution mode " + modeName + ".");
    request.mode = *mode;
  }
  co_await controller->finalize(std::move(draft), std::move(request));
}

Task<void> complete(std::string target) {
  auto orchestrator = Di::find<recovery::PersonalRecoveryCompletionOrchestrator>();
  if (!orchestrator) throw std::runtime_error("No recovery completion is attached.");
  recovery::PersonalRecoveryCompletionRequest request;
  if (target == "http") {
    request.syncSelection = recovery::PersonalRecoverySyncSelection::http;
  } else if (target != "disabled") {
    throw std::runtime_error("complete takes http or disabled.");
  }
  co_await orchestrator->runOrResume(std::move(request));
}

Task<void> completeLocally() {
  auto completion = Di::find<recovery::PersonalRecoveryLocalOnlyCompletion>();
  if (!completion) throw std::runtime_error("No local-only completion is attached.");
  co_await completion->complete();
}

// This device's candidate history, uploaded to the competing set as the
// candidate panel's "Contribute this device history" does.
Task<void> contribute() {
  auto coordinator = Di::find<recovery::PersonalRecoveryCandidateResolutionCoordinator>();
  if (!coordinator) throw std::runtime_error("No candidate resolution is attached.");
  const recovery::PersonalRecoveryCandidateContributionReceipt receipt = co_await coordinator->contributeCurrentCandidate();
  std::cout << "contribution operation=" << receipt.operationId() << " records=" << receipt.recordCount()
            << " pages=" << receipt.pageCount() << std::endl;
}

Task<std::string> journalPhase() {
  std::optional<journals::PersonalRecoveryCompletionJournal> journal;
  if (auto orchestrator = Di::find<recovery::PersonalRecoveryCompletionOrchestrator>()) {
    journal = co_await orchestrator->readCompletionJournal();
  } else if (auto completion = Di::find<recovery::PersonalRecoveryLocalOnlyCompletion>()) {
    journal = co_await completion->readCompletionJournal();
  }
  co_return journal ? journals::completionPhaseName(journal->phase) : std::string("none");
}

using StepRun = std::function<Task<void>(const RecoveryStepHooks&, std::string argument)>;

struct Step {
  const char* name;
  bool takesArgument;
  StepRun run;
  // The step prints its own outcome lines (the rollback reads its own journal).
  bool printsItsOwnLine = false;
};

Task<void> rekeyStep(const RecoveryStepHooks& hooks, std::string) { co_await hooks.rekey(); }
Task<void> stageStep(const RecoveryStepHooks& hooks, std::string) { co_await hooks.stage(); }
Task<void> resolveStep(const RecoveryStepHooks&, std::string mode) { co_await resolve(std::move(mode)); }
Task<void> completeStep(const RecoveryStepHooks&, std::string target) { co_await complete(std::move(target)); }
Task<void> localOnlyStep(const RecoveryStepHooks&, std::string) { co_await completeLocally(); }
Task<void> contributeStep(const RecoveryStepHooks&, std::string) { co_await contribute(); }
Task<void> rollbackStep(const RecoveryStepHooks&, std::string target) {
  if (!target.empty() && target != "http") throw std::runtime_error("rollback takes http or nothing.");
  // Named first: GCC 12 copies a conditional's temporary into the callee's
  // frame bitwise, and its short-string buffer then dangles.
  std::string name = target.empty() ? std::string("rollback") : "rollback:" + target;
  co_await runRecoveryRollbackStep(std::move(name));
}

// One row per step; a step of another flow is one row more.
const std::vector<Step>& steps() {
  static const std::vector<Step> table = {
      {"rekey", false, rekeyStep},          {"stage", false, stageStep},
      {"resolve", true, resolveStep},       {"complete", true, completeStep},
      {"local-only", false, localOnlyStep}, {"rollback", true, rollbackStep, true},
      {"contribute", false, contributeStep},
  };
  return table;
}

const Step* stepNamed(const StepCall& call) {
  for (const Step& step : steps()) {
    if (call.name == step.name && (step.takesArgument || call.argument.empty())) return &step;
  }
  return nullptr;
}

// The failure's machine code where it has one.
std::string codeOf(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const recovery::PersonalRecoveryCompletionException& error) {
    return error.code();
  } catch (const recovery::PersonalRecoveryResolutionException& error) {
    return error.code();
  } catch (const recovery::PersonalRecoveryOperationException& error) {
    return error.code();
  } catch (const recovery::PersonalRecoveryCandidateResolutionException& error) {
    return error.code();
  } catch (...) {
    return "failed";
  }
}

std::string messageOf(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& error) {
    return error.what();
  } catch (...) {
    return "unknown failure";
  }
}

}  // namespace recovery_steps_detail

using namespace recovery_steps_detail;

bool areRecoverySteps(const std::vector<std::string>& names) {
  if (names.empty()) return false;
  for (const std::string& name : names) {
    if (!stepNamed(callOf(name))) return false;
  }
  return true;
}

Task<bool> runRecoverySteps(std::vector<std::string> names, RecoveryStepHooks hooks) {
  for (const std::string& name : names) {
    const StepCall call = callOf(name);
    const Step* step = stepNamed(call);
    std::exception_ptr failure;
    try {
      co_await step->run(hooks, call.argument);
      if (hooks.afterStep) co_await hooks.afterStep(call.name);
    } catch (...) {
      failure = std::current_exception();
    }
    if (step->printsItsOwnLine && !failure) continue;
    const std::string phase = co_await journalPhase();
    std::cout << "recovery step=" << name << " phase=" << phase
              << " result=" << (failure ? codeOf(failure) : std::string("ok")) << std::endl;
    if (failure) {
      std::cout << "recovery failure " << messageOf(failure) << std::endl;
      co_return false;
    }
  }
  co_return true;
}

namespace recovery_steps_detail {

Task<recovery_hold::LocalRecoveryPendingState> pendingState() {
  auto hold = Di::find<recovery_hold::LocalRecoveryPendingStateStore>();
  if (!hold) throw std::runtime_error("No recovery hold is attached.");
  const recovery_hold::LocalRecoveryPendingInspection inspection = co_await hold->inspect();
  if (!inspection.state) throw std::runtime_error("No recovery is pending.");
  co_return *inspection.state;
}

Json rowJson(const sqlite::Row& row) {
  nlohmann::json object = nlohmann::json::object();
  for (std::size_t i = 0; i < row.size(); ++i) {
    const sql::Value& value = row.values()[i];
    if (const auto* number = std::get_if<std::int64_t>(&value)) {
      object[row.columns()[i]] = *number;
    } else if (const auto* real = std::get_if<double>(&value)) {
      object[row.columns()[i]] = *real;
    } else if (const auto* text = std::get_if<std::string>(&value)) {
      object[row.columns()[i]] = *text;
    } else {
      object[row.columns()[i]] = nullptr;
    }
  }
  return Json::parse(object.dump());
}

Task<sqlite::Rows> selectRows(std::shared_ptr<schema::Database> database, std::string sql) {
  sqlite::Rows rows = co_await database->connection().select(std::move(sql));
  co_return rows;
}

class RowsOf {
 public:
  RowsOf(std::shared_ptr<schema::Database> database, std::string sql) : database_(std::move(database)), sql_(std::move(sql)) {}
  Task<sqlite::Rows> operator()() const { return selectRows(database_, sql_); }

 private:
  std::shared_ptr<schema::Database> database_;
  std::string sql_;
};

// The account as the hold describes its source.
qv::test::FakeBackend::RecoveryInspectionState inspectionOf(const recovery_hold::LocalRecoveryPendingState& state,
                                                            const std::string& principal) {
  qv::test::FakeBackend::RecoveryInspectionState server;
  server.principal = principal;
  server.umkLatestKeyId = state.sourceUmkKeyId;
  server.activeDekId = state.sourcePersonalDekHeadId.value_or(state.sourcePersonalDekIds.front());
  server.dekIds = state.sourcePersonalDekIds;
  server.recordDekIds = state.sourceRecordDekIds;
  server.historyDigest = state.sourcePreRekey ? state.sourcePreRekey->sourceHistoryCheckpoint : state.sourceHistoryCheckpoint;
  return server;
}

}  // namespace recovery_steps_detail

RecoveryStandIn::RecoveryStandIn(qv::test::FakeBackend& fake, std::string principal)
    : fake_(fake), principal_(std::move(principal)) {}

RecoveryStandIn::~RecoveryStandIn() = default;

Task<void> RecoveryStandIn::follow(std::string step) {
  if (step == "rekey") co_await followRekey();
  if (step == "stage") co_await followStage();
}

Task<void> RecoveryStandIn::followRekey() {
  const recovery_hold::LocalRecoveryPendingState state = co_await pendingState();
  auto database = Di::find<schema::Database>();
  if (!database) throw std::runtime_error("No entry database is attached.");
  std::map<std::string, qv::test::FakeBackend::IdentityAliasRow> aliases;
  const sqlite::Rows users = co_await database->withDeletedRecords(RowsOf(database, "SELECT id FROM users"));
  for (const sqlite::Row& row : users) aliases[std::get<std::string>(row.values()[0])] = {};
  // So are the owners of the private history.
  const sqlite::Rows owners = co_await database->withDeletedRecords(
      RowsOf(database, "SELECT DISTINCT user_id FROM epochs WHERE visibility = 'private'"));
  for (const sqlite::Row& row : owners) aliases[std::get<std::string>(row.values()[0])] = {};
  fake_.enableIdentityOwnershipPreflight(principal_, aliases);
  // The account's Personal authority is the source's, as the hold recorded it.
  fake_.enablePersonalAuthority(state.sourcePersonalDekHeadId.value_or(state.sourcePersonalDekIds.front()), 1);
  fake_.enableRecoveryInspection(inspectionOf(state, principal_));
  fake_.enableRecoveryOperations();
}

Task<void> RecoveryStandIn::followStage() {
  const recovery_hold::LocalRecoveryPendingState state = co_await pendingState();
  auto hold = Di::find<recovery_hold::LocalRecoveryPendingStateStore>();
  const recovery_hold::LocalRecoveryPendingKeyBundle bundle = co_await hold->readPendingBundleForRecovery(state.operationId);
  auto database = Di::find<schema::Database>();
  const sqlite::Rows rows = co_await database->withDeletedRecords(
      RowsOf(database, "SELECT * FROM epochs WHERE visibility = 'private' ORDER BY id"));
  std::vector<Json> records;
  std::set<std::string> aliases;
  for (const sqlite::Row& row : rows) {
    const recovery::PersonalEncryptedHistoryRecord record =
        recovery::PersonalEncryptedHistoryRecord::fromLocalRow(nlohmann::json::parse(rowJson(row).dump()), principal_);
    records.push_back(record.toWireJson());
    aliases.insert(record.ownerAliasId);
  }
  // The inspection now lists the staged operation.
  qv::test::FakeBackend::RecoveryInspectionState server = inspectionOf(state, principal_);
  Json sourceIds = state.sourcePersonalDekIds;
  for (const std::string& id : state.sourceRecordDekIds) {
    if (std::find(sourceIds.begin(), sourceIds.end(), id) == sourceIds.end()) sourceIds.push_back(id);
  }
  server.operationPresent = true;
  server.operationStatus = "candidate_staged";
  Json staged = Json::object();
  staged["operation_id"] = state.operationId;
  staged["source_umk_key_id"] = state.sourceUmkKeyId;
  staged["candidate_umk_key_id"] = state.candidateUmkKeyId;
  staged["source_personal_dek_ids"] = sourceIds;
  staged["candidate_personal_dek_id"] = state.candidatePersonalDekId.value_or("");
  staged["state"] = "candidate_staged";
  staged["verified_steps"] = Json::array();
  staged["blockers"] = Json::array();
  server.operations = {staged};
  fake_.enableRecoveryInspection(server);

  // The server holds what this device committed: the histories agree.
  const Json checkpoint = qv::test::FakeRecoveryService::personalHistoryCheckpointOf(records, principal_);
  qv::test::FakeBackend::HistorySnapshotScript snapshot;
  snapshot.operationId = state.operationId;
  snapshot.principal = principal_;
  // The device's local users are the account's aliases too.
  const sqlite::Rows users = co_await database->withDeletedRecords(RowsOf(database, "SELECT id FROM users"));
  for (const sqlite::Row& row : users) aliases.insert(std::get<std::string>(row.values()[0]));
  snapshot.aliases.assign(aliases.begin(), aliases.end());
  snapshot.records = records;
  snapshot.checkpointDigest = checkpoint["digest"].get<std::string>();
  fake_.enableRecoveryHistorySnapshot(snapshot);

  // The candidate authority's enrollment and lineage, which the forward
  // recovery requires.
  if (bundle.candidateUmkKeypair) {
    // As the server stores a staged key pair: with a row id and generation.
    Json keypair = *bundle.candidateUmkKeypair;
    if (!keypair.contains("id")) keypair["id"] = "5e0c1d2e-3a4b-4c5d-8e6f-7a8b9c0d1e2a";
    if (!keypair.contains("generation")) keypair["generation"] = 1;
    if (!keypair.contains("metadata")) keypair["metadata"] = {{"alg", "X25519"}};
    fake_.seedUmkKeypair(keypair);
  }
  fake_.enableSourceAuthorityEnrollment(principal_, "recovery_promotion");
  fake_.enableUmkAuthorityLineage();
  // The lineage head the account's other device checkpointed once the
  // candidate authority was enrolled.
  if (auto enrollment = Di::find<authority::PersonalSourceAuthorityEnrollmentCoordinator>()) {
    const authority::PersonalSourceAuthorityEnrollmentResult promoted = co_await enrollment->runRecoveryPromotion();
    if (promoted.status == authority::PersonalSourceAuthorityEnrollmentStatus::enrolled) {
      fake_.commitLineageCheckpointElsewhere();
    }
  }
  service_ = std::make_unique<qv::test::FakeRecoveryService>(fake_);
  qv::test::FakeRecoveryService::Operation operation;
  operation.operationId = state.operationId;
  operation.canonicalPrincipalId = principal_;
  operation.recoveryCapability = bundle.recoveryCapability.value_or("personal_dek_activation_lineage.v1");
  operation.cutoverGeneration = bundle.cutoverGeneration.value_or(0);
  operation.sourceUmkKeyId = state.sourceUmkKeyId;
  operation.candidateUmkKeyId = state.candidateUmkKeyId;
  operation.candidatePersonalDekId = state.candidatePersonalDekId.value_or("");
  operation.sourcePersonalDekId = state.sourcePersonalDekHeadId.value_or(state.sourcePersonalDekIds.front());
  // The observation the staging answered to, as the server records it.
  operation.expectedObservationVersion =
      qv::test::FakeBackend::recoveryInspectionDocument(server)["observation"]["version"].get<std::string>();
  operation.expectedHistoryCheckpoint = checkpoint;
  service_->addOperation(std::move(operation));
}

}  // namespace qv::harness
