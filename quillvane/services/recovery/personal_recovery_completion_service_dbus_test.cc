// The completion over a profile re-keyed on real files and the session's
// keyring, the real artifact store, source backup and sync settings, and the
// loopback recovery service: the phases in order, single flight by sync
// target, resumes after each kind of failure, and what the server's answers
// give.
#include "quillvane/services/recovery/personal_recovery_completion_service.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/async/combinators.h"
#include "quillvane/services/recovery/testing/completion_world.h"

namespace qv::recovery {
namespace completion_service_test {

using OJson = nlohmann::ordered_json;
using Route = qv::test::FakeRecoveryService::Route;
using Selection = PersonalRecoverySyncSelection;
using test::CompletionWorld;

PersonalRecoveryCompletionRequest requestFor(Selection selection) {
  PersonalRecoveryCompletionRequest request;
  request.syncSelection = selection;
  return request;
}

struct Outcome {
  std::string code;
  std::string message;
};

Task<Outcome> outcomeOf(std::shared_ptr<PersonalRecoveryCompletionService> service, Selection selection) {
  Outcome outcome{"ok", ""};
  try {
    co_await service->runOrResume(requestFor(selection));
  } catch (const PersonalRecoveryCompletionException& error) {
    outcome = Outcome{error.code(), error.what()};
  } catch (const std::exception& error) {
    outcome = Outcome{"other", error.what()};
  }
  co_return outcome;
}

class CompletionOrchestrator : public ::testing::Test {
 protected:
  CompletionOrchestrator() {
    world_.rekeyAndStage();
    rebuild();
  }

  Outcome run(Selection selection = Selection::http) { return runTask(outcomeOf(service_, selection)); }

  void rebuild() { service_ = world_.completion(); }

  std::size_t posts(Route route) const { return world_.service->count(route) + world_.service->count(route, 503); }

  // A device-only journal of `operationId` at `phase`.
  journals::PersonalRecoveryCompletionJournal localOnlyJournal(const std::string& operationId,
                                                              journals::PersonalRecoveryCompletionPhase phase) {
    journals::PersonalRecoveryCompletionJournal journal;
    journal.profileId = world_.rekey.profileId();
    journal.operationId = operationId;
    journal.holdGeneration = "local-only";
    journal.phase = phase;
    journal.localAdoption = {{"contract", "personal_recovery_local_only_completion.v1"},
                             {"post_write_checkpoint",
                              {{"contract", "personal_history_checkpoint.v1"},
                               {"status", "available"},
                               {"digest", std::string(64, '3')},
                               {"record_count", 0},
                               {"tombstone_count", 0}}}};
    return journal;
  }

  CompletionWorld world_;
  std::shared_ptr<PersonalRecoveryCompletionService> service_;
};


TEST_F(CompletionOrchestrator, AFirstRunWalksEveryPhaseAndLeavesOnlyTheCandidateKeys) {
  const std::string operationId = world_.state.operationId;
  const std::string sourceDek = world_.state.sourcePersonalDekIds.front();
  ASSERT_FALSE(world_.rekey.backups().empty());

  const PersonalRecoveryCompletionResult result = runTask(service_->runOrResume(requestFor(Selection::http)));
  EXPECT_TRUE(result.teamGrantOutcomes.empty());
  EXPECT_EQ(result.syncSelection, Selection::http);

  EXPECT_EQ(world_.phase(), "completed");
  EXPECT_EQ(world_.service->state(operationId), "completed");
  EXPECT_EQ(world_.service->completionsIssued(operationId), 1u);
  EXPECT_EQ(world_.service->count(Route::cleanup), 1u);
  const auto journal = world_.journal();
  ASSERT_TRUE(journal && journal->serverReceipt);
  EXPECT_EQ((*journal->serverReceipt)["receipt_id"], (*world_.service->completionReceipt(operationId))["receipt_id"]);

  // The hold, the retained source backup and the resolved history are gone;
  // only the candidate keys remain.
  EXPECT_EQ(runTask(world_.rekey.hold->inspect()).reason, recovery_hold::LocalRecoveryBlockerReason::none);
  EXPECT_TRUE(world_.rekey.backups().empty());
  EXPECT_FALSE(std::filesystem::exists(world_.rekey.profileDir() / "recovery" / operationId /
                                       kResolvedHistoryFileName));
  EXPECT_FALSE(runTask(world_.rekey.storage->read("local_recovery_resolved_history_receipt_v1")).has_value());
  EXPECT_TRUE(world_.rekey.keyManager->getPersonalDek(*world_.state.candidatePersonalDekId).has_value());
  EXPECT_FALSE(world_.rekey.keyManager->getPersonalDek(sourceDek).has_value());

  // HTTP sync is back on, one verified personal pass ran, then the owner started.
  EXPECT_TRUE(world_.rekey.settings->isHttpSyncEnabled());
  EXPECT_FALSE(world_.rekey.settings->isHttpSyncSuspended());
  EXPECT_EQ(world_.syncLog->passes, (std::vector<std::string>{"scope-personal"}));
  EXPECT_EQ(world_.syncLog->starts, 1);
  EXPECT_GE(world_.syncLog->stops, 1);

  // A completed journal answers a later run at once.
  const std::size_t requests = world_.service->log().size();
  EXPECT_EQ(run().code, "ok");
  EXPECT_EQ(world_.service->log().size(), requests);
}

TEST_F(CompletionOrchestrator, TwoHttpCallsShareOneRunAndADisabledCallMeanwhileIsRefused) {
  std::vector<Task<Outcome>> calls;
  calls.push_back(outcomeOf(service_, Selection::http));
  calls.push_back(outcomeOf(service_, Selection::http));
  calls.push_back(outcomeOf(service_, Selection::disabled));
  const std::vector<Outcome> outcomes = runTask(whenAll(std::move(calls)));
  EXPECT_EQ(outcomes[0].code, "ok");
  EXPECT_EQ(outcomes[1].code, "ok");
  EXPECT_EQ(outcomes[2].code, "completion_binding_mismatch");
  EXPECT_EQ(outcomes[2].message, "The selected post-recovery sync target changed during completion.");
  EXPECT_EQ(world_.service->count(Route::hold), 1u);
  EXPECT_EQ(posts(Route::completion), 1u);
  EXPECT_EQ(world_.syncLog->passes.size(), 1u);
}

TEST_F(CompletionOrchestrator, AFailedCleanupResumesThereAndAnotherTargetIsRefusedFirst) {
  world_.service->answerNext(Route::cleanup, 503, R"({"code":"cleanup_busy"})");
  const Outcome failed = run();
  EXPECT_EQ(failed.code, "cleanup_busy");
  EXPECT_EQ(failed.message, "Recovery staging cleanup failed (503). Recovery will resume safely.");
  EXPECT_EQ(world_.phase(), "serverCompleted");

  // Another target: refused before any request.
  const std::size_t requests = world_.service->log().size();
  const Outcome other = run(Selection::disabled);
  EXPECT_EQ(other.code, "completion_binding_mismatch");
  EXPECT_EQ(other.message, "The selected post-recovery sync target changed during completion.");
  EXPECT_EQ(world_.service->log().size(), requests);

  rebuild();
  EXPECT_EQ(run().code, "ok");
  EXPECT_EQ(posts(Route::completion), 1u);
  EXPECT_EQ(world_.service->count(Route::cleanup), 1u);
  EXPECT_EQ(world_.phase(), "completed");
}

struct ServerAnswer {
  const char* name;
  Route route;
  int status;
  const char* body;
  const char* code;
  const char* message;
  const char* phaseLeft;
};

const ServerAnswer kServerAnswers[] = {
    {"CompletionUnavailableWithCode", Route::completion, 503, R"({"code":"completion_busy"})", "completion_busy",
     "Recovery completion failed (503). Recovery will resume safely.", "localAdopted"},
    {"CompletionUnavailableNotJson", Route::completion, 503, "<html>busy</html>", "recovery_completion_failed",
     "Recovery completion failed (503). Recovery will resume safely.", "localAdopted"},
    {"CompletionNullCodeMachineCode", Route::completion, 502, R"({"code":null,"machine_code":"gateway_down"})",
     "gateway_down", "Recovery completion failed (502). Recovery will resume safely.", "localAdopted"},
    {"CompletionCodeNotText", Route::completion, 500, R"({"code":7})", "recovery_completion_failed",
     "Recovery completion failed (500). Recovery will resume safely.", "localAdopted"},
    {"CompletionReceiptNotJson", Route::completion, 200, "ok", "malformed_completion_response",
     "The recovery completion response was malformed.", "localAdopted"},
    {"CompletionReceiptForeign", Route::completion, 200, R"({"contract":"personal_recovery_completion_receipt.v1"})",
     "completion_receipt_mismatch", "The server completion receipt did not verify.", "localAdopted"},
    {"CleanupNotClean", Route::cleanup, 200, R"({"contract":"personal_recovery_cleanup_receipt.v1","state":"pending"})",
     "cleanup_receipt_mismatch", "Recovery staging cleanup could not be verified.", "serverCompleted"},
};

class CompletionOrchestratorAnswer : public CompletionOrchestrator,
                                     public ::testing::WithParamInterface<ServerAnswer> {};

TEST_P(CompletionOrchestratorAnswer, FailsWithItsCodeAndResumesSafely) {
  const ServerAnswer& answer = GetParam();
  world_.service->answerNext(answer.route, answer.status, answer.body);
  const Outcome failed = run();
  EXPECT_EQ(failed.code, answer.code);
  EXPECT_EQ(failed.message, answer.message);
  EXPECT_EQ(world_.phase(), answer.phaseLeft);
  EXPECT_TRUE(runTask(world_.rekey.hold->inspect()).isValidPending());
  EXPECT_FALSE(world_.rekey.settings->isHttpSyncEnabled());

  rebuild();
  EXPECT_EQ(run().code, "ok");
  EXPECT_EQ(world_.phase(), "completed");
  EXPECT_EQ(world_.service->completionsIssued(world_.state.operationId), 1u);
}

INSTANTIATE_TEST_SUITE_P(Cases, CompletionOrchestratorAnswer, ::testing::ValuesIn(kServerAnswers),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(CompletionOrchestrator, AFailingSyncStepLeavesTheHoldClearedAndHttpSuspended) {
  world_.syncLog->duringPass = [] { throw std::runtime_error("The personal pass failed."); };
  const Outcome failed = run();
  EXPECT_EQ(failed.code, "other");
  EXPECT_EQ(failed.message, "The personal pass failed.");
  EXPECT_EQ(world_.phase(), "pendingCleared");
  EXPECT_EQ(runTask(world_.rekey.hold->inspect()).reason, recovery_hold::LocalRecoveryBlockerReason::none);
  EXPECT_TRUE(world_.rekey.settings->isHttpSyncEnabled());
  EXPECT_TRUE(world_.rekey.settings->isHttpSyncSuspended());
  EXPECT_EQ(world_.syncLog->starts, 0);

  // The next run verifies and restores sync only.
  world_.syncLog->duringPass = nullptr;
  const std::size_t requests = world_.service->log().size();
  rebuild();
  EXPECT_EQ(run().code, "ok");
  EXPECT_EQ(world_.phase(), "completed");
  EXPECT_EQ(world_.service->log().size(), requests);
  EXPECT_FALSE(world_.rekey.settings->isHttpSyncSuspended());
  EXPECT_EQ(world_.syncLog->starts, 1);
}

TEST_F(CompletionOrchestrator, HistoryChangedBeforeTheFirstSyncKeepsSyncStopped) {
  world_.syncLog->duringPass = [] { throw std::runtime_error("The personal pass failed."); };
  ASSERT_EQ(run().code, "other");
  ASSERT_EQ(world_.phase(), "pendingCleared");
  // One private Epoch changes underneath, past every guard.
  runTask(world_.rekey.database->connection().update("UPDATE epochs SET body = 'moved' WHERE id = 'e-0'"));

  world_.syncLog->duringPass = nullptr;
  const int stops = world_.syncLog->stops;
  rebuild();
  const Outcome failed = run();
  EXPECT_EQ(failed.code, "ordinary_sync_verification_failed");
  EXPECT_EQ(failed.message, "Recovered Personal history changed before its first sync.");
  EXPECT_EQ(world_.phase(), "pendingCleared");
  EXPECT_GT(world_.syncLog->stops, stops);
  EXPECT_EQ(world_.syncLog->starts, 0);
  EXPECT_TRUE(world_.rekey.settings->isHttpSyncSuspended());
  EXPECT_FALSE(runTask(world_.rekey.settings->isHttpSyncActive()));
}

TEST_F(CompletionOrchestrator, PersonalChangesAreRefusedFromTheClearedHoldUntilSyncIsVerified) {
  std::vector<std::string> refusals;
  auto journals = world_.journals;
  world_.syncLog->duringPass = [&refusals, journals] {
    try {
      runTask(journals->assertPersonalMutationAllowed());
    } catch (const journals::PersonalRecoveryCompletionMutationBlocked& blocked) {
      refusals.push_back(blocked.what());
    }
  };
  EXPECT_EQ(run().code, "ok");
  EXPECT_EQ(refusals, (std::vector<std::string>{"Personal changes are unavailable while recovery completion finishes."}));
  EXPECT_EQ(world_.phase(), "completed");
  EXPECT_NO_THROW(runTask(journals->assertPersonalMutationAllowed()));
}

TEST_F(CompletionOrchestrator, AResumeThatSeesAnotherHoldGenerationStopsBeforeCompletion) {
  world_.service->answerNext(Route::completion, 503, "{}");
  ASSERT_EQ(run().code, "recovery_completion_failed");
  ASSERT_EQ(world_.phase(), "localAdopted");

  world_.service->changeHoldGenerationOnNextRead();
  rebuild();
  const Outcome failed = run();
  EXPECT_EQ(failed.code, "completion_binding_mismatch");
  EXPECT_EQ(failed.message, "The server recovery binding changed before completion.");
  EXPECT_EQ(world_.service->completionsIssued(world_.state.operationId), 0u);
  EXPECT_EQ(world_.phase(), "localAdopted");
}

TEST_F(CompletionOrchestrator, AnEarlierRecoverysCompletedJournalIsIgnored) {
  runTask(world_.journals->write(localOnlyJournal("0a1b2c3d-0000-4000-8000-00000000abcd",
                                                  journals::PersonalRecoveryCompletionPhase::completed)));
  EXPECT_EQ(run().code, "ok");
  const auto journal = world_.journal();
  ASSERT_TRUE(journal);
  EXPECT_EQ(journal->operationId, world_.state.operationId);
  EXPECT_EQ(journals::completionPhaseName(journal->phase), "completed");
  EXPECT_EQ(world_.service->completionsIssued(world_.state.operationId), 1u);
}

TEST_F(CompletionOrchestrator, ADeviceOnlyJournalIsNeverCarriedToTheServer) {
  runTask(world_.journals->write(
      localOnlyJournal(world_.state.operationId, journals::PersonalRecoveryCompletionPhase::localAdopted)));
  const Outcome refused = run(Selection::disabled);
  EXPECT_EQ(refused.code, "completion_binding_mismatch");
  EXPECT_EQ(refused.message, "The server recovery binding did not verify.");
  EXPECT_TRUE(world_.service->log().empty());
  EXPECT_TRUE(runTask(world_.rekey.hold->inspect()).isValidPending());
}

TEST_F(CompletionOrchestrator, AFolderTargetIsRefusedBeforeAnything) {
  const Outcome refused = run(Selection::filesystem);
  EXPECT_EQ(refused.code, "filesystem_reconciliation_required");
  EXPECT_EQ(refused.message, "Filesystem recovery requires an empty or equivalent target.");
  EXPECT_TRUE(world_.service->log().empty());
  EXPECT_EQ(world_.syncLog->stops, 0);
}

}  // namespace completion_service_test
}  // namespace qv::recovery
