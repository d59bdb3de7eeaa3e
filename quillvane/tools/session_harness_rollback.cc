#include "quillvane/tools/session_harness_rollback.h"

#include <iostream>
#include <optional>
#include <stdexcept>

#include "quillvane/bloc/synchronization_bloc.h"
#include "quillvane/di/di.h"
#include "quillvane/services/recovery/personal_recovery_rollback_orchestrator.h"

namespace qv::harness {

Task<void> runRecoveryRollbackStep(std::string step) {
  auto orchestrator = Di::find<recovery::PersonalRecoveryRollbackOrchestrator>();
  if (!orchestrator) throw std::runtime_error("No recovery rollback is attached.");
  recovery::PersonalRecoveryRollbackRequest request;
  request.restoreHttpSync = step == "rollback:http";
  std::string result = "ok";
  std::string failure;
  try {
    co_await orchestrator->runOrResume(request);
  } catch (const recovery::PersonalRecoveryRollbackException& error) {
    result = error.code();
    failure = error.detail();
  } catch (const std::exception& error) {
    result = "error";
    failure = error.what();
  }
  std::string phase = "none";
  try {
    const std::optional<journals::PersonalRecoveryRollbackJournal> journal = co_await orchestrator->readJournal();
    if (journal) phase = journals::rollbackPhaseName(journal->phase);
  } catch (const std::exception& error) {
    phase = "unreadable";
  }
  std::cout << "recovery step=" << step << " phase=" << phase << " result=" << result << std::endl;
  if (!failure.empty()) std::cout << "recovery step failed: " << failure << std::endl;
  if (auto settings = Di::find<SynchronizationBloc>()) {
    const bool active = co_await settings->isHttpSyncActive();
    std::cout << "recovery sync http_enabled=" << (settings->isHttpSyncEnabled() ? "true" : "false")
              << " http_active=" << (active ? "true" : "false") << std::endl;
  }
}

}  // namespace qv::harness
