#include "quillvane/services/epochs/protection/epoch_reencryption_service.h"

#include <algorithm>
#include <map>
#include <utility>

#include "base/async/sleep.h"
#include "quillvane/services/keys/epoch_key_manager.h"
#include "quillvane/services/profile/local_recovery_pending_exception.h"
#include "quillvane_crypto/errors.h"
#include "quillvane_schema/encryption/epoch_payload.h"

namespace qv::epochs {
namespace {

std::string count(std::int64_t n) { return std::to_string(n); }

bool isRecoveryHold(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const LocalRecoveryPendingException&) {
    return true;
  } catch (...) {
    return false;
  }
}

bool isBindingMismatch(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const schema::EpochPayloadBindingException&) {
    return true;
  } catch (...) {
    return false;
  }
}

bool inScope(const EpochEntity& row, const std::string& scope, const std::optional<std::string>& workspaceId) {
  if (scope == "umk") return row.visibility == "private";
  return row.visibility == "team" && row.workspaceId == workspaceId;
}

}  // namespace

EpochReencryptionService::EpochReencryptionService(EpochReencryptionCollaborators collaborators)
    : with_(std::move(collaborators)) {
  if (!with_.log) with_.log = resolveLoggerOrFallback();
  if (!with_.personalMutationGuard) with_.personalMutationGuard = SessionGuard().asCheck();
}

std::unique_ptr<EpochReencryptionService> EpochReencryptionService::forDatabase(
    std::shared_ptr<schema::Database> database) const {
  EpochReencryptionCollaborators copy = with_;
  copy.database = std::move(database);
  return std::make_unique<EpochReencryptionService>(std::move(copy));
}

Task<bool> EpochReencryptionService::reencryptEpochs(std::string newDekId, std::string oldDekId, std::string scope,
                                                     ReencryptionOptions options) {
  if (scope == "umk") co_await with_.personalMutationGuard();
  if (last_.isRunning) throw crypto::StateError("Re-encryption is already running");
  if (scope != "umk" && scope != "tk") throw crypto::ArgumentError("scope must be \"umk\" or \"tk\"");
  if (oldDekId == newDekId) throw crypto::ArgumentError("source and target DEK ids must differ");
  if (scope == "tk" && (!options.workspaceId || options.workspaceId->empty())) {
    throw crypto::ArgumentError("workspaceId is required for TK re-encryption");
  }
  with_.log->info("Starting re-encryption: oldKeyId=" + oldDekId + ", newKeyId=" + newDekId + ", scope=" + scope +
                  ", workspace=" + options.workspaceId.value_or("null"));
  bindingMismatchEpochId_.reset();
  Selected selected;
  std::exception_ptr failure;
  try {
    selected.rows = co_await selectRows(oldDekId, scope, options);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    with_.log->error("Re-encryption failed");
    publish(false, last_.processed, last_.total, protectionFailureText(failure));
    std::rethrow_exception(failure);
  }
  const auto n = static_cast<std::int64_t>(selected.rows.size());
  with_.log->info("Found " + count(n) + " epochs to re-encrypt");
  if (n == 0) {
    publish(false, 0, 0);
    co_return true;
  }
  publish(true, 0, n);
  // Whatever ends the run from here on, it is published as not running, so
  // a hold met half-way never leaves the service refusing later runs.
  bool complete = false;
  try {
    complete = co_await runSelected(std::move(newDekId), std::move(scope), std::move(options), std::move(selected));
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) co_return complete;
  if (!isRecoveryHold(failure)) with_.log->error("Re-encryption failed");
  publish(false, last_.processed, last_.total, protectionFailureText(failure));
  std::rethrow_exception(failure);
}

Task<std::vector<schema::RetainedEpoch>> EpochReencryptionService::selectRows(const std::string& oldDekId,
                                                                             const std::string& scope,
                                                                             const ReencryptionOptions& options) {
  std::vector<schema::RetainedEpoch> sealed =
      co_await schema::readEpochsSealedUnder(*with_.database, oldDekId, !options.requireComplete);
  std::vector<schema::RetainedEpoch> selected;
  for (schema::RetainedEpoch& row : sealed) {
    if (options.epochIds && !options.epochIds->contains(row.row.id)) continue;
    if (!inScope(schema::EpochsDao::toEntity(row.row), scope, options.workspaceId)) continue;
    selected.push_back(std::move(row));
  }
  co_return selected;
}

Task<bool> EpochReencryptionService::runSelected(std::string newDekId, std::string scope, ReencryptionOptions options,
                                                 Selected selected) {
  const auto n = static_cast<std::int64_t>(selected.rows.size());
  if (options.requireComplete) {
    std::vector<std::string> ids;
    for (const schema::RetainedEpoch& row : selected.rows) ids.push_back(row.row.id);
    selected.revisions = co_await schema::readEpochCrdtRevisions(*with_.database, ids);
    for (const std::string& id : ids) {
      if (!selected.revisions.contains(id)) {
        throw EpochProtectionError("A selected epoch changed before re-encryption could begin.");
      }
    }
  }
  const bool personal = scope == "umk";
  std::optional<std::string> workspace;
  if (!personal) workspace = options.workspaceId;
  std::string visibility = personal ? "private" : "team";
  std::optional<PreparedKey> key =
      co_await probeDataKey(*with_.keyManager, newDekId, std::move(visibility), workspace, *with_.clock);
  if (!key) throw EpochProtectionError("New DEK " + newDekId + " is not available for " + scope);

  std::int64_t processed = 0;
  for (std::size_t at = 0; at < selected.rows.size(); at += kProtectionBatchSize) {
    if (personal) co_await with_.personalMutationGuard();
    if (options.beforeBatch) co_await options.beforeBatch();
    const std::size_t end = std::min(selected.rows.size(), at + kProtectionBatchSize);
    std::vector<schema::RetainedEpoch> slice(selected.rows.begin() + static_cast<std::ptrdiff_t>(at),
                                             selected.rows.begin() + static_cast<std::ptrdiff_t>(end));
    const std::int64_t written =
        co_await reencryptBatch(std::move(slice), *key, selected, options.requireComplete, personal);
    processed += written;
    publish(true, processed, n);
    if (end < selected.rows.size()) co_await sleepFor(with_.batchDelay);
  }
  if (processed == n) {
    with_.log->info("Re-encryption completed: " + count(processed) + " epochs updated");
    publish(false, processed, n);
    co_return true;
  }
  const std::string incomplete =
      "Re-encryption incomplete: updated " + count(processed) + " of " + count(n) + " selected epochs";
  if (options.requireComplete) throw EpochProtectionError(incomplete);
  // Rows left on the old key: the caller must not treat the key as retired.
  with_.log->warning(incomplete);
  publish(false, processed, n, incomplete);
  co_return false;
}

Task<std::int64_t> EpochReencryptionService::reencryptBatch(std::vector<schema::RetainedEpoch> slice, PreparedKey key,
                                                            const Selected& selected, bool requireComplete,
                                                            bool personal) {
  const Slice sealed = co_await sealSlice(slice, key, requireComplete);
  if (sealed.prepared.empty()) co_return 0;
  if (personal) co_await with_.personalMutationGuard();
  std::exception_ptr failure;
  try {
    auto body = [this, &sealed, &selected, requireComplete, personal]() {
      return writeSlice(sealed, selected, requireComplete, personal);
    };
    co_await with_.database->connection().transaction(body);
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) co_return static_cast<std::int64_t>(sealed.prepared.size());
  if (isRecoveryHold(failure)) std::rethrow_exception(failure);
  with_.log->error("Failed to commit re-encryption batch of " + count(static_cast<std::int64_t>(sealed.prepared.size())) +
                   " epoch(s)");
  if (requireComplete) std::rethrow_exception(failure);
  co_return 0;
}

Task<EpochReencryptionService::Slice> EpochReencryptionService::sealSlice(
    const std::vector<schema::RetainedEpoch>& slice, const PreparedKey& key, bool requireComplete) {
  Slice sealed;
  for (const schema::RetainedEpoch& stored : slice) {
    const EpochEntity source = schema::EpochsDao::toEntity(stored.row);
    std::exception_ptr failure;
    try {
      const EpochEntity open = co_await with_.privacyService->decryptOrThrow(source);
      const EpochEntity plain = sealingInput(open, key.dekId);
      EpochEntity resealed = co_await with_.privacyService->encrypt(key.dekId, plain, key.key);
      EpochEntity row = sealedRowToWrite(std::move(resealed), open);
      sealed.sources.push_back(source);
      sealed.prepared.push_back(std::move(row));
    } catch (...) {
      failure = std::current_exception();
    }
    if (!failure) continue;
    with_.log->error("Failed to re-encrypt epoch " + stored.row.id);
    if (!bindingMismatchEpochId_ && isBindingMismatch(failure)) bindingMismatchEpochId_ = stored.row.id;
    if (requireComplete) std::rethrow_exception(failure);
  }
  co_return sealed;
}

Task<void> EpochReencryptionService::writeSlice(const Slice& slice, const Selected& selected, bool requireComplete,
                                                bool personal) {
  if (personal) co_await with_.personalMutationGuard();
  std::vector<std::string> ids;
  for (const EpochEntity& row : slice.prepared) ids.push_back(*row.id);
  std::map<std::string, schema::RetainedEpoch> current;
  if (requireComplete) {
    std::vector<schema::Epoch> live = co_await schema::readLiveEpochsWithIds(*with_.database, ids);
    for (schema::Epoch& row : live) {
      std::string id = row.id;
      current.insert_or_assign(std::move(id), schema::RetainedEpoch{std::move(row), false});
    }
  } else {
    std::vector<schema::RetainedEpoch> retained = co_await schema::readRetainedEpochsWithIds(*with_.database, ids);
    for (schema::RetainedEpoch& row : retained) {
      std::string id = row.row.id;
      current.insert_or_assign(std::move(id), std::move(row));
    }
  }
  std::map<std::string, schema::EpochCrdtRevision> revisions;
  if (requireComplete) revisions = co_await schema::readEpochCrdtRevisions(*with_.database, ids);

  for (std::size_t i = 0; i < slice.prepared.size(); ++i) {
    const std::string& id = ids[i];
    const auto now = current.find(id);
    if (now == current.end() || !hasSamePersistedContent(slice.sources[i], schema::EpochsDao::toEntity(now->second.row))) {
      throw EpochProtectionError("Epoch " + id + " changed during re-encryption; preserving the newer row");
    }
    if (requireComplete) {
      const auto revision = revisions.find(id);
      const auto initial = selected.revisions.find(id);
      if (revision == revisions.end() || revision->second.isDeleted || initial == selected.revisions.end() ||
          revision->second.modified != initial->second.modified) {
        throw EpochProtectionError("Epoch " + id + " changed or was deleted during re-encryption; preserving the newer row");
      }
    }
    co_await with_.database->epochsDao().updateEpochKeepingDeletion(slice.prepared[i]);
    // The update derives project keys from the title; a tombstone keeps none.
    if (now->second.isDeleted) co_await schema::clearEpochProjectKeys(*with_.database, id);
  }
}

void EpochReencryptionService::publish(bool isRunning, std::int64_t processed, std::int64_t total,
                                       std::optional<std::string> error) {
  last_ = ReencryptionState{isRunning, total, processed, std::move(error), bindingMismatchEpochId_};
  if (!closed_) state_.add(last_);
}

Task<void> EpochReencryptionService::verifyReadable(std::string dekId, std::set<std::string> ids) {
  std::vector<std::string> wanted(ids.begin(), ids.end());
  const std::vector<schema::RetainedEpoch> rows = co_await schema::readRetainedEpochsWithIds(*with_.database, wanted);
  for (const schema::RetainedEpoch& row : rows) {
    if (!row.row.isEncrypted || row.row.visibility != "private" || row.row.dekId != dekId) continue;
    const EpochEntity open = co_await with_.privacyService->decryptOrThrow(schema::EpochsDao::toEntity(row.row));
    (void)open;
  }
}

}  // namespace qv::epochs
