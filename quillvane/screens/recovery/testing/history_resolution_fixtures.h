// For the history resolution and completion panels' tests: drafts and
// stored artifacts as the resolution service gives them, a scripted
// resolution controller whose answers and failures a test sets, and a
// scripted confirmation.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/async/completer.h"
#include "quillvane/screens/recovery/recovery_confirmation.h"
#include "quillvane/services/recovery/personal_recovery_history_resolution_service.h"

namespace qv::recovery_screens::test {

using recovery::PersonalHistoryRecordClassification;
using recovery::PersonalRecoveryConflictChoice;
using recovery::PersonalRecoveryResolutionDraft;
using recovery::PersonalRecoveryResolutionMode;
using recovery::PersonalResolvedHistoryStoredArtifact;

inline constexpr char kResolutionOperation[] = "6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b";
inline constexpr char kResolutionDek[] = "cccccccc-cccc-4ccc-8ccc-cccccccccccc";

struct ConflictSpec {
  std::string recordId;
  PersonalHistoryRecordClassification classification = PersonalHistoryRecordClassification::changedOnBoth;
  std::string localTitle = "Local title";
  std::string serverTitle = "Server title";
  bool serverDeleted = false;
};

// A draft offering `modes` (in the given order) whose comparison also holds
// one record of each class in `others`.
inline PersonalRecoveryResolutionDraft draftWith(std::vector<PersonalRecoveryResolutionMode> modes,
                                                 std::vector<ConflictSpec> conflicts = {},
                                                 std::vector<PersonalHistoryRecordClassification> others = {}) {
  recovery::PersonalRecoveryHistoryResolutionInput input;
  input.comparison.operationId = kResolutionOperation;
  std::vector<recovery::PersonalRecoveryConflictDisplay> shown;
  int n = 0;
  for (PersonalHistoryRecordClassification kind : others) {
    recovery::PersonalHistoryRecordEvidence evidence;
    evidence.recordId = "other-" + std::to_string(n++);
    evidence.classification = kind;
    input.comparison.evidence.push_back(evidence);
  }
  for (const ConflictSpec& spec : conflicts) {
    recovery::PersonalHistoryRecordEvidence evidence;
    evidence.recordId = spec.recordId;
    evidence.classification = spec.classification;
    input.comparison.evidence.push_back(evidence);
    recovery::PersonalRecoveryConflictDisplay display;
    display.recordId = spec.recordId;
    display.classification = spec.classification;
    display.localValue.title = spec.localTitle;
    display.serverValue.title = spec.serverTitle;
    display.localDeleted = false;
    display.serverDeleted = spec.serverDeleted;
    shown.push_back(display);
  }
  return PersonalRecoveryResolutionDraft(std::move(input), std::move(modes), std::move(shown));
}

inline recovery::PersonalEncryptedHistoryRecord resolvedRecord(const std::string& id, bool deleted) {
  recovery::PersonalEncryptedHistoryRecord record;
  record.recordId = id;
  record.canonicalPrincipalId = "principal-1";
  record.ownerAliasId = "alias-a";
  record.start = 1767225600;
  record.isDeleted = deleted;
  record.hlc = "h";
  record.nodeId = "n";
  record.modified = "m";
  record.encryptedPayload = "sealed-" + id;
  record.dekId = kResolutionDek;
  record.payloadId = "payload-" + id;
  return record;
}

// A protected result of `records` records, `tombstones` of them deleted.
inline PersonalResolvedHistoryStoredArtifact storedArtifact(int records, int tombstones) {
  recovery::PersonalRecoveryResolutionBinding binding{
      "profile-1",          kResolutionOperation, "principal-1",        {"alias-a"},          "backup-1",
      std::string(64, '1'), std::string(64, '2'), std::string(64, '3'), std::string(64, '4'), std::string(64, '5')};
  std::vector<recovery::PersonalEncryptedHistoryRecord> list;
  for (int i = 0; i < records; ++i) list.push_back(resolvedRecord("r" + std::to_string(10 + i), i < tombstones));
  recovery::PersonalResolvedHistoryArtifact artifact(binding, kResolutionDek, {},
                                                     PersonalRecoveryResolutionMode::automaticEqual, std::move(list));
  recovery::PersonalResolvedHistoryReference receipt;
  receipt.operationId = kResolutionOperation;
  receipt.recordCount = artifact.recordCount();
  receipt.tombstoneCount = artifact.tombstoneCount();
  return PersonalResolvedHistoryStoredArtifact(receipt, artifact);
}

class ScriptedResolution : public recovery::PersonalRecoveryHistoryResolutionController {
 public:
  std::optional<PersonalResolvedHistoryStoredArtifact> reopened;
  std::optional<PersonalRecoveryResolutionDraft> draft;
  std::function<void()> inspectFailure;
  std::optional<PersonalResolvedHistoryStoredArtifact> finalized;
  std::function<void()> finalizeFailure;
  bool hold = false;
  int reopens = 0;
  int inspections = 0;
  // Reopens that came back from a held wait.
  int resumed = 0;
  std::vector<recovery::PersonalRecoveryResolutionRequest> requests;

  void release() {
    Completer<void> gate = gate_;
    gate_ = Completer<void>();
    gate.complete();
  }

  Task<std::optional<PersonalResolvedHistoryStoredArtifact>> reopenAfterRestart() override {
    ++reopens;
    Task<void> waiting = waitIfHeld();
    co_await std::move(waiting);
    ++resumed;
    co_return reopened;
  }
  Task<PersonalRecoveryResolutionDraft> inspectForResolution() override {
    ++inspections;
    if (inspectFailure) inspectFailure();
    co_return *draft;
  }
  Task<PersonalResolvedHistoryStoredArtifact> finalize(PersonalRecoveryResolutionDraft,
                                                       recovery::PersonalRecoveryResolutionRequest request) override {
    requests.push_back(request);
    Task<void> waiting = waitIfHeld();
    co_await std::move(waiting);
    if (finalizeFailure) finalizeFailure();
    co_return *finalized;
  }
  Task<PersonalResolvedHistoryStoredArtifact> reopenForForwardRecovery() override { co_return *finalized; }

 private:
  Task<void> waitIfHeld() {
    if (!hold) co_return;
    Task<void> waiting = gate_.future();
    co_await std::move(waiting);
  }
  Completer<void> gate_;
};

// Answers every confirmation with `answer`, and keeps what was asked.
struct ScriptedConfirmation {
  bool answer = true;
  std::vector<RecoveryConfirmation> asked;

  RecoveryConfirmer confirmer() {
    return [this](RecoveryConfirmation confirmation) -> Task<bool> {
      asked.push_back(confirmation);
      co_return answer;
    };
  }
};

}  // namespace qv::recovery_screens::test

#include "quillvane/services/recovery/personal_recovery_completion_orchestrator.h"

namespace qv::recovery_screens::test {

inline journals::PersonalRecoveryCompletionJournal completionJournal(journals::PersonalRecoveryCompletionPhase phase,
                                                                     recovery::PersonalRecoverySyncSelection sync) {
  journals::PersonalRecoveryCompletionJournal journal;
  journal.profileId = "profile-1";
  journal.operationId = kResolutionOperation;
  journal.holdGeneration = "3";
  journal.phase = phase;
  journal.syncSelection = sync;
  return journal;
}

class ScriptedCompletion : public recovery::PersonalRecoveryCompletionOrchestrator {
 public:
  std::optional<journals::PersonalRecoveryCompletionJournal> journal;
  std::function<void()> journalFailure;
  // What the journal reads once a run ended.
  std::optional<journals::PersonalRecoveryCompletionJournal> journalAfterRun;
  recovery::PersonalRecoveryCompletionResult result;
  std::function<void()> runFailure;
  bool hold = false;
  int journalReads = 0;
  std::vector<recovery::PersonalRecoveryCompletionRequest> runs;

  void release() {
    Completer<void> gate = gate_;
    gate_ = Completer<void>();
    gate.complete();
  }

  Task<std::optional<journals::PersonalRecoveryCompletionJournal>> readCompletionJournal() override {
    ++journalReads;
    if (journalFailure) journalFailure();
    co_return journal;
  }
  Task<recovery::PersonalRecoveryCompletionResult> runOrResume(recovery::PersonalRecoveryCompletionRequest request) override {
    runs.push_back(request);
    if (hold) {
      Task<void> waiting = gate_.future();
      co_await std::move(waiting);
    }
    if (journalAfterRun) journal = journalAfterRun;
    if (runFailure) runFailure();
    co_return result;
  }

 private:
  Completer<void> gate_;
};

}  // namespace qv::recovery_screens::test
