#include "quillvane/synchronization/sync_data_operations.h"

#include <utility>
#include <variant>

#include "quillvane/synchronization/changeset_columns.h"
#include "quillvane/synchronization/sync_eligibility_filter.h"
#include "quillvane/utils/app_logger.h"
#include "quillvane_schema/database/autotracking_native_config.h"
#include "quillvane_schema/database/database.h"

namespace qv::synchronization {

namespace {

using crdt::Changeset;
using crdt::ChangesetRow;
using crdt::Hlc;

constexpr const char* kReplicatedTablesQuery =
    "SELECT name FROM sqlite_schema WHERE type = 'table' AND name NOT LIKE 'sqlite_%'";

// The row with its "hlc" as a clock value; HlcFormatError when its text is
// no clock text.
ChangesetRow withParsedHlc(const ChangesetRow& row) {
  ChangesetRow copy = row;
  for (auto& [column, value] : copy) {
    if (column != "hlc" || std::holds_alternative<Hlc>(value)) continue;
    const std::string text = std::holds_alternative<std::string>(value) ? std::get<std::string>(value)
                                                                         : crdt::displayValue(value);
    value = Hlc::parse(text);
  }
  return copy;
}

const std::vector<ChangesetRow>* tableRows(const Changeset& changeset, std::string_view table) {
  for (const auto& [name, rows] : changeset) {
    if (name == table) return &rows;
  }
  return nullptr;
}

}  // namespace

SynchronizationDataOperations::SynchronizationDataOperations(SyncDataCollaborators collaborators)
    : with_(std::move(collaborators)) {
  if (!with_.database) throw std::invalid_argument("Sync data operations need the entry database.");
}

Task<void> SynchronizationDataOperations::requireCoherentNativeState() {
  co_await with_.database->ensureOpen();
  if (autotracking::ownsAutotrackingNativeTransaction(*with_.database)) {
    throw SyncSnapshotRefused(kUnfinishedNativeTransactionMessage);
  }
  const bool pending = co_await autotracking::hasPendingAutotrackingNativeOperations(*with_.database);
  if (pending) throw SyncSnapshotRefused(kAwaitingLocalRecoveryMessage);
}

// ---- Captures

Task<crdt::Hlc> SynchronizationDataOperations::getLastModified(std::optional<std::string> onlyNodeId) {
  std::function<Task<Hlc>()> read = [this, &onlyNodeId]() -> Task<Hlc> {
    co_return co_await with_.database->getLastModified(onlyNodeId);
  };
  co_return co_await withCoherentNativeSnapshot(read);
}

Task<std::vector<std::string>> SynchronizationDataOperations::replicatedNativeTables() {
  std::function<Task<std::vector<std::string>>()> read = [this]() -> Task<std::vector<std::string>> {
    const sqlite::Rows rows = co_await with_.database->connection().select(kReplicatedTablesQuery);
    std::vector<std::string> tables;
    for (const sqlite::Row& row : rows) {
      std::string name = row.getText("name");
      if (name != schema::kAutotrackingOperationWitnessTable) tables.push_back(std::move(name));
    }
    co_return tables;
  };
  co_return co_await withCoherentNativeSnapshot(read);
}

Task<SyncCaptureResult> SynchronizationDataOperations::getIncrementalChangeset(std::optional<Hlc> cursor) {
  std::function<Task<SyncCaptureResult>()> capture = [this, &cursor]() -> Task<SyncCaptureResult> {
    co_return co_await getCoherentIncrementalChangeset(cursor);
  };
  co_return co_await withCoherentNativeSnapshot(capture);
}

Task<SyncCaptureResult> SynchronizationDataOperations::sendFilesystemChangeset(std::optional<Hlc> cursor) {
  std::function<Task<SyncCaptureResult>()> capture = [this, &cursor]() -> Task<SyncCaptureResult> {
    co_return co_await sendCoherentFilesystemChangeset(cursor);
  };
  co_return co_await withCoherentNativeSnapshot(capture);
}

Task<SyncCaptureResult> SynchronizationDataOperations::getCoherentIncrementalChangeset(std::optional<Hlc> cursor) {
  Hlc last = co_await getLastModified();
  Hlc from = cursor ? *cursor : Hlc::zero(last.nodeId());
  co_return co_await captureAfter(std::move(from), std::move(last), std::nullopt);
}

Task<SyncCaptureResult> SynchronizationDataOperations::sendCoherentFilesystemChangeset(std::optional<Hlc> cursor) {
  const std::string node = with_.database->nodeId();
  Hlc last = co_await getLastModified(node);
  Hlc from = cursor ? *cursor : Hlc::zero(node);
  co_return co_await captureAfter(std::move(from), std::move(last), node);
}

// Whole clocks are compared: a write in the cursor's millisecond with a
// later counter is newer than the cursor and must leave with this capture,
// not wait for some later write to move the clock past the millisecond.
Task<SyncCaptureResult> SynchronizationDataOperations::captureAfter(Hlc cursor, Hlc lastModified,
                                                                   std::optional<std::string> onlyNodeId) {
  if (cursor < lastModified) {
    std::vector<std::string> tables = co_await replicatedNativeTables();
    crdt::ChangesetFilter filter{.modifiedAfter = std::move(cursor), .onlyNodeId = std::move(onlyNodeId),
                                 .onlyTables = std::move(tables)};
    Changeset changeset = co_await with_.database->getChangeset(std::move(filter));
    if (crdt::recordCount(changeset) > 0) co_return SyncCaptureResult{std::move(changeset), std::move(lastModified)};
  }
  co_return SyncCaptureResult{Changeset{}, std::move(lastModified)};
}

// ---- Merges

Task<void> SynchronizationDataOperations::mergeSyncDataWithoutConsolidation(schema::SyncDataStructure data) {
  co_await mergeSyncData(std::move(data), false);
}

Task<void> SynchronizationDataOperations::mergeSyncData(schema::SyncDataStructure data, bool consolidateUser) {
  AppLogger* log = with_.log.get();
  if (log) log->debug("[SYNC] Merging sync data into local database...");
  SyncEligibilityFilterResult filtered =
      co_await SyncEligibilityFilter::filterDeviceLocalRows(std::move(data).changeset(), *with_.database, with_.log);
  if (filtered.excludedCount > 0 && log) {
    log->trace("[SYNC] merge filtered device-local integration rows excluded_count=" +
               std::to_string(filtered.excludedCount));
  }
  co_await mergeRawChangeset(filtered.changeset);
  if (consolidateUser) {
    if (log) log->debug("[SYNC] Changeset merged, now consolidating users if necessary...");
    if (with_.consolidateUser) co_await with_.consolidateUser();
  }
  if (log) log->debug("[SYNC] Sync data merge complete");
  co_await enqueueMergedEpochs(filtered.changeset);
}

Task<void> SynchronizationDataOperations::enqueueMergedEpochs(const Changeset& changeset) {
  const std::vector<ChangesetRow>* epochs = tableRows(changeset, "epochs");
  if (epochs == nullptr || epochs->empty()) co_return;
  if (with_.log) with_.log->trace("[SYNC] Enqueueing " + std::to_string(epochs->size()) + " epochs for DEK prefetch");
  if (!with_.enqueueEpochsForPrefetch) co_return;
  std::vector<nlohmann::json> rows;
  rows.reserve(epochs->size());
  for (const ChangesetRow& row : *epochs) rows.push_back(rowJson(row));
  co_await with_.enqueueEpochsForPrefetch(std::move(rows));
}

Task<void> SynchronizationDataOperations::mergeRawChangeset(Changeset changeset) {
  std::function<Task<void>()> merge = [this, &changeset]() -> Task<void> {
    co_await mergeCoherentRawChangeset(std::move(changeset));
  };
  co_await withCoherentNativeSnapshot(merge);
}

Task<void> SynchronizationDataOperations::mergeCoherentRawChangeset(Changeset changeset) {
  if (with_.assertOrdinarySyncAllowed) co_await with_.assertOrdinarySyncAllowed();
  Changeset parsed;
  for (const auto& [table, rows] : changeset) {
    if (table == schema::kAutotrackingOperationWitnessTable) continue;
    std::vector<ChangesetRow> copies;
    copies.reserve(rows.size());
    for (const ChangesetRow& row : rows) copies.push_back(withParsedHlc(row));
    parsed.emplace_back(table, std::move(copies));
  }
  co_await with_.database->merge(std::move(parsed));
}

}  // namespace qv::synchronization
