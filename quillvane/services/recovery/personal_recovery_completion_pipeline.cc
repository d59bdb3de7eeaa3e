#include "quillvane/services/recovery/personal_recovery_completion_pipeline.h"

#include <utility>

namespace qv::recovery {

using Phase = journals::PersonalRecoveryCompletionPhase;

Task<PersonalRecoveryCompletionPipeline::Journal> PersonalRecoveryCompletionPipeline::run(Journal journal) {
  if (journal.phase < Phase::serverCompleted) {
    nlohmann::ordered_json receipt = co_await steps_.completeOnServer(journal);
    journal = journal.advance(Phase::serverCompleted, std::move(receipt));
    co_await steps_.writeJournal(journal);
  }
  if (journal.phase < Phase::syncStagingCleaned) {
    co_await steps_.cleanServerStaging(journal);
    journal = journal.advance(Phase::syncStagingCleaned);
    co_await steps_.writeJournal(journal);
  }
  if (journal.phase < Phase::localMaterialCleaned) {
    co_await steps_.cleanLocalMaterial(journal);
    journal = journal.advance(Phase::localMaterialCleaned);
    co_await steps_.writeJournal(journal);
  }
  if (journal.phase < Phase::pendingCleared) {
    co_await steps_.clearPendingRecovery(journal);
    journal = journal.advance(Phase::pendingCleared);
    co_await steps_.writeJournal(journal);
  }
  if (journal.phase < Phase::ordinarySyncVerified) {
    co_await steps_.restoreAndVerifySync(journal);
    journal = journal.advance(Phase::ordinarySyncVerified);
    co_await steps_.writeJournal(journal);
  }
  if (journal.phase < Phase::completed) {
    journal = journal.advance(Phase::completed);
    co_await steps_.writeJournal(journal);
  }
  co_return journal;
}

}  // namespace qv::recovery
