#include "quillvane/services/epochs/protection/epoch_migration_service.h"

#include <algorithm>
#include <utility>

#include "base/async/detach.h"
#include "base/async/sleep.h"
#include "quillvane/services/keys/epoch_key_manager.h"
#include "quillvane_schema/dao/content_key_dao.h"

namespace qv::epochs {
namespace {

constexpr const char* kPrivate = "private";
constexpr const char* kTeam = "team";

std::string workspaceScopeKey(const std::string& workspaceId) { return std::string("team:") + workspaceId; }

std::string scopeKeyOf(const EpochEntity& row) {
  return row.visibility == kPrivate ? std::string(kPrivate) : workspaceScopeKey(row.workspaceId.value_or(""));
}

bool hasText(const std::optional<std::string>& text) { return text && !text->empty(); }

void validateScope(const EpochEntity& row) {
  const std::string id = row.id.value_or("unknown");
  if (row.visibility == kPrivate) {
    if (hasText(row.workspaceId)) throw EpochProtectionError("Private epoch " + id + " has a workspace id");
    return;
  }
  if (row.visibility == kTeam && hasText(row.workspaceId)) return;
  throw EpochProtectionError("Epoch " + id + " has an unsupported protection scope");
}

std::string count(std::int64_t n) { return std::to_string(n); }

}  // namespace

MigrationState MigrationState::copyWith(const Changes& changes) const {
  MigrationState copy = *this;
  if (changes.migratedEpochs) copy.migratedEpochs = *changes.migratedEpochs;
  if (changes.isPaused) copy.isPaused = *changes.isPaused;
  if (changes.isRunning) copy.isRunning = *changes.isRunning;
  copy.error = changes.error;
  return copy;
}

EpochMigrationService::EpochMigrationService(EpochMigrationCollaborators collaborators)
    : activePersonalDekIdProvider_(std::move(collaborators.activePersonalDekIdProvider)),
      activeWorkspaceDekIdProvider_(std::move(collaborators.activeWorkspaceDekIdProvider)),
      database_(std::move(collaborators.database)),
      keyManager_(std::move(collaborators.keyManager)),
      log_(collaborators.log ? std::move(collaborators.log) : resolveLoggerOrFallback()),
      personalAccessSetupGuard_(std::move(collaborators.personalAccessSetupGuard)),
      personalMutationGuard_(std::move(collaborators.personalMutationGuard)),
      privacyService_(std::move(collaborators.privacyService)),
      batchPause_(collaborators.batchPause),
      clock_(collaborators.clock) {
  if (!personalAccessSetupGuard_) personalAccessSetupGuard_ = SessionGuard().asCheck();
  if (!personalMutationGuard_) personalMutationGuard_ = SessionGuard().asCheck();
}

// --- Start and controls

Task<bool> EpochMigrationService::start() {
  co_await personalMutationGuard_();
  co_await personalAccessSetupGuard_();
  if (isRunning_ || loopActive_) {
    trace("[MIGRATION] Already running, ignoring start request");
    co_return false;
  }
  const std::vector<schema::RetainedEpoch> eligible = co_await schema::readRetainedEpochsNeedingProtection(*database_);
  const std::int64_t n = static_cast<std::int64_t>(eligible.size());
  trace("[MIGRATION_PROGRESS] event=preflight total_count=" + count(n));
  if (eligible.empty()) {
    trace("[MIGRATION] No plaintext epochs to migrate");
    trace("[MIGRATION_PROGRESS] event=not_required remaining_count=0");
    publish(MigrationState{});
    co_return false;
  }
  const bool prepared = co_await prepareMigration(eligible);
  if (!prepared) co_return false;
  // The preflight waited: another start may have launched meanwhile.
  if (isRunning_ || loopActive_) {
    trace("[MIGRATION] Already running, ignoring start request");
    co_return false;
  }
  trace("[MIGRATION] Starting migration of " + count(n) + " plaintext epochs");
  trace("[MIGRATION_PROGRESS] event=started total_count=" + count(n) + " migrated_count=0 remaining_count=" + count(n));
  isRunning_ = true;
  isPaused_ = false;
  stopRequested_ = false;
  stopDuringBatch_ = false;
  stopDuringFetch_ = false;
  resumeRequested_ = false;
  progressState_ = ProgressState::fetching;
  publish(MigrationState{.total = n, .migratedEpochs = 0, .isPaused = false, .isRunning = true});
  launchMigrationLoop();
  co_return true;
}

std::function<Task<bool>()> EpochMigrationService::startFunction() {
  std::weak_ptr<EpochMigrationService> weak = weak_from_this();
  return [weak]() -> Task<bool> {
    auto self = weak.lock();
    if (!self) co_return false;
    co_return co_await self->start();
  };
}

void EpochMigrationService::pause() {
  if (!isRunning_) return;
  trace(std::string("[MIGRATION_PROGRESS] event=pause_requested progress_state=") + progressName(progressState_));
  isPaused_ = true;
  publish(state().copyWith({.isPaused = true}));
}

void EpochMigrationService::resume() {
  if (!isRunning_ || !state().isPaused) return;
  trace(std::string("[MIGRATION_PROGRESS] event=resume_requested progress_state=") + progressName(progressState_));
  isPaused_ = false;
  resumeRequested_ = true;
  publish(state().copyWith({.isPaused = false}));
  if (!loopActive_) launchMigrationLoop();
}

void EpochMigrationService::stop() {
  if (!isRunning_) return;
  trace(std::string("[MIGRATION_PROGRESS] event=stop_requested progress_state=") + progressName(progressState_));
  stopRequested_ = true;
  stopDuringBatch_ = batchInFlight_;
  stopDuringFetch_ = !batchInFlight_ && progressState_ == ProgressState::fetching;
  isRunning_ = false;
  isPaused_ = false;
  if (!batchInFlight_) clearPreparedMigration();
  publish(state().copyWith({.isPaused = false, .isRunning = false}));
  if (!loopActive_) observeStop();
}

void EpochMigrationService::dispose() {
  stop();
  closed_ = true;
}

void EpochMigrationService::observeStop() {
  if (!stopRequested_) return;
  stopRequested_ = false;
  progressState_ = ProgressState::idle;
  clearPreparedMigration();
  const char* how = stopDuringBatch_ ? "batch_terminated" : stopDuringFetch_ ? "fetch_terminated" : "idle";
  trace(std::string("[MIGRATION_PROGRESS] event=stop_observed progress_state=") + how);
  stopDuringBatch_ = false;
  stopDuringFetch_ = false;
}

// --- Counts

Task<std::int64_t> EpochMigrationService::countPlaintextEpochs() {
  const schema::EpochProtectionCounts counts = co_await schema::countRetainedEpochProtection(*database_);
  co_return counts.pending;
}

Task<ProtectionCoverage> EpochMigrationService::getProtectionCoverage() {
  const schema::EpochProtectionCounts counts = co_await schema::countRetainedEpochProtection(*database_);
  co_return ProtectionCoverage{counts.total, counts.pending, counts.total - counts.pending};
}

// --- Preflight

Task<bool> EpochMigrationService::prepareMigration(const std::vector<schema::RetainedEpoch>& eligible) {
  clearPreparedMigration();
  std::exception_ptr failure;
  try {
    co_await personalMutationGuard_();
    co_await prepareRows(eligible);
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) co_return true;
  clearPreparedMigration();
  trace("[MIGRATION] Preflight failed before any epoch mutation");
  trace("[MIGRATION_PROGRESS] event=preflight_failed eligible_count=" + count(static_cast<std::int64_t>(eligible.size())));
  publish(state().copyWith(
      {.isRunning = false, .error = "Local data protection preflight failed: " + protectionFailureText(failure)}));
  co_return false;
}

Task<void> EpochMigrationService::prepareRows(const std::vector<schema::RetainedEpoch>& eligible) {
  std::vector<EpochEntity> rows;
  rows.reserve(eligible.size());
  for (const schema::RetainedEpoch& stored : eligible) rows.push_back(schema::EpochsDao::toEntity(stored.row));
  for (const EpochEntity& row : rows) validateScope(row);

  bool needsPersonal = false;
  std::set<std::string> workspaces;  // ascending text order
  for (const EpochEntity& row : rows) {
    if (!requiresEncryption(row)) continue;
    if (row.visibility == kPrivate) {
      needsPersonal = true;
    } else {
      workspaces.insert(*row.workspaceId);
    }
  }
  if (needsPersonal) {
    PreparedKey personal = co_await resolvePersonalKey();
    preparedKeys_.insert_or_assign(kPrivate, std::move(personal));
  }
  for (const std::string& workspace : workspaces) {
    PreparedKey team = co_await resolveWorkspaceKey(workspace);
    preparedKeys_.insert_or_assign(workspaceScopeKey(workspace), std::move(team));
  }
  for (const schema::RetainedEpoch& stored : eligible) {
    if (stored.isDeleted) preparedDeletedIds_.insert(stored.row.id);
  }

  for (const EpochEntity& row : rows) {
    if (!hasText(row.id)) throw EpochProtectionError("A persisted epoch is missing its id");
    const std::string& id = *row.id;
    preparedSourceRows_.insert_or_assign(id, row);
    if (canScrubWithoutReencryption(row, preparedDeletedIds_.contains(id))) {
      // The existing envelope must open; what it holds is not kept.
      const EpochEntity opened = co_await privacyService_->decryptOrThrow(row);
      (void)opened;
      preparedScrubIds_.insert(id);
    } else {
      EpochEntity sealed = co_await encryptForOriginalScope(row);
      preparedEncryptedRows_.insert_or_assign(id, std::move(sealed));
    }
    pendingIds_.insert(id);
  }
}

Task<PreparedKey> EpochMigrationService::resolvePersonalKey() {
  if (activePersonalDekIdProvider_) {
    const std::optional<std::string> active = co_await (*activePersonalDekIdProvider_)();
    if (!hasText(active)) throw EpochProtectionError("Active personal DEK is unavailable");
    std::optional<PreparedKey> key = co_await probeDataKey(*keyManager_, *active, kPrivate, std::nullopt, *clock_);
    if (!key) throw EpochProtectionError("Active personal DEK cannot be unlocked");
    co_return std::move(*key);
  }
  co_await keyManager_->ensureUmk();
  std::vector<std::string> local;
  const std::vector<schema::ContentKey> personal = co_await database_->contentKeyDao().getLocalPersonalContentKeys();
  for (const schema::ContentKey& row : personal) local.push_back(row.id);
  std::optional<PreparedKey> key = co_await firstResolvingKey(std::move(local), kPrivate, std::nullopt);
  if (key) co_return std::move(*key);
  co_await personalMutationGuard_();
  const std::optional<keys::ResolvedKey> created = co_await keyManager_->createPersonalDek();
  if (!created) throw EpochProtectionError("Personal DEK not available");
  co_return PreparedKey{created->key, created->keyId};
}

Task<PreparedKey> EpochMigrationService::resolveWorkspaceKey(std::string workspaceId) {
  if (activeWorkspaceDekIdProvider_) {
    const std::optional<std::string> active = co_await (*activeWorkspaceDekIdProvider_)(workspaceId);
    if (!hasText(active)) throw EpochProtectionError("Active workspace DEK is unavailable for workspace " + workspaceId);
    std::optional<PreparedKey> key = co_await probeDataKey(*keyManager_, *active, kTeam, workspaceId, *clock_);
    if (!key) throw EpochProtectionError("Active workspace DEK cannot be unlocked for workspace " + workspaceId);
    co_return std::move(*key);
  }
  std::vector<std::string> local;
  const std::vector<schema::ContentKey> team = co_await database_->contentKeyDao().getWorkspaceContentKeys(workspaceId);
  for (const schema::ContentKey& row : team) local.push_back(row.id);
  std::optional<PreparedKey> key = co_await firstResolvingKey(std::move(local), kTeam, workspaceId);
  if (key) co_return std::move(*key);
  const std::optional<keys::ResolvedKey> created = co_await keyManager_->createWorkspaceDek(workspaceId);
  if (!created) throw EpochProtectionError("Workspace DEK not available for workspace " + workspaceId);
  co_return PreparedKey{created->key, created->keyId};
}

Task<std::optional<PreparedKey>> EpochMigrationService::firstResolvingKey(std::vector<std::string> dekIds,
                                                                          std::string visibility,
                                                                          std::optional<std::string> workspaceId) {
  for (const std::string& dekId : dekIds) {
    std::optional<PreparedKey> key = co_await probeDataKey(*keyManager_, dekId, visibility, workspaceId, *clock_);
    if (key) co_return key;
  }
  co_return std::nullopt;
}

// The prepared row keeps its plaintext texts: the entry database's update
// derives the project keys from the title and writes the texts of an
// encrypted row as empty.
Task<EpochEntity> EpochMigrationService::encryptForOriginalScope(EpochEntity row) {
  const std::string scope = scopeKeyOf(row);
  const auto prepared = preparedKeys_.find(scope);
  if (prepared == preparedKeys_.end()) throw EpochProtectionError("No migration key was prepared for " + scope);
  const EpochEntity plain = sealingInput(row, prepared->second.dekId);
  EpochEntity sealed = co_await privacyService_->encrypt(prepared->second.dekId, plain, prepared->second.key);
  co_return sealedRowToWrite(std::move(sealed), row);
}

void EpochMigrationService::clearPreparedMigration() {
  preparedKeys_.clear();
  preparedSourceRows_.clear();
  preparedEncryptedRows_.clear();
  preparedScrubIds_.clear();
  preparedDeletedIds_.clear();
  pendingIds_.clear();
}

// --- Loop

void EpochMigrationService::launchMigrationLoop() {
  loopActive_ = true;
  detach(runLoop(shared_from_this()));
}

Task<void> EpochMigrationService::runLoop(std::shared_ptr<EpochMigrationService> self) {
  try {
    co_await self->runMigration();
  } catch (...) {
  }
  self->loopActive_ = false;
}

Task<void> EpochMigrationService::runMigration() {
  std::exception_ptr failure;
  try {
    while (isRunning_ && !isPaused_) {
      if (resumeRequested_) {
        resumeRequested_ = false;
        trace("[MIGRATION_PROGRESS] event=resume_observed progress_state=fetching");
      }
      progressState_ = ProgressState::fetching;
      const Batch batch = co_await fetchPlaintextBatch();
      if (!isRunning_) break;
      if (batch.rows.empty()) {
        completeRun();
        break;
      }
      batchInFlight_ = true;
      progressState_ = ProgressState::batchInFlight;
      std::int64_t written = 0;
      std::exception_ptr batchFailure;
      try {
        written = co_await migrateBatch(batch);
      } catch (...) {
        batchFailure = std::current_exception();
      }
      batchInFlight_ = false;
      if (batchFailure) std::rethrow_exception(batchFailure);
      if (closed_) co_return;
      const MigrationState before = state();
      publish(MigrationState{.total = before.total,
                             .migratedEpochs = before.migratedEpochs + written,
                             .isPaused = isPaused_,
                             .isRunning = isRunning_});
      if (!isRunning_) break;
      const MigrationState now = state();
      const std::int64_t remaining = std::clamp<std::int64_t>(now.total - now.migratedEpochs, 0, now.total);
      trace("[MIGRATION] Migrated " + count(written) + " epochs (" + count(now.migratedEpochs) + "/" +
            count(now.total) + ")");
      trace("[MIGRATION_PROGRESS] event=batch total_count=" + count(now.total) +
            " migrated_count=" + count(now.migratedEpochs) + " remaining_count=" + count(remaining));
      progressState_ = ProgressState::betweenBatches;
      co_await sleepFor(batchPause_);
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) failRun(failure);
  if (isPaused_) {
    progressState_ = ProgressState::paused;
    trace("[MIGRATION_PROGRESS] event=pause_observed progress_state=paused");
  }
  observeStop();
}

void EpochMigrationService::completeRun() {
  const MigrationState now = state();
  trace("[MIGRATION] No more plaintext epochs, completing");
  trace("[MIGRATION_PROGRESS] event=complete total_count=" + count(now.total) +
        " migrated_count=" + count(now.migratedEpochs) + " remaining_count=0");
  isRunning_ = false;
  clearPreparedMigration();
  publish(now.copyWith({.isPaused = false, .isRunning = false}));
}

void EpochMigrationService::failRun(const std::exception_ptr& failure) {
  const MigrationState now = state();
  trace("[MIGRATION] Error during migration");
  trace("[MIGRATION_PROGRESS] event=failed total_count=" + count(now.total) +
        " migrated_count=" + count(now.migratedEpochs));
  clearPreparedMigration();
  if (!closed_) {
    publish(now.copyWith({.isPaused = false, .isRunning = false, .error = protectionFailureText(failure)}));
  }
  isRunning_ = false;
}

// The first rows (by id) that still need the run, as a full read of the
// table would give them: the prepared rows not yet written are walked from
// the front, a chunk at a time, and rows no longer eligible leave the queue.
// When the queue is empty, one read of the whole table finds eligible rows
// the preflight did not see, so the run never reports complete past them.
Task<EpochMigrationService::Batch> EpochMigrationService::fetchPlaintextBatch() {
  Batch batch;
  std::optional<std::string> after;
  while (batch.rows.size() < kProtectionBatchSize) {
    auto next = after ? pendingIds_.upper_bound(*after) : pendingIds_.begin();
    std::vector<std::string> chunk;
    for (; next != pendingIds_.end() && chunk.size() < kProtectionBatchSize - batch.rows.size(); ++next) {
      chunk.push_back(*next);
    }
    if (chunk.empty()) break;
    after = chunk.back();
    std::vector<schema::RetainedEpoch> rows = co_await schema::readRetainedEpochsWithIds(*database_, chunk);
    if (!isRunning_) co_return batch;
    std::set<std::string> stillEligible;
    for (schema::RetainedEpoch& row : rows) {
      const bool isDeleted = preparedDeletedIds_.contains(row.row.id);
      if (!requiresMigration(schema::EpochsDao::toEntity(row.row), isDeleted)) continue;
      stillEligible.insert(row.row.id);
      batch.rows.push_back(std::move(row));
    }
    for (const std::string& id : chunk) {
      if (!stillEligible.contains(id)) pendingIds_.erase(id);
    }
  }
  if (batch.rows.empty() && pendingIds_.empty()) co_return co_await fetchStrayRows();
  co_return batch;
}

Task<EpochMigrationService::Batch> EpochMigrationService::fetchStrayRows() {
  Batch batch;
  std::vector<schema::RetainedEpoch> eligible = co_await schema::readRetainedEpochsNeedingProtection(*database_);
  for (schema::RetainedEpoch& row : eligible) {
    const bool isDeleted = preparedDeletedIds_.contains(row.row.id);
    if (!requiresMigration(schema::EpochsDao::toEntity(row.row), isDeleted)) continue;
    batch.rows.push_back(std::move(row));
    if (batch.rows.size() == kProtectionBatchSize) break;
  }
  co_return batch;
}

Task<std::int64_t> EpochMigrationService::migrateBatch(const Batch& batch) {
  std::vector<std::string> encryptIds;
  std::vector<std::string> scrubIds;
  std::int64_t failed = 0;
  for (const schema::RetainedEpoch& stored : batch.rows) {
    if (!isRunning_ || isPaused_) break;
    const std::string& id = stored.row.id;
    const bool scrubbable = canScrubWithoutReencryption(schema::EpochsDao::toEntity(stored.row),
                                                        preparedDeletedIds_.contains(id));
    if (scrubbable && preparedScrubIds_.contains(id)) {
      scrubIds.push_back(id);
    } else if (!scrubbable && preparedEncryptedRows_.contains(id)) {
      encryptIds.push_back(id);
    } else {
      ++failed;  // not prepared, or its kind changed since the preflight
    }
  }
  std::int64_t written = 0;
  if (!encryptIds.empty() || !scrubIds.empty()) {
    co_await personalMutationGuard_();
    if (!isRunning_) co_return 0;
    auto body = [this, &encryptIds, &scrubIds]() { return writeBatch(encryptIds, scrubIds); };
    written = co_await database_->connection().transaction(body);
    for (const std::string& id : encryptIds) pendingIds_.erase(id);
    for (const std::string& id : scrubIds) pendingIds_.erase(id);
  }
  if (written > 0 || failed == 0) co_return written;
  throw EpochProtectionError("Migration made no progress because " + count(failed) + " pending epoch(s) failed");
}

Task<std::int64_t> EpochMigrationService::writeBatch(const std::vector<std::string>& encryptIds,
                                                     const std::vector<std::string>& scrubIds) {
  co_await personalMutationGuard_();
  if (!isRunning_) co_return 0;
  std::vector<std::string> ids = encryptIds;
  ids.insert(ids.end(), scrubIds.begin(), scrubIds.end());
  std::map<std::string, schema::RetainedEpoch> current;
  std::vector<schema::RetainedEpoch> stored = co_await schema::readRetainedEpochsWithIds(*database_, ids);
  for (schema::RetainedEpoch& row : stored) {
    std::string id = row.row.id;
    current.insert_or_assign(std::move(id), std::move(row));
  }
  for (const std::string& id : ids) {
    const auto source = preparedSourceRows_.find(id);
    const auto now = current.find(id);
    if (source == preparedSourceRows_.end() || now == current.end()) {
      throw EpochProtectionError("Epoch " + id + " is unavailable after migration preflight");
    }
    if (!hasSamePersistedContent(source->second, schema::EpochsDao::toEntity(now->second.row))) {
      throw EpochProtectionError("Epoch " + id + " changed after migration preflight");
    }
  }
  std::int64_t written = 0;
  for (const std::string& id : encryptIds) {
    co_await database_->epochsDao().updateEpochKeepingDeletion(preparedEncryptedRows_.at(id));
    if (current.at(id).isDeleted) co_await schema::clearEpochProjectKeys(*database_, id);
    ++written;
  }
  for (const std::string& id : scrubIds) {
    const EpochEntity& source = preparedSourceRows_.at(id);
    written += co_await schema::scrubEncryptedEpochTexts(*database_, id, *source.encryptedPayload, *source.dekId,
                                                         current.at(id).isDeleted);
  }
  co_return written;
}

// --- State

void EpochMigrationService::publish(MigrationState state) {
  if (closed_) return;
  state_.add(std::move(state));
}

const char* EpochMigrationService::progressName(ProgressState state) {
  switch (state) {
    case ProgressState::idle:
      return "idle";
    case ProgressState::fetching:
      return "fetching";
    case ProgressState::batchInFlight:
      return "batchInFlight";
    case ProgressState::betweenBatches:
      return "betweenBatches";
    case ProgressState::paused:
      return "paused";
  }
  return "idle";
}

}  // namespace qv::epochs
