#include "quillvane/services/autotracking/review/epoch_gateway.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "tracking_contracts/errors.h"

namespace qv::autotracking {
namespace {

using schema::EpochEntity;

// Every Epoch the replacement removed or changed, as stored before it.
class EpochsBlocStructureRestorePoint final : public AutotrackingEpochStructureRestorePoint {
 public:
  explicit EpochsBlocStructureRestorePoint(std::map<std::string, EpochEntity> epochs) : epochs_(std::move(epochs)) {}
  const std::map<std::string, EpochEntity>& epochs() const { return epochs_; }

 private:
  std::map<std::string, EpochEntity> epochs_;
};

void checkGatewayContext(const AutotrackingContextGuard& isContextCurrent) {
  if (isContextCurrent && !isContextCurrent()) throw EpochStaleWriteException();
}

ContextCurrentCheck storeCheck(const AutotrackingContextGuard& isContextCurrent) {
  return [isContextCurrent] { return !isContextCurrent || isContextCurrent(); };
}

std::int64_t floorSeconds(Instant instant) {
  const std::int64_t micros = instant.micros();
  return micros >= 0 ? micros / 1000000 : -((-micros + 999999) / 1000000);
}

EpochEntity replacementEntity(const AutotrackingEpochDraft& draft, const EpochEntity& base, bool dropProjectKeys) {
  EpochEntity entity;
  entity.id = draft.epochId;
  entity.start = draft.start;
  entity.end = draft.isRunning ? std::nullopt : std::optional<Instant>(draft.end);
  entity.title = draft.title;
  entity.body = draft.body.value_or("");
  entity.category = base.category;
  entity.userId = base.userId;
  if (!dropProjectKeys) {
    entity.projectKey = base.projectKey;
    entity.projectKeyCanonical = base.projectKeyCanonical;
  }
  entity.isEncrypted = base.isEncrypted || draft.workspaceId.has_value();
  entity.visibility = draft.workspaceId ? "team" : "private";
  entity.workspaceId = draft.workspaceId;
  entity.isBillable = draft.isBillable;
  return entity;
}

// A new identity: nothing is carried over from another Epoch.
EpochEntity newEntity(const AutotrackingEpochDraft& draft) { return replacementEntity(draft, EpochEntity{}, true); }

const EpochEntity* findById(const std::vector<EpochEntity>& epochs, const std::string& id) {
  for (const EpochEntity& epoch : epochs) {
    if (epoch.id == id) return &epoch;
  }
  return nullptr;
}

}  // namespace

bool EpochsBlocAutotrackingEpochGateway::samePersistedEpochInstant(Instant candidate, Instant persisted) {
  if (candidate == persisted) return true;
  return persisted.micros() % 1000000 == 0 && floorSeconds(candidate) == floorSeconds(persisted);
}

bool EpochsBlocAutotrackingEpochGateway::sameDraftAndEntity(const AutotrackingEpochDraft& draft,
                                                            const EpochEntity& epoch) {
  if (epoch.id != draft.epochId || !samePersistedEpochInstant(draft.start, epoch.start)) return false;
  if (draft.isRunning ? epoch.end.has_value()
                      : !epoch.end || !samePersistedEpochInstant(draft.end, *epoch.end)) {
    return false;
  }
  return epoch.title == draft.title && epoch.body == draft.body.value_or("") &&
         epoch.workspaceId == draft.workspaceId && epoch.isBillable == draft.isBillable;
}

Task<std::vector<EpochEntity>> EpochsBlocAutotrackingEpochGateway::listedEpochs(Instant asOf, Instant windowStart,
                                                                                 Instant windowEnd) {
  std::vector<EpochEntity> ended = co_await store_->epochsBetween(schema::TimeRange{windowStart, windowEnd});
  std::vector<EpochEntity> covering = co_await store_->epochsIntersecting(asOf);
  for (EpochEntity& epoch : covering) {
    if (!epoch.end) ended.push_back(std::move(epoch));
  }
  std::vector<EpochEntity> keyed;
  for (EpochEntity& epoch : ended) {
    if (!epoch.id) continue;
    auto same = std::find_if(keyed.begin(), keyed.end(), [&](const EpochEntity& kept) { return kept.id == epoch.id; });
    if (same != keyed.end()) {
      *same = std::move(epoch);
    } else {
      keyed.push_back(std::move(epoch));
    }
  }
  co_return keyed;
}

Task<std::vector<AutotrackingEpochSpan>> EpochsBlocAutotrackingEpochGateway::readEpochs(Instant asOf,
                                                                                        Instant windowStart,
                                                                                        Instant windowEnd) {
  std::vector<EpochEntity> listed = co_await listedEpochs(asOf, windowStart, windowEnd);
  std::vector<AutotrackingEpochSpan> spans;
  for (EpochEntity& epoch : listed) {
    std::optional<EpochEntity> reread = co_await store_->epochById(*epoch.id);
    if (reread) epoch = std::move(*reread);
    const Instant end = epoch.end.value_or(asOf);
    if (!(epoch.start < end) || !(epoch.start < windowEnd) || !(end > windowStart)) continue;
    spans.push_back(AutotrackingEpochSpan{*epoch.id, epoch.start, end, epoch.title, epoch.body, epoch.visibility,
                                          epoch.workspaceId, epoch.isBillable, !epoch.end.has_value(),
                                          epochs::EpochWriteBaseline(epoch)});
  }
  std::stable_sort(spans.begin(), spans.end(), [](const auto& a, const auto& b) { return a.start < b.start; });
  co_return spans;
}

Task<std::vector<AutotrackingCommittedSpan>> EpochsBlocAutotrackingEpochGateway::readCommittedTime(
    Instant asOf, Instant windowStart, Instant windowEnd) {
  std::vector<EpochEntity> listed = co_await listedEpochs(asOf, windowStart, windowEnd);
  std::vector<AutotrackingCommittedSpan> spans;
  for (const EpochEntity& epoch : listed) {
    const Instant end = epoch.end.value_or(asOf);
    if (!(epoch.start < end) || !(epoch.start < windowEnd) || !(end > windowStart)) continue;
    spans.push_back(AutotrackingCommittedSpan{*epoch.id, epoch.start, epoch.end});
  }
  std::stable_sort(spans.begin(), spans.end(), [](const auto& a, const auto& b) { return a.start < b.start; });
  co_return spans;
}

Task<bool> EpochsBlocAutotrackingEpochGateway::containsEpoch(std::string epochId) {
  std::optional<EpochEntity> live = co_await store_->epochById(std::move(epochId));
  co_return live.has_value();
}

Task<void> EpochsBlocAutotrackingEpochGateway::closeActiveEpoch(Instant at, std::string epochId,
                                                                AutotrackingContextGuard isContextCurrent) {
  checkGatewayContext(isContextCurrent);
  std::optional<EpochEntity> epoch = co_await store_->epochById(epochId);
  checkGatewayContext(isContextCurrent);
  if (!epoch) throw tracking::StateError("Active Epoch not found.");
  if (!epoch->end) {
    if (!(at > epoch->start)) throw tracking::ArgumentError("The automated boundary must follow Epoch start.");
    EpochEntity closed = *epoch;
    closed.end = at;
    co_await store_->updateEpochIfUnchanged(std::move(closed), *epoch, storeCheck(isContextCurrent));
    co_return;
  }
  if (samePersistedEpochInstant(at, *epoch->end)) co_return;
  throw tracking::StateError("The active Epoch was already closed elsewhere.");
}

Task<void> EpochsBlocAutotrackingEpochGateway::createEpoch(AutotrackingEpochDraft draft,
                                                           AutotrackingContextGuard isContextCurrent) {
  co_await createOrRevive(std::move(draft), std::move(isContextCurrent), false);
}

Task<void> EpochsBlocAutotrackingEpochGateway::createManualEpoch(AutotrackingEpochDraft draft,
                                                                 AutotrackingContextGuard isContextCurrent) {
  co_await createOrRevive(std::move(draft), std::move(isContextCurrent), true);
}

Task<void> EpochsBlocAutotrackingEpochGateway::createOrRevive(AutotrackingEpochDraft draft,
                                                              AutotrackingContextGuard isContextCurrent,
                                                              bool requireUnchangedDeleted) {
  checkGatewayContext(isContextCurrent);
  std::optional<EpochEntity> row = co_await store_->epochByIdIncludingDeleted(draft.epochId);
  checkGatewayContext(isContextCurrent);
  bool live = false;
  if (row) {
    live = co_await containsEpoch(draft.epochId);
    checkGatewayContext(isContextCurrent);
  }
  if (row && !live) {
    if (requireUnchangedDeleted && !sameDraftAndEntity(draft, *row)) {
      throw tracking::StateError("The deleted Epoch changed before Undo. Refresh and try again.");
    }
    co_await restoreRetainedEpoch(draft, *row, isContextCurrent);
    co_return;
  }
  EpochEntity entity = newEntity(draft);
  if (draft.isRunning) {
    const bool tracking = co_await store_->isTracking();
    checkGatewayContext(isContextCurrent);
    if (tracking) throw tracking::StateError("A profile cannot have more than one active Epoch.");
    SaveNewEpochOptions options{draft.start, storeCheck(isContextCurrent), !draft.billingResolved};
    co_await store_->saveNewEpoch(std::move(entity), std::move(options));
  } else {
    SaveCompletedEpochOptions options{storeCheck(isContextCurrent), !draft.billingResolved};
    co_await store_->saveCompletedEpoch(std::move(entity), std::move(options));
  }
}

Task<void> EpochsBlocAutotrackingEpochGateway::restoreRetainedEpoch(const AutotrackingEpochDraft& draft,
                                                                    const EpochEntity& deleted,
                                                                    AutotrackingContextGuard isContextCurrent) {
  std::vector<EpochEntity> results{replacementEntity(draft, deleted, false)};
  std::vector<EpochEntity> restored{deleted};
  const Instant windowEnd = draft.end > draft.start ? draft.end : draft.start + std::chrono::microseconds(1);
  co_await store_->replaceEpochStructureAtomically(draft.end, {}, storeCheck(isContextCurrent), std::move(results),
                                                   windowEnd, draft.start, std::move(restored));
}

Task<void> EpochsBlocAutotrackingEpochGateway::deleteEpoch(std::string epochId,
                                                           AutotrackingContextGuard isContextCurrent) {
  checkGatewayContext(isContextCurrent);
  std::optional<EpochEntity> epoch = co_await store_->epochById(std::move(epochId));
  checkGatewayContext(isContextCurrent);
  if (!epoch) throw tracking::StateError("Epoch not found.");
  co_await store_->removeEpochIfUnchanged(std::move(*epoch), storeCheck(isContextCurrent));
}

Task<void> EpochsBlocAutotrackingEpochGateway::updateEpochMapping(AutotrackingEpochDraft draft,
                                                                  std::optional<epochs::EpochWriteBaseline> baseline,
                                                                  std::optional<std::string> expectedBody,
                                                                  AutotrackingContextGuard isContextCurrent) {
  checkGatewayContext(isContextCurrent);
  std::optional<EpochEntity> stored = co_await store_->epochById(draft.epochId);
  checkGatewayContext(isContextCurrent);
  if (!stored) throw tracking::StateError("Epoch not found.");
  if (baseline ? !baseline->matches(*stored) : (expectedBody && stored->body != *expectedBody)) {
    throw EpochStaleWriteException();
  }
  EpochEntity updated = *stored;
  updated.start = draft.start;
  updated.end = draft.isRunning ? std::nullopt : std::optional<Instant>(draft.end);
  updated.title = draft.title;
  updated.body = draft.body.value_or("");
  updated.workspaceId = draft.workspaceId;
  updated.visibility = draft.workspaceId ? "team" : "private";
  updated.isBillable = draft.isBillable;
  updated.isEncrypted = stored->isEncrypted || draft.workspaceId.has_value();
  EpochEntity expected = baseline ? baseline->toEpoch() : *stored;
  co_await store_->updateEpochIfUnchanged(std::move(updated), std::move(expected), storeCheck(isContextCurrent));
}

Task<std::shared_ptr<const AutotrackingEpochStructureRestorePoint>>
EpochsBlocAutotrackingEpochGateway::replaceEpochStructureAtomically(
    std::vector<AutotrackingEpochDraft> replacements, Instant asOf, std::vector<AutotrackingEpochDraft> current,
    AutotrackingContextGuard isContextCurrent, Instant windowStart, Instant windowEnd,
    std::shared_ptr<const AutotrackingEpochStructureRestorePoint> restorePoint) {
  checkGatewayContext(isContextCurrent);
  std::map<std::string, EpochEntity> retained;
  if (const auto* own = dynamic_cast<const EpochsBlocStructureRestorePoint*>(restorePoint.get())) {
    retained = own->epochs();
  }
  std::vector<EpochEntity> sources;
  for (const AutotrackingEpochDraft& draft : current) {
    std::optional<EpochEntity> epoch = co_await store_->epochById(draft.epochId);
    checkGatewayContext(isContextCurrent);
    if (!epoch || !sameDraftAndEntity(draft, *epoch)) {
      throw tracking::StateError("An Epoch changed before this correction. Refresh and try again.");
    }
    sources.push_back(std::move(*epoch));
  }
  std::vector<EpochEntity> results;
  std::vector<EpochEntity> restoredDeleted;
  for (const AutotrackingEpochDraft& draft : replacements) {
    const EpochEntity* source = findById(sources, draft.epochId);
    std::optional<EpochEntity> restoration;
    if (!source) {
      const auto kept = retained.find(draft.epochId);
      if (kept != retained.end()) {
        restoration = kept->second;
      } else {
        restoration = co_await store_->epochByIdIncludingDeleted(draft.epochId);
        checkGatewayContext(isContextCurrent);
      }
    }
    if (restoration) {
      if (!sameDraftAndEntity(draft, *restoration)) {
        throw tracking::StateError("A deleted Epoch changed before this correction. Refresh and try again.");
      }
      restoredDeleted.push_back(*restoration);
    }
    const EpochEntity* base = source ? source : restoration ? &*restoration : sources.empty() ? nullptr : &sources[0];
    if (!base) throw tracking::StateError("Deleted Epoch restoration source is missing.");
    const bool newIdentity = !source && !restoration;
    results.push_back(replacementEntity(draft, *base, newIdentity));
  }
  std::map<std::string, EpochEntity> before;
  for (const EpochEntity& source : sources) before.emplace(*source.id, source);
  co_await store_->replaceEpochStructureAtomically(asOf, sources, storeCheck(isContextCurrent), std::move(results),
                                                   windowEnd, windowStart, std::move(restoredDeleted));
  co_return std::make_shared<EpochsBlocStructureRestorePoint>(std::move(before));
}

Task<AutotrackingResolvedBilling> EpochsBlocAutotrackingEpochGateway::resolveCreationBilling(
    AutotrackingEpochDraft draft, AutotrackingContextGuard isContextCurrent) {
  checkGatewayContext(isContextCurrent);
  EpochEntity entity = newEntity(draft);
  store_->materializeBillableDefault(entity);
  checkGatewayContext(isContextCurrent);
  co_return AutotrackingResolvedBilling{entity.isBillable};
}

Task<std::optional<std::string>> EpochsBlocAutotrackingEpochGateway::readOperationWitness(std::string token) {
  co_return co_await store_->readAutotrackingWitness(std::move(token));
}

Task<void> EpochsBlocAutotrackingEpochGateway::runNativeOperation(std::function<Task<void>()> action,
                                                                  std::function<Task<void>()> persist,
                                                                  std::function<bool()> isCurrent) {
  co_await store_->runAutotrackingOperationBody(std::move(action), std::move(persist), std::move(isCurrent));
}

Task<void> EpochsBlocAutotrackingEpochGateway::writeOperationWitness(std::string token, std::string digest) {
  co_await store_->writeAutotrackingWitness(std::move(token), std::move(digest));
}

Task<void> EpochsBlocAutotrackingEpochGateway::clearOperationWitness(std::string token) {
  co_await store_->clearAutotrackingWitness(std::move(token));
}

Task<void> EpochsBlocAutotrackingEpochGateway::completeOperationPublication(std::function<bool()> isCurrent) {
  co_await store_->finishAutotrackingPublication(std::move(isCurrent));
}

void EpochsBlocAutotrackingEpochGateway::discardOperationPublication() { store_->discardAutotrackingPublication(); }

}  // namespace qv::autotracking
