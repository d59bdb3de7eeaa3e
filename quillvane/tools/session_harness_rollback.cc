#include "quillvane/tools/session_harness_rollback.h"

#include <iostream>
#include <optional>
#include <stdexcept>

#include "quillvane/bloc/synchronization_bloc.h"
#include "quillvane/di/di.h"
#include "quillvane/services/epochs/epoch_privacy_service.h"
#include "quillvane/services/keys/epoch_key_manager.h"
#include "quillvane/services/recovery/personal_recovery_rollback_orchestrator.h"
#include "quillvane_schema/dao/epochs_dao.h"
#include "quillvane_schema/database/database.h"

namespace qv::harness {
namespace {

// The private Epochs that open with the keys the device now holds, and their
// titles in id order.
Task<void> printOpenedPrivateHistory() {
  auto keys = Di::find<keys::EpochKeyManager>();
  auto database = Di::find<schema::Database>();
  if (!keys || !database) co_return;
  auto privacy = epochs::EpochPrivacyService::overKeyManager(keys);
  const std::vector<schema::Epoch> rows = co_await database->epochsDao().getEpochs();
  std::size_t total = 0;
  std::size_t opened = 0;
  std::string titles;
  for (const schema::Epoch& row : rows) {
    if (row.visibility != "private" || !row.isEncrypted) continue;
    ++total;
    try {
      const schema::EpochEntity open = co_await privacy->decryptOrThrow(schema::EpochsDao::toEntity(row));
      ++opened;
      titles += (titles.empty() ? "" : "|") + open.title;
    } catch (const std::exception&) {
    }
  }
  std::cout << "recovery history private=" << total << " opened=" << opened << " titles=" << titles << std::endl;
}

}  // namespace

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
  co_await printOpenedPrivateHistory();
}

}  // namespace qv::harness
