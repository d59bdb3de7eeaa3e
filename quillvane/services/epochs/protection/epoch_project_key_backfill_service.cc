#include "quillvane/services/epochs/protection/epoch_project_key_backfill_service.h"

#include <map>
#include <set>
#include <utility>

#include "quillvane/services/epochs/protection/protected_rows.h"
#include "quillvane/services/keys/epoch_key_manager.h"
#include "quillvane_schema/dao/epochs_dao.h"

namespace qv::epochs {
namespace {

constexpr const char* kFinished = "[RECOVERY_STAGE] event=projectBackfillFinished outcome=";

std::string countsText(std::int64_t updated, std::int64_t skippedLocked, std::int64_t failed) {
  return " updated_count=" + std::to_string(updated) + " skipped_locked_count=" + std::to_string(skippedLocked) +
         " failed_count=" + std::to_string(failed);
}

bool present(const std::optional<std::string>& key) { return key.has_value(); }

bool needsNoKeys(const EpochEntity& epoch) {
  return !hasDerivableProjectKey(epoch.title) && !present(epoch.projectKey) && !present(epoch.projectKeyCanonical);
}

}  // namespace

bool hasDerivableProjectKey(const std::string& title) {
  const std::size_t at = title.find('@');
  if (at == std::string::npos || at == 0) return false;
  return title.substr(0, at).find_first_not_of(" \t\r\n\f\v") != std::string::npos;
}

EpochProjectKeyBackfillService::EpochProjectKeyBackfillService(EpochProjectKeyBackfillCollaborators collaborators)
    : with_(std::move(collaborators)) {
  if (!with_.log) with_.log = resolveLoggerOrFallback();
  if (!with_.personalMutationGuard) with_.personalMutationGuard = SessionGuard().asCheck();
}

Task<void> EpochProjectKeyBackfillService::backfillMissingProjectKeys() {
  std::exception_ptr refused;
  try {
    co_await with_.personalMutationGuard();
  } catch (...) {
    refused = std::current_exception();
  }
  if (refused) {
    with_.log->trace(std::string(kFinished) + "failed_guard" + countsText(0, 0, 0));
    std::rethrow_exception(refused);
  }
  if (running_) {
    with_.log->trace(std::string(kFinished) + "skipped_already_running" + countsText(0, 0, 0));
    co_return;
  }
  running_ = true;
  pending_.clear();
  Counts counts;
  bool failedPass = false;
  try {
    co_await runPass(counts);
  } catch (...) {
    with_.log->trace("[PROJECT_KEYS] Backfill failed");
    failedPass = true;
  }
  running_ = false;
  pending_.clear();
  finished(failedPass, counts);
}

Task<void> EpochProjectKeyBackfillService::runPass(Counts& counts) {
  std::map<std::string, std::string> remembered = co_await rememberedRows();
  std::vector<std::pair<std::string, std::string>> checked;
  std::set<std::string> stillRemembered;
  const std::vector<schema::Epoch> rows = co_await with_.database->epochsDao().getEpochs();
  for (const schema::Epoch& stored : rows) {
    const EpochEntity epoch = schema::EpochsDao::toEntity(stored);
    if (epoch.projectKey && !epoch.projectKey->empty() && epoch.projectKeyCanonical &&
        !epoch.projectKeyCanonical->empty()) {
      continue;
    }
    if (epoch.isEncrypted && epoch.encryptedPayload && !epoch.encryptedPayload->empty()) {
      const std::string fingerprint = with_.memory ? ProjectKeyBackfillMemory::fingerprintOf(epoch) : "";
      const auto known = remembered.find(*epoch.id);
      if (known != remembered.end() && known->second == fingerprint) {
        stillRemembered.insert(*epoch.id);
        continue;
      }
      const crypto::DekResolutionResult resolved = co_await with_.keyManager->resolveDekForEpoch(epoch);
      if (resolved.status != crypto::DekResolutionStatus::ok || !resolved.key) {
        ++counts.skippedLocked;
        continue;
      }
      std::optional<EpochEntity> open;
      try {
        open = co_await with_.privacyService->decryptOrThrow(epoch);
      } catch (...) {
      }
      if (!open) {
        ++counts.failed;
        with_.log->trace("[PROJECT_KEYS] Failed to backfill epoch");
        continue;
      }
      if (needsNoKeys(*open)) {
        if (with_.memory) checked.emplace_back(*epoch.id, fingerprint);
        continue;
      }
      open->isBillable = epoch.isBillable;
      pending_.push_back(Pending{epoch, std::move(*open)});
    } else {
      if (needsNoKeys(epoch)) continue;
      pending_.push_back(Pending{epoch, epoch});
    }
    if (pending_.size() >= kProtectionBatchSize) {
      const std::int64_t written = co_await flushPendingUpdates();
      counts.updated += written;
    }
  }
  const std::int64_t written = co_await flushPendingUpdates();
  counts.updated += written;

  // Rows deleted, changed or written since are forgotten.
  std::vector<std::string> forgotten;
  for (const auto& [id, fingerprint] : remembered) {
    if (!stillRemembered.contains(id)) forgotten.push_back(id);
  }
  co_await remember(std::move(checked), std::move(forgotten));
}

// The memory only saves work: when it cannot be read or written, the pass
// opens every sealed row as it would without it.
Task<std::map<std::string, std::string>> EpochProjectKeyBackfillService::rememberedRows() {
  std::map<std::string, std::string> remembered;
  if (!with_.memory) co_return remembered;
  try {
    remembered = co_await with_.memory->load();
  } catch (const std::exception&) {
    with_.log->trace("[PROJECT_KEYS] Backfill memory unreadable; checking every row");
  }
  co_return remembered;
}

Task<void> EpochProjectKeyBackfillService::remember(std::vector<std::pair<std::string, std::string>> checked,
                                                    std::vector<std::string> forgotten) {
  if (!with_.memory) co_return;
  try {
    co_await with_.memory->update(std::move(checked), std::move(forgotten));
  } catch (const std::exception&) {
    with_.log->trace("[PROJECT_KEYS] Backfill memory not updated");
  }
}

Task<std::int64_t> EpochProjectKeyBackfillService::flushPendingUpdates() {
  if (pending_.empty()) co_return 0;
  const std::vector<Pending> group = std::move(pending_);
  pending_.clear();
  co_await with_.personalMutationGuard();
  auto body = [this, &group]() { return writeGroup(group); };
  co_return co_await with_.database->connection().transaction(body);
}

// The row read at the start of the pass must still be the stored one: an
// edit made since keeps its own project keys and is not overwritten.
Task<std::int64_t> EpochProjectKeyBackfillService::writeGroup(const std::vector<Pending>& group) {
  co_await with_.personalMutationGuard();
  std::vector<std::string> ids;
  for (const Pending& entry : group) ids.push_back(*entry.source.id);
  const std::vector<schema::Epoch> live = co_await schema::readLiveEpochsWithIds(*with_.database, ids);
  std::map<std::string, EpochEntity> current;
  for (const schema::Epoch& row : live) current.insert_or_assign(row.id, schema::EpochsDao::toEntity(row));
  std::int64_t written = 0;
  for (const Pending& entry : group) {
    const auto now = current.find(*entry.source.id);
    if (now == current.end() || !hasSamePersistedContent(entry.source, now->second)) {
      with_.log->trace("[PROJECT_KEYS] Epoch " + *entry.source.id + " changed during backfill; keeping the newer row");
      continue;
    }
    const bool replaced = co_await with_.database->epochsDao().updateEpoch(entry.write);
    if (replaced) ++written;
  }
  co_return written;
}

void EpochProjectKeyBackfillService::finished(bool failedPass, const Counts& counts) {
  const bool failed = failedPass || counts.failed > 0;
  with_.log->trace(std::string(kFinished) + (failed ? "failed" : "returned") +
                   countsText(counts.updated, counts.skippedLocked, counts.failed));
  if (!failedPass && counts.failed == 0 && (counts.updated > 0 || counts.skippedLocked > 0)) {
    with_.log->trace("[PROJECT_KEYS] Backfill complete: updated=" + std::to_string(counts.updated) +
                     " skipped_locked=" + std::to_string(counts.skippedLocked));
  }
}

}  // namespace qv::epochs
