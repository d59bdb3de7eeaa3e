// The Epoch store's mutations: start, stop, save, compare-and-set edit and
// delete. Each encrypts before its transaction and re-checks inside it what
// it read before (the running set, the stored row, the caller's context),
// so a write that lost a race writes nothing.
#include <algorithm>
#include <utility>

#include <glib.h>

#include "quillvane/bloc/epochs_bloc.h"
#include "quillvane/integrations/integration_data_repository.h"
#include "quillvane/integrations/integration_service.h"
#include "quillvane/services/api/api_exceptions.h"
#include "quillvane/services/epochs/epoch_entity_rules.h"
#include "quillvane_schema/dao/epoch_worklog_sync_dao.h"
#include "quillvane_schema/dao/epochs_dao.h"

namespace qv {
namespace {

constexpr char kNoLongerExists[] =
    "The activity no longer exists. Keep this editor open and refresh the List before trying again.";

bool isPrivate(const EpochEntity& epoch) { return epoch.visibility.empty() || epoch.visibility == "private"; }

bool hasId(const EpochEntity& epoch) { return epoch.id && !epoch.id->empty(); }

// Only white space (Unicode's, and the byte-order mark) or nothing.
bool isBlank(const std::string& text) {
  if (!g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) return false;
  for (const char* at = text.c_str(); *at; at = g_utf8_next_char(at)) {
    const gunichar c = g_utf8_get_char(at);
    if (!g_unichar_isspace(c) && c != 0xFEFF && c != 0x85 && c != 0xA0 && c != 0x1680 && c != 0x202F &&
        c != 0x205F && c != 0x3000 && !(c >= 0x2000 && c <= 0x200A) && c != 0x2028 && c != 0x2029) {
      return false;
    }
  }
  return true;
}

bool hasPayload(const EpochEntity& epoch) { return epoch.encryptedPayload && !epoch.encryptedPayload->empty(); }

Task<std::optional<schema::Epoch>> liveRowIn(schema::EpochsDao& dao, std::string id) {
  try {
    co_return co_await dao.getEpoch(std::move(id));
  } catch (const schema::NoElementError&) {
  }
  co_return std::nullopt;
}

// Whether both rows are sealed alike: same flag, key, payload and digest.
bool sameSealing(const schema::Epoch& a, const schema::Epoch& b) {
  return a.isEncrypted == b.isEncrypted && a.dekId == b.dekId && a.encryptedPayload == b.encryptedPayload &&
         a.payloadHash == b.payloadHash;
}

// Below one whole minute, as the stored seconds count it.
bool isShort(const EpochEntity& epoch) {
  return epoch.end && (*epoch.end - epoch.start).count() / 1000000 < 60;
}

}  // namespace

// --- Guards

void EpochsBloc::checkEpochWriteContext(const ContextCurrentCheck& isContextCurrent) {
  if (isContextCurrent && !isContextCurrent()) throw EpochStaleWriteException();
}

Task<void> EpochsBloc::assertPersonalMutationAllowed() {
  if (personalMutationGuard_) co_await personalMutationGuard_();
}

Task<void> EpochsBloc::assertPersonalEncryptionAllowed() {
  if (assertPersonalAccessSetupComplete_) co_await assertPersonalAccessSetupComplete_();
}

Task<void> EpochsBloc::fillUserId(EpochEntity& epoch) {
  if (!epoch.userId.empty()) co_return;
  epoch.userId = co_await mutationUserId();
}

std::optional<EpochEntity> EpochsBloc::trackedNow() const {
  if (!currentlyTrackedSubject_.hasValue()) return std::nullopt;
  return currentlyTrackedSubject_.value();
}

// --- Stopping

Task<EpochEntity> EpochsBloc::applyStopToEpoch(EpochEntity stored, Instant stopAt) {
  if (isPrivate(stored)) co_await assertPersonalMutationAllowed();
  EpochEntity stopped = stored;
  stopped.end = stopAt;
  if (!stored.isEncrypted || !hasPayload(stored)) co_return stopped;
  std::optional<EpochEntity> sealed;
  std::string failure;
  try {
    EpochEntity decrypted = co_await display_.decryptForReencrypt(stored);
    EpochEntity plain;
    plain.id = decrypted.id;
    plain.start = decrypted.start;
    plain.end = stopAt;
    plain.title = decrypted.title;
    plain.body = decrypted.body;
    plain.category = decrypted.category;
    plain.userId = decrypted.userId;
    plain.isEncrypted = decrypted.isEncrypted;
    plain.visibility = decrypted.visibility;
    plain.workspaceId = decrypted.workspaceId;
    plain.projectKey = stored.projectKey;
    plain.projectKeyCanonical = stored.projectKeyCanonical;
    plain.isBillable = stored.isBillable;
    sealed = co_await maybeEncrypt(std::move(plain));
  } catch (...) {
    failure = describeFailure(std::current_exception());
  }
  if (!sealed) {
    const std::string id = stored.id.value_or("unknown");
    log_->trace("[EPOCH_BLOC] Failed to re-encrypt stopped epoch " + id + ": " + failure);
    throw crypto::StateError("Failed to stop encrypted epoch " + id + " because re-encryption could not complete.");
  }
  co_return std::move(*sealed);
}

Task<std::vector<EpochEntity>> EpochsBloc::stopAll(const std::vector<schema::Epoch>& running, Instant stopAt) {
  std::vector<EpochEntity> stopped;
  for (const schema::Epoch& row : running) {
    EpochEntity stored = schema::EpochsDao::toEntity(row);
    EpochEntity ended = co_await applyStopToEpoch(std::move(stored), stopAt);
    stopped.push_back(std::move(ended));
  }
  co_return stopped;
}

Task<void> EpochsBloc::assertActiveEpochsUnchanged(const std::vector<schema::Epoch>& before) {
  std::vector<schema::Epoch> now = co_await database_->epochsDao().getRunningEpochs();
  const bool same = now.size() == before.size() && std::all_of(now.begin(), now.end(), [&](const schema::Epoch& row) {
                      return std::find(before.begin(), before.end(), row) != before.end();
                    });
  if (!same) throw crypto::StateError("The running entry changed. Refresh and try again.");
}

Task<void> EpochsBloc::persistEndedEpochs(const std::vector<EpochEntity>& stopped) {
  for (const EpochEntity& epoch : stopped) {
    touchAutotrackingEpoch(epoch.id);
    co_await database_->epochsDao().updateEpoch(epoch);
  }
}

Task<void> EpochsBloc::scrubProjectMetadata(std::string id) {
  sqlite::Args args{std::move(id)};
  co_await database_->connection().update(
      "UPDATE epochs SET project_key = NULL, project_key_canonical = NULL WHERE id = ? AND is_encrypted = 1",
      std::move(args));
}

Task<void> EpochsBloc::persistStoppedEpochs(const std::vector<EpochEntity>& stopped) {
  co_await persistEndedEpochs(stopped);
  for (const EpochEntity& epoch : stopped) {
    if (!isShort(epoch)) continue;
    // A resealed Epoch still carries its texts; only one without them is
    // opened.
    std::string note = epoch.body;
    const bool carriesTexts = !epoch.title.empty() || !epoch.body.empty() || !epoch.category.empty();
    if (epoch.isEncrypted && !carriesTexts) note = (co_await display_.decryptForReencrypt(epoch)).body;
    if (!note.empty()) continue;
    if (hasId(epoch)) co_await scrubProjectMetadata(*epoch.id);
    co_await database_->epochsDao().remove(epoch);
  }
}

Task<std::int64_t> EpochsBloc::publishStoppedEpochs(std::vector<EpochEntity> stopped,
                                                    std::optional<EpochEntity> previous) {
  TimerEvents stop{TimerEventsEnum::stop, std::move(previous)};
  co_await publishCoherentTimerEvent(std::move(stop));
  std::vector<EpochEntity> ended;
  for (EpochEntity& epoch : stopped) {
    if (epochs::epochDuration(epoch, *clock_) > std::chrono::minutes(1)) ended.push_back(std::move(epoch));
  }
  const auto count = static_cast<std::int64_t>(ended.size());
  if (!ended.empty()) co_await handToJira(std::move(ended));
  co_return count;
}

Task<std::int64_t> EpochsBloc::stopTracking() {
  const Instant stopAt = clock_->now();
  const std::vector<schema::Epoch> running = co_await database_->epochsDao().getRunningEpochs();
  std::vector<EpochEntity> stopped = co_await stopAll(running, stopAt);
  std::function<Task<void>()> write = [this, &running, &stopped]() -> Task<void> {
    co_await assertActiveEpochsUnchanged(running);
    co_await persistStoppedEpochs(stopped);
  };
  co_await database_->connection().transaction(write);
  if (!stopped.empty()) notifySuccessfulEpochMutation();
  std::optional<EpochEntity> previous = trackedNow();
  co_return co_await publishStoppedEpochs(std::move(stopped), std::move(previous));
}

// --- Saving

Task<EpochEntity> EpochsBloc::startTracking(EpochEntity epoch) {
  const Instant now = clock_->now();
  EpochEntity fresh = epoch;
  if (epoch.id) {
    fresh = EpochEntity{};
    fresh.title = epoch.title;
    fresh.visibility = epoch.visibility;
    fresh.workspaceId = epoch.workspaceId;
    fresh.isBillable = epoch.isBillable;
    fresh.start = now;
  }
  if (isPrivate(fresh)) co_await assertPersonalMutationAllowed();
  co_await fillUserId(fresh);
  const std::string title = fresh.title;
  EpochEntity saved = co_await saveNewEpoch(std::move(fresh));
  updateTaskUsage(title);
  co_return saved;
}

Task<EpochEntity> EpochsBloc::saveNewEpoch(EpochEntity epoch, SaveNewEpochOptions options) {
  checkEpochWriteContext(options.isContextCurrent);
  if (isPrivate(epoch)) co_await assertPersonalMutationAllowed();
  const Instant stopAt = !epoch.end ? epoch.start : options.end.value_or(clock_->now());
  if (!epoch.end && options.end && *options.end != epoch.start) {
    throw crypto::ArgumentError("The previous timer must end at the new entry start.");
  }
  const std::vector<schema::Epoch> running = co_await database_->epochsDao().getRunningEpochs();
  for (const schema::Epoch& row : running) {
    if (row.start.seconds() >= stopAt.seconds()) {
      throw crypto::ArgumentError(
          "The new entry must start after the running entry starts. Adjust its start time or save it as completed "
          "history.");
    }
  }
  co_await fillUserId(epoch);
  if (options.materializeBilling) materializeBillableDefault(epoch);
  const EpochEntity sealed = co_await maybeEncrypt(epoch);
  std::vector<EpochEntity> stopped = co_await stopAll(running, stopAt);
  std::optional<EpochEntity> previous = trackedNow();
  checkEpochWriteContext(options.isContextCurrent);

  const ContextCurrentCheck& current = options.isContextCurrent;
  std::function<Task<EpochEntity>()> write = [this, &running, &stopped, &sealed, &current]() -> Task<EpochEntity> {
    co_await assertActiveEpochsUnchanged(running);
    checkEpochWriteContext(current);
    co_await persistStoppedEpochs(stopped);
    checkEpochWriteContext(current);
    EpochEntity added = co_await database_->epochsDao().addEpoch(sealed);
    touchAutotrackingEpoch(added.id);
    checkEpochWriteContext(current);
    co_return added;
  };
  EpochEntity saved = co_await database_->connection().transaction(write);
  checkEpochWriteContext(options.isContextCurrent);
  notifySuccessfulEpochMutation();
  std::vector<EpochEntity> queued = stopped;
  queued.push_back(saved);
  co_await publishStoppedEpochs(std::move(stopped), std::move(previous));
  co_await queueAutotrackingEpochOutbox(std::move(queued));
  co_await afterSave(saved);
  co_return saved;
}

Task<void> EpochsBloc::afterSave(EpochEntity saved) {
  if (epochs::isComplete(saved, *clock_)) {
    std::vector<EpochEntity> complete{saved};
    co_await handToJira(std::move(complete));
  }
  std::weak_ptr<EpochsBloc> weak = weak_from_this();
  std::function<Task<void>()> subscribe = [weak]() -> Task<void> {
    if (auto self = weak.lock()) self->epochsByDaySingleValue();
    co_return;
  };
  co_await publishEpochEffect(std::move(subscribe));
}

Task<EpochEntity> EpochsBloc::epochBlocCreateEpoch(EpochEntity epoch, const ContextCurrentCheck& isContextCurrent) {
  checkEpochWriteContext(isContextCurrent);
  const EpochEntity sealed = co_await maybeEncrypt(std::move(epoch));
  checkEpochWriteContext(isContextCurrent);
  std::function<Task<EpochEntity>()> write = [this, &sealed, &isContextCurrent]() -> Task<EpochEntity> {
    checkEpochWriteContext(isContextCurrent);
    EpochEntity added = co_await database_->epochsDao().addEpoch(sealed);
    touchAutotrackingEpoch(added.id);
    checkEpochWriteContext(isContextCurrent);
    co_return added;
  };
  co_return co_await database_->connection().transaction(write);
}

Task<EpochEntity> EpochsBloc::saveCompletedEpoch(EpochEntity epoch, SaveCompletedEpochOptions options) {
  checkEpochWriteContext(options.isContextCurrent);
  if (!epoch.end || !(epoch.start < *epoch.end)) {
    throw crypto::ArgumentError("A completed Epoch requires start before end.");
  }
  if (isBlank(epoch.title)) throw crypto::ArgumentError("A completed Epoch requires a title.");
  if (isPrivate(epoch)) co_await assertPersonalMutationAllowed();
  co_await fillUserId(epoch);
  if (options.materializeBilling) materializeBillableDefault(epoch);
  EpochEntity saved = co_await epochBlocCreateEpoch(std::move(epoch), options.isContextCurrent);
  checkEpochWriteContext(options.isContextCurrent);
  notifySuccessfulEpochMutation();
  std::vector<EpochEntity> queued{saved};
  co_await queueAutotrackingEpochOutbox(std::move(queued));
  co_await afterSave(saved);
  co_return saved;
}

// --- Editing

Task<EpochEntity> EpochsBloc::updateEpochIfUnchanged(EpochEntity edited, EpochEntity expected,
                                                     ContextCurrentCheck isContextCurrent) {
  UpdateEpochOptions options{.expected = std::move(expected), .isContextCurrent = std::move(isContextCurrent)};
  co_return co_await epochBlocUpdateEpoch(std::move(edited), std::move(options));
}

Task<EpochEntity> EpochsBloc::epochBlocUpdateEpoch(EpochEntity edited, UpdateEpochOptions options) {
  std::optional<schema::Epoch> stored;
  if (hasId(edited)) stored = co_await liveRowIn(database_->epochsDao(), *edited.id);
  if (!stored) throw crypto::StateError(kNoLongerExists);
  if (isPrivate(edited) || stored->visibility.empty() || stored->visibility == "private") {
    co_await assertPersonalMutationAllowed();
  }
  // The seal is decided before the transaction; when a re-encryption moves
  // the stored row to another key meanwhile, the edit is sealed again from
  // the new row once, and refused when it moves again.
  std::optional<schema::Epoch> saved;
  EpochEntity texts;
  for (int attempt = 0; !saved; ++attempt) {
    const EpochEntity sealed = co_await maybeEncrypt(edited);
    bool sealingMoved = false;
    const UpdateEpochOptions& checks = options;
    const schema::Epoch& basis = *stored;
    std::function<Task<std::optional<schema::Epoch>>()> write =
        [this, &sealed, &checks, &basis, &sealingMoved]() -> Task<std::optional<schema::Epoch>> {
      std::optional<schema::Epoch> now = co_await liveRowIn(database_->epochsDao(), *sealed.id);
      if (!now) throw crypto::StateError(kNoLongerExists);
      if (checks.expected) {
        std::vector<schema::Epoch> rows{*now};
        std::vector<EpochEntity> shown = co_await decryptRows(std::move(rows));
        if (!epochs::sameEpochEntity(shown.front(), *checks.expected)) throw EpochStaleWriteException();
      }
      // Encrypted meanwhile: a plaintext write decided before would undo it.
      if (now->isEncrypted && !sealed.isEncrypted) throw EpochStaleWriteException();
      if (!sameSealing(*now, basis)) {
        sealingMoved = true;
        co_return std::nullopt;
      }
      checkEpochWriteContext(checks.isContextCurrent);
      touchAutotrackingEpoch(sealed.id);
      const bool replaced = co_await database_->epochsDao().updateEpoch(sealed);
      if (!replaced) throw crypto::StateError(kNoLongerExists);
      schema::Epoch written = co_await database_->epochsDao().getEpoch(*sealed.id);
      checkEpochWriteContext(checks.isContextCurrent);
      co_return written;
    };
    saved = co_await database_->connection().transaction(write);
    if (saved) {
      texts = sealed;
      break;
    }
    if (!sealingMoved || attempt > 0) throw EpochStaleWriteException();
    stored = co_await liveRowIn(database_->epochsDao(), *edited.id);
    if (!stored) throw crypto::StateError(kNoLongerExists);
  }
  checkEpochWriteContext(options.isContextCurrent);
  notifySuccessfulEpochMutation();
  std::vector<EpochEntity> queued{edited};
  co_await queueAutotrackingEpochOutbox(std::move(queued));
  std::weak_ptr<EpochsBloc> weak = weak_from_this();
  std::function<Task<void>()> refresh = [weak, edited]() -> Task<void> {
    auto self = weak.lock();
    if (!self) co_return;
    std::vector<EpochEntity> handed{edited};
    co_await self->handToJira(std::move(handed));
    if (auto still = weak.lock()) still->update();
  };
  co_await publishEpochEffect(std::move(refresh));

  EpochEntity result = schema::EpochsDao::toEntity(*saved);
  result.title = texts.title;
  result.body = texts.body;
  result.category = texts.category;
  co_return result;
}

// --- Deleting

Task<void> EpochsBloc::deleteWorklogRecords(EpochEntity epoch) {
  if (!hasId(epoch)) co_return;
  std::optional<schema::EpochWorklogSyncEntity> record =
      co_await database_->epochWorklogSyncDao().getWorklogByEpochId(*epoch.id);
  if (!record) co_return;
  if (record->worklogId && !record->worklogId->empty() && integrationService_) {
    // The record goes below, before the deletion gets its turn.
    integrationService_->deleteJiraWorklog(epoch, *record);
  }
  co_await database_->epochWorklogSyncDao().removeEpochWorklogSync(*record);
}

Task<void> EpochsBloc::removeEpoch(EpochEntity epoch) {
  std::optional<schema::Epoch> stored;
  if (hasId(epoch)) {
    try {
      stored = co_await database_->epochsDao().getEpoch(*epoch.id);
    } catch (const schema::NoElementError&) {
      stored.reset();
    }
  }
  std::exception_ptr failure;
  try {
    const bool storedPrivate = stored && (stored->visibility.empty() || stored->visibility == "private");
    if (isPrivate(epoch) || storedPrivate) co_await assertPersonalMutationAllowed();
    std::function<Task<void>()> write = [this, &epoch]() -> Task<void> {
      if (hasId(epoch)) co_await scrubProjectMetadata(*epoch.id);
      co_await database_->epochsDao().remove(epoch);
    };
    co_await database_->connection().transaction(write);
    // Only once the row is gone: a failed delete keeps the remote worklog.
    co_await deleteWorklogRecords(epoch);
    notifySuccessfulEpochMutation();
    // The window query re-reads after the commit, filtered and limited as
    // the screens show it; nothing is published here.
  } catch (...) {
    failure = std::current_exception();
  }
  TimerEvents deleted{TimerEventsEnum::delete_, epoch};
  co_await publishCoherentTimerEvent(std::move(deleted));
  if (failure) std::rethrow_exception(failure);
}

// --- After the write

Task<void> EpochsBloc::publishEpochEffect(std::function<Task<void>()> effect) {
  if (std::shared_ptr<EpochAutotrackingOperation> operation = currentEpochAutotrackingOperation(this)) {
    operation->deferredEffects.push_back(std::move(effect));
    co_return;
  }
  co_await effect();
}

Task<void> EpochsBloc::handToJira(std::vector<EpochEntity> epochs) {
  if (!integrationService_) co_return;
  std::shared_ptr<IntegrationService> service = integrationService_;
  std::function<Task<void>()> sync = [service, epochs = std::move(epochs)]() -> Task<void> {
    co_await service->syncEpochsToJira(epochs);
  };
  co_await publishEpochEffect(std::move(sync));
}

void EpochsBloc::notifySuccessfulEpochMutation() {
  const bool* timelineOwned = Context::current().find(kTimelineMutationZoneKey);
  if (timelineOwned && *timelineOwned) return;
  if (successfulMutationsClosed_) return;
  successfulMutationsController_.add(MutationSignal{});
}

}  // namespace qv
