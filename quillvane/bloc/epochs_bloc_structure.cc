// Structure corrections: the review replaces the Epochs of a span (split,
// merge, trim, delete, restore) in one step. Everything the caller saw is
// compared with the stored rows inside the transaction, and the result must
// be a valid timeline (one running Epoch at most, no overlap with the
// Epochs around it), so a correction that raced with another change fails
// instead of overwriting it.
#include <algorithm>
#include <map>
#include <set>
#include <utility>

#include "quillvane/bloc/epochs_bloc.h"
#include "quillvane/integrations/integration_data_repository.h"
#include "quillvane/integrations/integration_service.h"
#include "quillvane/services/epochs/epoch_entity_rules.h"
#include "quillvane_schema/dao/dao_support.h"
#include "quillvane_schema/dao/epoch_worklog_sync_dao.h"
#include "quillvane_schema/dao/epochs_dao.h"

namespace qv {
namespace {

constexpr char kMoreThanOneActive[] = "A profile cannot have more than one active Epoch.";

using IdSet = std::set<std::string>;
using ById = std::map<std::string, EpochEntity>;

bool isPrivate(const EpochEntity& epoch) { return epoch.visibility.empty() || epoch.visibility == "private"; }

// Running Epochs end at asOf in every overlap test.
Instant endOr(const EpochEntity& epoch, Instant asOf) { return epoch.end.value_or(asOf); }

IdSet idsOf(const std::vector<EpochEntity>& epochs) {
  IdSet ids;
  for (const EpochEntity& epoch : epochs) ids.insert(*epoch.id);
  return ids;
}

ById byId(std::vector<EpochEntity> epochs) {
  ById found;
  for (EpochEntity& epoch : epochs) {
    if (epoch.id) found.insert_or_assign(*epoch.id, std::move(epoch));
  }
  return found;
}

void requireIds(const std::vector<EpochEntity>& epochs) {
  for (const EpochEntity& epoch : epochs) {
    if (!epoch.id || epoch.id->empty()) throw crypto::ArgumentError("An Epoch correction record has no id.");
  }
}

}  // namespace

struct EpochsBloc::StructureCorrection {
  Instant asOf;
  Instant windowStart;
  Instant windowEnd;
  const std::vector<EpochEntity>& sources;
  // As the caller gave them (the Jira queue gets these) and as written.
  const std::vector<EpochEntity>& results;
  const std::vector<EpochEntity>& encryptedResults;
  const std::vector<EpochEntity>& restoredDeleted;
  const ContextCurrentCheck& isContextCurrent;
  IdSet sourceIds;
  IdSet resultIds;
  IdSet restoredIds;
};

bool EpochsBloc::sameRestorableEpoch(const EpochEntity& lhs, const EpochEntity& rhs) {
  return lhs.id == rhs.id && lhs.start == rhs.start && epochs::sameInstant(lhs.end, rhs.end) &&
         lhs.title == rhs.title && lhs.body == rhs.body && lhs.category == rhs.category &&
         lhs.projectKey == rhs.projectKey && lhs.projectKeyCanonical == rhs.projectKeyCanonical &&
         lhs.userId == rhs.userId && lhs.visibility == rhs.visibility && lhs.workspaceId == rhs.workspaceId &&
         lhs.isBillable == rhs.isBillable;
}

Task<std::vector<schema::Epoch>> EpochsBloc::readNativeEpochsIncludingDeleted() {
  // The CRDT layer leaves a compound select as it is: no soft-delete filter.
  const sqlite::Rows rows =
      co_await database_->connection().select("SELECT * FROM epochs UNION ALL SELECT * FROM epochs WHERE 0");
  std::weak_ptr<AppLogger> log = log_;
  schema::DaoWarningSink warn = [log](const std::string& line) {
    if (auto logger = log.lock()) logger->warning(line);
  };
  co_return schema::readableRows(database_->epochs(), rows, warn);
}

Task<void> EpochsBloc::replaceEpochStructureAtomically(Instant asOf, std::vector<EpochEntity> sources,
                                                       ContextCurrentCheck isContextCurrent,
                                                       std::vector<EpochEntity> results, Instant windowEnd,
                                                       Instant windowStart,
                                                       std::vector<EpochEntity> restoredDeleted) {
  checkEpochWriteContext(isContextCurrent);
  if (sources.empty() && results.empty()) {
    throw crypto::ArgumentError("An Epoch correction requires source or result records.");
  }
  requireIds(sources);
  requireIds(results);
  requireIds(restoredDeleted);
  for (const EpochEntity& source : sources) {
    if (isPrivate(source)) co_await assertPersonalMutationAllowed();
  }
  for (const EpochEntity& result : results) {
    if (isPrivate(result)) co_await assertPersonalMutationAllowed();
  }
  // A piece of a sealed Epoch (a split half with a new id, say) stays
  // sealed, whatever the protection setting says now.
  bool sealedOrigin = false;
  for (const std::vector<EpochEntity>* origins : {&sources, &restoredDeleted}) {
    for (const EpochEntity& origin : *origins) {
      const std::optional<EpochEntity> stored = co_await storedRowIncludingDeleted(*origin.id);
      const bool sealed = origin.isEncrypted || (stored && stored->isEncrypted);
      sealedOrigin = sealedOrigin || sealed;
    }
  }
  std::vector<EpochEntity> encryptedResults;
  encryptedResults.reserve(results.size());
  for (const EpochEntity& result : results) {
    EpochEntity input = result;
    if (sealedOrigin) input.isEncrypted = true;
    EpochEntity sealed = co_await maybeEncrypt(std::move(input));
    encryptedResults.push_back(std::move(sealed));
  }
  checkEpochWriteContext(isContextCurrent);

  StructureCorrection correction{asOf,    windowStart,      windowEnd,       sources,
                                 results, encryptedResults, restoredDeleted, isContextCurrent,
                                 idsOf(sources), idsOf(results), idsOf(restoredDeleted)};
  bool restorationValid = correction.restoredIds.size() == restoredDeleted.size();
  for (const std::string& id : correction.restoredIds) {
    if (!correction.resultIds.contains(id) || correction.sourceIds.contains(id)) restorationValid = false;
  }
  if (!restorationValid) throw crypto::ArgumentError("Deleted Epoch restoration identities are invalid.");
  if (sources.empty() && correction.restoredIds.size() != results.size()) {
    throw crypto::ArgumentError("Restoration requires retained deleted records.");
  }
  std::size_t running = 0;
  for (const EpochEntity& result : results) running += result.end ? 0 : 1;
  if (running > 1) throw crypto::StateError(kMoreThanOneActive);

  const StructureCorrection& planned = correction;
  std::function<Task<void>()> write = [this, &planned]() -> Task<void> {
    co_await replaceStructureInTransaction(planned);
  };
  co_await database_->connection().transaction(write);

  checkEpochWriteContext(isContextCurrent);
  std::weak_ptr<EpochsBloc> weak = weak_from_this();
  std::function<Task<void>()> refresh = [weak]() -> Task<void> {
    if (auto self = weak.lock()) self->update();
    co_return;
  };
  co_await publishEpochEffect(std::move(refresh));
}

Task<void> EpochsBloc::replaceStructureInTransaction(const StructureCorrection& c) {
  schema::EpochsDao& dao = database_->epochsDao();
  checkEpochWriteContext(c.isContextCurrent);

  std::map<std::string, schema::Epoch> candidates;
  const schema::TimeRange window{c.windowStart, c.windowEnd};
  std::vector<schema::Epoch> inWindow = co_await dao.getEpochsInRange(window);
  std::vector<schema::Epoch> atAsOf = co_await dao.getIntersectingEpochs(c.asOf);
  for (schema::Epoch& row : inWindow) candidates.insert_or_assign(row.id, std::move(row));
  for (schema::Epoch& row : atAsOf) {
    if (!row.end) candidates.insert_or_assign(row.id, std::move(row));
  }

  std::vector<schema::Epoch> natives;
  IdSet deletedIds;
  if (!c.restoredDeleted.empty()) {
    natives = co_await readNativeEpochsIncludingDeleted();
    const std::vector<schema::Epoch> live = co_await dao.getEpochs();
    IdSet liveIds;
    for (const schema::Epoch& row : live) liveIds.insert(row.id);
    for (const schema::Epoch& row : natives) {
      if (!liveIds.contains(row.id)) deletedIds.insert(row.id);
    }
  }

  std::vector<schema::Epoch> liveCandidates;
  for (auto& [id, row] : candidates) {
    if (!deletedIds.contains(id)) liveCandidates.push_back(row);
  }
  std::vector<EpochEntity> shown = co_await decryptRows(std::move(liveCandidates));
  const ById current = byId(std::move(shown));

  for (const EpochEntity& source : c.sources) {
    const auto stored = current.find(*source.id);
    if (stored == current.end() || !epochs::sameEpochEntity(stored->second, source)) {
      throw crypto::StateError("An Epoch changed before this correction. Refresh and try again.");
    }
  }
  for (const EpochEntity& result : c.results) {
    if (!c.sourceIds.contains(*result.id) && current.contains(*result.id)) {
      throw crypto::StateError("A new Epoch identity is already in use. Refresh and try again.");
    }
  }
  if (!c.restoredDeleted.empty()) {
    std::vector<EpochEntity> shownTombstones = co_await decryptRows(natives);
    const ById tombstones = byId(std::move(shownTombstones));
    for (const EpochEntity& restored : c.restoredDeleted) {
      const auto stored = tombstones.find(*restored.id);
      if (current.contains(*restored.id) || stored == tombstones.end() ||
          !sameRestorableEpoch(stored->second, restored)) {
        throw crypto::StateError("A deleted Epoch changed before this correction. Refresh and try again.");
      }
    }
  }

  std::vector<const EpochEntity*> others;
  for (const auto& [id, epoch] : current) {
    if (c.sourceIds.contains(id) || c.resultIds.contains(id)) continue;
    if (epoch.start < c.windowEnd && endOr(epoch, c.asOf) > c.windowStart) others.push_back(&epoch);
  }
  const bool resultRuns = std::any_of(c.results.begin(), c.results.end(), [](const EpochEntity& e) { return !e.end; });
  if (resultRuns) {
    const std::vector<schema::Epoch> runningRows = co_await dao.getRunningEpochs();
    for (const schema::Epoch& row : runningRows) {
      if (!deletedIds.contains(row.id) && !c.sourceIds.contains(row.id) && !c.restoredIds.contains(row.id)) {
        throw crypto::StateError(kMoreThanOneActive);
      }
    }
  }
  for (const EpochEntity& result : c.results) {
    for (const EpochEntity* other : others) {
      // Touching ends do not overlap.
      if (result.start < endOr(*other, c.asOf) && endOr(result, c.asOf) > other->start) {
        throw crypto::StateError("The corrected Epochs would overlap another Epoch.");
      }
    }
  }
  checkEpochWriteContext(c.isContextCurrent);

  // The worklogs of every source are sent again with the new structure.
  schema::EpochWorklogSyncDao& worklogs = database_->epochWorklogSyncDao();
  for (const EpochEntity& source : c.sources) {
    std::optional<schema::EpochWorklogSyncEntity> record = co_await worklogs.getWorklogByEpochId(*source.id);
    if (!record) continue;
    record->syncTimestamp.reset();
    co_await worklogs.updateEpochWorklogSync(std::move(*record));
  }
  for (const EpochEntity& source : c.sources) {
    if (c.resultIds.contains(*source.id)) continue;
    touchAutotrackingEpoch(source.id);
    co_await scrubProjectMetadata(*source.id);
    co_await dao.remove(source);
  }
  checkEpochWriteContext(c.isContextCurrent);

  for (const EpochEntity& sealed : c.encryptedResults) {
    touchAutotrackingEpoch(sealed.id);
    checkEpochWriteContext(c.isContextCurrent);
    if (c.sourceIds.contains(*sealed.id)) {
      co_await dao.updateEpoch(sealed);
    } else if (!c.restoredIds.contains(*sealed.id)) {
      co_await dao.addEpoch(sealed);
    } else {
      sqlite::Args args{*sealed.id};
      co_await database_->connection().update("UPDATE epochs SET is_deleted = 0 WHERE id = ?", std::move(args));
      co_await dao.updateEpoch(sealed);
    }
  }

  checkEpochWriteContext(c.isContextCurrent);
  if (integrationService_) co_await integrationService_->queueEpochStructureForJiraAtomically(c.results);
  checkEpochWriteContext(c.isContextCurrent);
}

Task<void> EpochsBloc::removeEpochIfUnchanged(EpochEntity epoch, ContextCurrentCheck isContextCurrent) {
  const Instant now = clock_->now();
  const Instant asOf = epoch.end ? *epoch.end : (now > epoch.start ? now : epoch.start + Duration(1));
  const Instant windowEnd = asOf > epoch.start ? asOf : epoch.start + Duration(1);
  std::vector<EpochEntity> sources{epoch};
  co_await replaceEpochStructureAtomically(asOf, std::move(sources), isContextCurrent, {}, windowEnd, epoch.start);
  checkEpochWriteContext(isContextCurrent);
  TimerEvents deleted{TimerEventsEnum::delete_, std::move(epoch)};
  co_await publishCoherentTimerEvent(std::move(deleted));
}

}  // namespace qv
