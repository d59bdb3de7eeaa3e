#include "quillvane/services/access/personal_access_reconciliation_coordinator.h"

#include <algorithm>
#include <functional>
#include <utility>

#include "quillvane_crypto/errors.h"
#include "quillvane_schema/dao/content_key_dao.h"
#include "quillvane_schema/dao/epochs_dao.h"
#include "quillvane_schema/database/database.h"

namespace qv::access {

using journals::PersonalAccessReconciliationPhase;

namespace {

constexpr int kReconciliationResumeAttempts = 4;

std::vector<std::string> sortedIds(const std::set<std::string>& ids) { return {ids.begin(), ids.end()}; }

std::set<std::string> idSet(const std::vector<std::string>& ids) { return {ids.begin(), ids.end()}; }

bool isOpenPlan(const std::optional<PersonalAccessReconciliationCoordinator::Journal>& journal) {
  return journal && journal->phase() != PersonalAccessReconciliationPhase::completed;
}

bool isPrivateSealed(const schema::Epoch& row) { return row.isEncrypted && row.visibility == "private"; }

}  // namespace

PersonalAccessReconciliationCoordinator::PersonalAccessReconciliationCoordinator(
    PersonalAccessReconciliationCollaborators with)
    : with_(std::move(with)) {}

// --- Authority

Task<PersonalAccountAuthority> PersonalAccessReconciliationCoordinator::observeAuthority(
    std::optional<PersonalDataAccessObservation> observation) {
  if (!observation) observation = co_await with_.dataAccess->inspectObservation();
  if (observation->state != PersonalDataAccessState::existing) throw crypto::StateError(kAuthorityNotCompleteMessage);
  std::optional<std::string> umkKeyId = co_await with_.remote->fetchLatestUmkKid();
  std::optional<crypto::ActiveDekPointer> pointer =
      co_await with_.remote->fetchActivePersonalDekPointer(with_.canonicalPrincipalId);
  if (!umkKeyId || umkKeyId->empty() || !pointer) throw crypto::StateError(kAuthorityIncompleteMessage);
  co_return PersonalAccountAuthority{std::move(*umkKeyId), std::move(*pointer)};
}

bool PersonalAccessReconciliationCoordinator::matches(const Journal& journal,
                                                      const PersonalAccountAuthority& authority) {
  const Journal::Fields& fields = journal.fields();
  return fields.targetUmkKeyId == authority.umkKeyId && fields.targetDekId == authority.pointer.dekId &&
         fields.targetGeneration == authority.pointer.generation;
}

Task<PersonalAccessReconciliationCoordinator::Journal> PersonalAccessReconciliationCoordinator::rebase(
    Journal journal, const PersonalAccountAuthority& authority) {
  if (matches(journal, authority)) co_return journal;
  const Journal::Fields& old = journal.fields();
  const std::string& target = authority.pointer.dekId;
  std::set<std::string> sources = idSet(old.sourceDekIds);
  if (old.targetDekId != target) sources.insert(old.targetDekId);
  sources.erase(target);
  std::set<std::string> obsolete = idSet(old.obsoleteDekIds);
  obsolete.erase(target);
  Journal::Fields fields = old;
  fields.phase = PersonalAccessReconciliationPhase::planned;
  fields.sourceDekIds = sortedIds(sources);
  fields.obsoleteDekIds = sortedIds(obsolete);
  fields.targetUmkKeyId = authority.umkKeyId;
  fields.targetDekId = target;
  fields.targetGeneration = authority.pointer.generation;
  Journal rebased(std::move(fields));
  co_await with_.journals->rebaseAuthority(journal, rebased);
  std::set<std::string> released{target};
  co_await with_.journals->updateSuppressedContentKeyIds(std::move(released));
  co_return rebased;
}

// --- Inspection

Task<std::optional<PersonalAccessReconciliationCoordinator::Journal>>
PersonalAccessReconciliationCoordinator::inspectAndPlan() {
  std::optional<Journal> stored = co_await with_.journals->read();
  if (isOpenPlan(stored)) {
    co_await applySuppression(*stored);
    with_.gate->markInspectionComplete();
    co_return stored;
  }
  const PersonalDataAccessObservation observation = co_await with_.dataAccess->inspectObservation();
  if (observation.state != PersonalDataAccessState::existing) {
    with_.gate->markInspectionComplete();
    co_return std::nullopt;
  }
  const PersonalAccountAuthority authority = co_await observeAuthority(observation);
  if (stored && !matches(*stored, authority)) {
    Journal rebased = co_await rebase(*stored, authority);
    with_.gate->markInspectionComplete();
    co_return rebased;
  }
  std::optional<Journal> planned = co_await plan(std::move(stored), authority);
  with_.gate->markInspectionComplete();
  co_return planned;
}

// Returns `stored` unchanged when nothing local-only turns up.
Task<std::optional<PersonalAccessReconciliationCoordinator::Journal>> PersonalAccessReconciliationCoordinator::plan(
    std::optional<Journal> stored, const PersonalAccountAuthority& authority) {
  std::vector<crypto::DekWrapRecord> localDeks;
  std::vector<crypto::DekWrapRecord> pendingDeks = co_await with_.keyManager->getDekWrapsNeedingServerUpload();
  for (crypto::DekWrapRecord& wrap : pendingDeks) {
    if (wrap.domain == "personal" && wrap.dekId != authority.pointer.dekId) localDeks.push_back(std::move(wrap));
  }
  std::vector<crypto::KeyWrapRecord> localUmks;
  std::vector<crypto::KeyWrapRecord> pendingUmks = co_await with_.keyManager->getWrapsNeedingServerUpload();
  for (crypto::KeyWrapRecord& wrap : pendingUmks) {
    if (wrap.scope == "umk" && wrap.keyId != authority.umkKeyId) localUmks.push_back(std::move(wrap));
  }
  if (localDeks.empty() && localUmks.empty()) co_return stored;

  std::set<std::string> accountUmkKeyIds;
  const std::vector<crypto::KeyWrapRecord> accountUmks = co_await with_.remote->fetchUmkWraps();
  for (const crypto::KeyWrapRecord& wrap : accountUmks) accountUmkKeyIds.insert(wrap.keyId);
  std::set<std::string> wrappingKeyIds;
  for (const crypto::KeyWrapRecord& wrap : localUmks) {
    if (!accountUmkKeyIds.contains(wrap.keyId)) wrappingKeyIds.insert(wrap.keyId);
  }
  std::set<std::string> obsoleteDeks;
  std::set<std::string> asked;
  for (const crypto::DekWrapRecord& wrap : localDeks) {
    if (!asked.insert(wrap.dekId).second) continue;
    const std::vector<crypto::DekWrapRecord> known = co_await with_.remote->fetchPersonalDekWrapCandidates(wrap.dekId);
    if (!known.empty()) continue;
    for (const crypto::DekWrapRecord& same : localDeks) {
      if (same.dekId != wrap.dekId) continue;
      obsoleteDeks.insert(same.dekId);
      wrappingKeyIds.insert(same.accessKeyId);
    }
  }
  if (obsoleteDeks.empty() && wrappingKeyIds.empty()) co_return stored;
  if (wrappingKeyIds.size() != 1) throw crypto::StateError(kManualReviewMessage);
  const std::string sourceUmkKeyId = *wrappingKeyIds.begin();

  std::vector<std::string> epochIds = co_await privateEpochIdsUnder(obsoleteDeks);
  if (sourceUmkKeyId != authority.umkKeyId) co_await requireRecoverableSource(sourceUmkKeyId);

  Journal::Fields fields;
  fields.profileId = with_.journals->profileId();
  fields.canonicalPrincipalId = with_.journals->canonicalPrincipalId();
  fields.phase = PersonalAccessReconciliationPhase::planned;
  fields.sourceUmkKeyId = sourceUmkKeyId;
  fields.sourceDekIds = sortedIds(obsoleteDeks);
  fields.obsoleteDekIds = sortedIds(obsoleteDeks);
  fields.epochIds = std::move(epochIds);
  fields.targetUmkKeyId = authority.umkKeyId;
  fields.targetDekId = authority.pointer.dekId;
  fields.targetGeneration = authority.pointer.generation;
  Journal planned(std::move(fields));
  if (stored) {
    co_await with_.journals->replaceCompleted(*stored, planned);
  } else {
    co_await with_.journals->write(planned);
  }
  co_await applySuppression(planned);
  co_return planned;
}

Task<std::vector<std::string>> PersonalAccessReconciliationCoordinator::privateEpochIdsUnder(
    std::set<std::string> dekIds) {
  std::set<std::string> ids;
  std::function<Task<void>(const PersonalReconciliationDatabases::DatabaseList&)> collect =
      [&ids, &dekIds](const PersonalReconciliationDatabases::DatabaseList& databases) -> Task<void> {
    for (const std::shared_ptr<schema::Database>& database : databases) {
      const std::vector<schema::Epoch> rows = co_await database->epochsDao().getEpochsIncludingDeleted();
      for (const schema::Epoch& row : rows) {
        if (isPrivateSealed(row) && row.dekId && dekIds.contains(*row.dekId)) ids.insert(row.id);
      }
    }
  };
  co_await with_.databases->use<void>(std::move(collect));
  co_return sortedIds(ids);
}

Task<void> PersonalAccessReconciliationCoordinator::requireRecoverableSource(const std::string& sourceUmkKeyId) {
  const std::vector<crypto::KeyWrapRecord> stored = co_await with_.keyManager->getStoredRecoveryWraps();
  const bool held = std::any_of(stored.begin(), stored.end(), [&](const crypto::KeyWrapRecord& wrap) {
    return wrap.scope == "umk" && wrap.keyId == sourceUmkKeyId;
  });
  if (!held) throw crypto::StateError(kUnrecoverableAccessKeyMessage);
}

Task<void> PersonalAccessReconciliationCoordinator::applySuppression(const Journal& journal) {
  const Journal::Fields& fields = journal.fields();
  std::set<std::string> released{fields.targetDekId};
  std::set<std::string> held = idSet(fields.obsoleteDekIds);
  co_await with_.journals->updateSuppressedContentKeyIds(std::move(released), std::move(held));
}

// --- Resume

Task<std::optional<PersonalAccessReconciliationCoordinator::Journal>> PersonalAccessReconciliationCoordinator::resume() {
  std::function<Task<std::optional<Journal>>()> once = [this] { return resumeOnce(); };
  co_return co_await resumes_.run(0, std::move(once));
}

Task<std::optional<PersonalAccessReconciliationCoordinator::Journal>>
PersonalAccessReconciliationCoordinator::resumeOnce() {
  std::optional<Journal> inspected = co_await inspectAndPlan();
  if (!isOpenPlan(inspected)) co_return inspected;
  Journal journal = std::move(*inspected);
  for (int attempt = 1; attempt <= kReconciliationResumeAttempts; ++attempt) {
    const bool last = attempt == kReconciliationResumeAttempts;
    const PersonalAccountAuthority authority = co_await observeAuthority();
    if (!matches(journal, authority)) {
      if (last) break;
      journal = co_await rebase(std::move(journal), authority);
      continue;
    }
    const std::string targetUmkKeyId = journal.fields().targetUmkKeyId;
    std::optional<keys::ResolvedKey> umk = co_await with_.keyManager->resolveUmk(targetUmkKeyId);
    if (!umk || umk->keyId != targetUmkKeyId) throw PersonalAccessReconciliationUnlockRequired();
    std::function<Task<Reprotection>()> action = [this, journal]() { return reprotect(journal); };
    const Reprotection outcome = co_await with_.gate->runAuthorized<Reprotection>(journal, std::move(action));
    if (outcome.authorityChanged) {
      if (last) break;
      std::optional<Journal> reread = co_await with_.journals->read();
      if (!reread) throw crypto::StateError(kReconciliationLostMessage);
      const PersonalAccountAuthority moved = co_await observeAuthority();
      journal = co_await rebase(std::move(*reread), moved);
      continue;
    }
    journal = *outcome.journal;
    const PersonalAccountAuthority after = co_await observeAuthority();
    if (matches(journal, after)) co_return journal;
    if (last) break;
    journal = co_await rebase(std::move(journal), after);
  }
  throw crypto::StateError(kAuthorityChangedRepeatedlyMessage);
}

// --- Reprotection (inside the gate's authorization)

Task<PersonalAccessReconciliationCoordinator::Reprotection> PersonalAccessReconciliationCoordinator::reprotect(
    Journal journal) {
  co_await requireReprotectionKeys(journal);
  if (journal.phase() == PersonalAccessReconciliationPhase::planned) {
    co_await reencryptEveryDatabase(journal);
    co_await checkObsoleteReferences(journal);
    const PersonalAccountAuthority authority = co_await observeAuthority();
    if (!matches(journal, authority)) co_return Reprotection{true, std::nullopt};
    journal = journal.advance(PersonalAccessReconciliationPhase::reprotected);
    co_await with_.journals->write(journal);
  }
  co_await applySuppression(journal);
  co_await checkObsoleteReferences(journal);
  co_await supersedeLocalWraps(journal);
  co_return co_await adoptAccountUmk(std::move(journal));
}

Task<void> PersonalAccessReconciliationCoordinator::requireReprotectionKeys(const Journal& journal) {
  const crypto::DekResolutionResult target = co_await with_.keyManager->resolvePersonalDekById(journal.fields().targetDekId);
  if (target.status != crypto::DekResolutionStatus::ok || !target.key) {
    throw crypto::StateError(kAccountDekUnavailableMessage);
  }
  for (const std::string& source : journal.fields().sourceDekIds) {
    const crypto::DekResolutionResult resolved = co_await with_.keyManager->resolvePersonalDekById(source);
    if (resolved.status != crypto::DekResolutionStatus::ok || !resolved.key) {
      throw crypto::StateError(kPreservedDekLockedMessage);
    }
  }
}

Task<void> PersonalAccessReconciliationCoordinator::reencryptEveryDatabase(const Journal& journal) {
  std::function<Task<void>(const PersonalReconciliationDatabases::DatabaseList&)> each =
      [this, &journal](const PersonalReconciliationDatabases::DatabaseList& databases) -> Task<void> {
    for (const std::shared_ptr<schema::Database>& database : databases) co_await reencryptDatabase(database, journal);
  };
  co_await with_.databases->use<void>(std::move(each));
}

Task<void> PersonalAccessReconciliationCoordinator::reencryptDatabase(std::shared_ptr<schema::Database> database,
                                                                      const Journal& journal) {
  const Journal::Fields& fields = journal.fields();
  std::unique_ptr<epochs::EpochReencryptionService> service = with_.reencryption->forDatabase(database);
  std::exception_ptr failure;
  try {
    schema::ContentKeyOptions owner;
    owner.userId = with_.canonicalPrincipalId;
    co_await database->contentKeyDao().addContentKey(schema::ContentKeyDao::kPersonalDomain, fields.targetDekId,
                                                     std::move(owner));
    const std::set<std::string> epochIds = idSet(fields.epochIds);
    for (const std::string& source : fields.sourceDekIds) {
      epochs::ReencryptionOptions options;
      options.epochIds = epochIds;
      const bool done = co_await service->reencryptEpochs(fields.targetDekId, source, "umk", std::move(options));
      if (!done) throw crypto::StateError(kReprotectionInterruptedMessage);
    }
    co_await service->verifyReadable(fields.targetDekId, epochIds);
  } catch (...) {
    failure = std::current_exception();
  }
  service->dispose();
  if (failure) std::rethrow_exception(failure);
}

Task<void> PersonalAccessReconciliationCoordinator::checkObsoleteReferences(const Journal& journal) {
  const std::set<std::string> obsolete = idSet(journal.fields().obsoleteDekIds);
  const std::set<std::string> sources = idSet(journal.fields().sourceDekIds);
  const std::set<std::string> planned = idSet(journal.fields().epochIds);
  bool found = false;
  std::function<Task<void>(const PersonalReconciliationDatabases::DatabaseList&)> scan =
      [&](const PersonalReconciliationDatabases::DatabaseList& databases) -> Task<void> {
    for (const std::shared_ptr<schema::Database>& database : databases) {
      const std::vector<schema::Epoch> rows = co_await database->epochsDao().getEpochsIncludingDeleted();
      for (const schema::Epoch& row : rows) {
        if (!isPrivateSealed(row) || !row.dekId) continue;
        if (obsolete.contains(*row.dekId) || (planned.contains(row.id) && sources.contains(*row.dekId))) found = true;
      }
    }
  };
  co_await with_.databases->use<void>(std::move(scan));
  if (found) throw crypto::StateError(kReprotectionIncompleteMessage);
}

Task<void> PersonalAccessReconciliationCoordinator::supersedeLocalWraps(const Journal& journal) {
  const Journal::Fields& fields = journal.fields();
  const std::vector<crypto::KeyWrapRecord> recoveryWraps = co_await with_.keyManager->getStoredRecoveryWraps();
  for (const crypto::KeyWrapRecord& wrap : recoveryWraps) {
    if (wrap.scope == "umk" && wrap.keyId == fields.sourceUmkKeyId && wrap.keyId != fields.targetUmkKeyId) {
      co_await with_.keyManager->markPersonalWrapSuperseded(wrap.wrapId);
    }
  }
  for (const std::string& dekId : fields.obsoleteDekIds) {
    const std::vector<crypto::DekWrapRecord> wraps = co_await with_.keyManager->getStoredPersonalDekWraps(dekId);
    for (const crypto::DekWrapRecord& wrap : wraps) {
      co_await with_.keyManager->markPersonalDekWrapSuperseded(wrap.wrapId());
    }
  }
}

Task<PersonalAccessReconciliationCoordinator::Reprotection> PersonalAccessReconciliationCoordinator::adoptAccountUmk(
    Journal journal) {
  const PersonalAccountAuthority before = co_await observeAuthority();
  if (!matches(journal, before)) co_return Reprotection{true, std::nullopt};
  co_await with_.keyManager->updateLatestKids(journal.fields().targetUmkKeyId);
  const PersonalAccountAuthority after = co_await observeAuthority();
  if (!matches(journal, after)) co_return Reprotection{true, std::nullopt};
  journal = journal.advance(PersonalAccessReconciliationPhase::completed);
  co_await with_.journals->write(journal);
  co_return Reprotection{false, std::move(journal)};
}

}  // namespace qv::access
