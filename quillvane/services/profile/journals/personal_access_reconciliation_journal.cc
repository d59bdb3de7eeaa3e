#include "quillvane/services/profile/journals/personal_access_reconciliation_journal.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <string_view>
#include <utility>

#include "base/text/utf16_order.h"
#include "quillvane/services/access/contract_documents.h"
#include "quillvane/services/profile/journals/journal_store_core.h"
#include "quillvane_crypto/errors.h"

namespace qv::journals {

namespace {

using Json = PersonalAccessReconciliationJournal::Json;
using Phase = PersonalAccessReconciliationPhase;

constexpr std::array<std::string_view, 3> kPhaseNames = {"planned", "reprotected", "completed"};

constexpr const char* kReboundMessage = "Personal access reconciliation cannot be rebound.";
constexpr const char* kCompletedChangedMessage = "Completed Personal access reconciliation changed.";
constexpr const char* kRebaseMessage = "Personal access reconciliation cannot be rebased.";
constexpr const char* kMalformedSuppressionMessage = "Malformed Personal content-key upload suppression.";
constexpr const char* kEmptySuppressedIdMessage = "Suppressed Personal DEK ids must be non-empty.";

std::string_view phaseName(Phase phase) { return kPhaseNames[static_cast<std::size_t>(phase)]; }

[[noreturn]] void malformed() { throw crypto::FormatError(PersonalAccessReconciliationJournal::kMalformedMessage); }

bool isNonEmptyString(const Json& value) { return value.is_string() && !value.get<std::string>().empty(); }

// An array of distinct non-empty strings, or none.
std::optional<std::vector<std::string>> distinctIds(const Json& value) {
  if (!value.is_array()) return std::nullopt;
  std::vector<std::string> ids;
  std::set<std::string> seen;
  for (const Json& element : value) {
    if (!isNonEmptyString(element)) return std::nullopt;
    std::string id = element.get<std::string>();
    if (!seen.insert(id).second) return std::nullopt;
    ids.push_back(std::move(id));
  }
  return ids;
}

std::vector<std::string> requireDistinctIds(const Json& value) {
  std::optional<std::vector<std::string>> ids = distinctIds(value);
  if (!ids) malformed();
  return std::move(*ids);
}

std::string requireNonEmpty(const Json& value) {
  if (!isNonEmptyString(value)) malformed();
  return value.get<std::string>();
}

Json withoutPhase(Json document) {
  document.erase("phase");
  return document;
}

std::set<std::string> setOf(const std::vector<std::string>& ids) { return {ids.begin(), ids.end()}; }

}  // namespace

// ---- The journal value

PersonalAccessReconciliationJournal PersonalAccessReconciliationJournal::advance(Phase phase) const {
  Fields next = fields_;
  next.phase = phase;
  return PersonalAccessReconciliationJournal(std::move(next));
}

Json PersonalAccessReconciliationJournal::toJson() const {
  Json document = Json::object();
  document["contract"] = kContract;
  document["profile_id"] = fields_.profileId;
  document["canonical_principal_id"] = fields_.canonicalPrincipalId;
  document["phase"] = std::string(phaseName(fields_.phase));
  document["source_umk_key_id"] = fields_.sourceUmkKeyId;
  document["source_dek_ids"] = fields_.sourceDekIds;
  document["obsolete_dek_ids"] = fields_.obsoleteDekIds;
  document["epoch_ids"] = fields_.epochIds;
  document["target_umk_key_id"] = fields_.targetUmkKeyId;
  document["target_dek_id"] = fields_.targetDekId;
  document["target_generation"] = fields_.targetGeneration;
  return document;
}

PersonalAccessReconciliationJournal PersonalAccessReconciliationJournal::fromJson(
    const Json& document, const std::string& expectedPrincipalId, const std::string& expectedProfileId) {
  if (!access::exactKeys(document, {"contract", "profile_id", "canonical_principal_id", "phase", "source_umk_key_id",
                                    "source_dek_ids", "obsolete_dek_ids", "epoch_ids", "target_umk_key_id",
                                    "target_dek_id", "target_generation"})) {
    malformed();
  }
  if (document["contract"] != kContract || document["profile_id"] != expectedProfileId ||
      document["canonical_principal_id"] != expectedPrincipalId) {
    malformed();
  }
  Fields fields;
  fields.profileId = expectedProfileId;
  fields.canonicalPrincipalId = expectedPrincipalId;
  const Json& phase = document["phase"];
  const auto named = phase.is_string() ? std::find(kPhaseNames.begin(), kPhaseNames.end(), phase.get<std::string>())
                                       : kPhaseNames.end();
  if (named == kPhaseNames.end()) malformed();
  fields.phase = static_cast<Phase>(named - kPhaseNames.begin());
  fields.sourceUmkKeyId = requireNonEmpty(document["source_umk_key_id"]);
  fields.sourceDekIds = requireDistinctIds(document["source_dek_ids"]);
  fields.obsoleteDekIds = requireDistinctIds(document["obsolete_dek_ids"]);
  const std::set<std::string> sources = setOf(fields.sourceDekIds);
  for (const std::string& id : fields.obsoleteDekIds) {
    if (!sources.contains(id)) malformed();
  }
  fields.epochIds = requireDistinctIds(document["epoch_ids"]);
  fields.targetUmkKeyId = requireNonEmpty(document["target_umk_key_id"]);
  fields.targetDekId = requireNonEmpty(document["target_dek_id"]);
  const Json& generation = document["target_generation"];
  if (!generation.is_number_integer()) malformed();
  if (generation.is_number_unsigned()) {
    const std::uint64_t value = generation.get<std::uint64_t>();
    if (value == 0 || value > static_cast<std::uint64_t>(INT64_MAX)) malformed();
  } else if (generation.get<std::int64_t>() <= 0) {
    malformed();
  }
  fields.targetGeneration = generation.get<std::int64_t>();
  return PersonalAccessReconciliationJournal(std::move(fields));
}

// ---- The store

PersonalAccessReconciliationJournalStore::PersonalAccessReconciliationJournalStore(
    std::string profileId, std::string canonicalPrincipalId, std::shared_ptr<SecureStorage> storage)
    : profileId_(std::move(profileId)), principalId_(std::move(canonicalPrincipalId)), storage_(std::move(storage)) {
  if (profileId_.empty()) throw crypto::ArgumentError("profileId", "must be non-empty", profileId_);
  if (principalId_.empty()) {
    throw crypto::ArgumentError("canonicalPrincipalId", "must be non-empty", principalId_);
  }
  if (!storage_) throw crypto::ArgumentError("The reconciliation journal store needs secure storage.");
}

// A journal of another profile or account fails here, as malformed.
PersonalAccessReconciliationJournal PersonalAccessReconciliationJournalStore::normalize(const Journal& journal) const {
  return Journal::fromJson(journal.toJson(), principalId_, profileId_);
}

Task<std::optional<PersonalAccessReconciliationJournal>> PersonalAccessReconciliationJournalStore::read() {
  co_return co_await readJournal();
}

Task<std::optional<PersonalAccessReconciliationJournal>> PersonalAccessReconciliationJournalStore::readJournal() {
  const std::optional<std::string> text = co_await storage_->read(kJournalKey);
  if (!text) co_return std::nullopt;
  const Json document = access::decodeObject(*text, Journal::kMalformedMessage);
  co_return Journal::fromJson(document, principalId_, profileId_);
}

Task<void> PersonalAccessReconciliationJournalStore::store(const Journal& journal) {
  co_await storage_->write(kJournalKey, journal.toJson().dump());
}

Task<void> PersonalAccessReconciliationJournalStore::write(Journal journal) {
  auto body = [this, &journal] { return writeUnlocked(std::move(journal)); };
  co_await writes_->run(std::move(body));
}

Task<void> PersonalAccessReconciliationJournalStore::writeUnlocked(Journal journal) {
  const Journal normalized = normalize(journal);
  const std::optional<Journal> stored = co_await readJournal();
  if (stored) {
    const bool samePlan = deepEqual(withoutPhase(stored->toJson()), withoutPhase(normalized.toJson()));
    if (!samePlan || normalized.phase() < stored->phase()) throw crypto::StateError(kReboundMessage);
  }
  co_await store(normalized);
}

Task<void> PersonalAccessReconciliationJournalStore::replaceCompleted(Journal expected, Journal replacement) {
  auto body = [this, &expected, &replacement] {
    return replaceCompletedUnlocked(std::move(expected), std::move(replacement));
  };
  co_await writes_->run(std::move(body));
}

Task<void> PersonalAccessReconciliationJournalStore::replaceCompletedUnlocked(Journal expected, Journal replacement) {
  const Journal normalized = normalize(replacement);
  const std::optional<Journal> stored = co_await readJournal();
  const bool replaceable = stored && stored->phase() == Phase::completed &&
                           deepEqual(stored->toJson(), expected.toJson()) && normalized.phase() == Phase::planned;
  if (!replaceable) throw crypto::StateError(kCompletedChangedMessage);
  co_await store(normalized);
}

Task<void> PersonalAccessReconciliationJournalStore::rebaseAuthority(Journal expected, Journal replacement) {
  auto body = [this, &expected, &replacement] {
    return rebaseAuthorityUnlocked(std::move(expected), std::move(replacement));
  };
  co_await writes_->run(std::move(body));
}

// The targets may change; what is reprotected may not grow, and the local
// history may lose from its sources only the key that becomes the target.
Task<void> PersonalAccessReconciliationJournalStore::rebaseAuthorityUnlocked(Journal expected, Journal replacement) {
  const Journal normalized = normalize(replacement);
  const std::optional<Journal> stored = co_await readJournal();
  if (!stored || !deepEqual(stored->toJson(), expected.toJson())) throw crypto::StateError(kRebaseMessage);
  const Journal::Fields& before = expected.fields();
  const Journal::Fields& after = normalized.fields();
  bool allowed = after.phase == Phase::planned && after.sourceUmkKeyId == before.sourceUmkKeyId &&
                 setOf(after.epochIds) == setOf(before.epochIds);
  const std::set<std::string> obsoleteBefore = setOf(before.obsoleteDekIds);
  for (const std::string& id : after.obsoleteDekIds) allowed = allowed && obsoleteBefore.contains(id);
  const std::set<std::string> sourcesAfter = setOf(after.sourceDekIds);
  for (const std::string& id : before.sourceDekIds) {
    allowed = allowed && (id == after.targetDekId || sourcesAfter.contains(id));
  }
  if (!allowed) throw crypto::StateError(kRebaseMessage);
  co_await store(normalized);
}

// ---- Upload suppression

Task<std::set<std::string>> PersonalAccessReconciliationJournalStore::readSuppressedContentKeyIds() {
  co_return co_await readSuppressed();
}

Task<std::set<std::string>> PersonalAccessReconciliationJournalStore::readSuppressed() {
  std::set<std::string> ids;
  const std::optional<std::string> text = co_await storage_->read(kSuppressionKey);
  if (text) {
    Json document;
    try {
      document = access::decodeObject(*text, kMalformedSuppressionMessage);
    } catch (const std::exception&) {
      throw crypto::FormatError(kMalformedSuppressionMessage);
    }
    const bool bound = access::exactKeys(document, {"contract", "profile_id", "canonical_principal_id", "dek_ids"}) &&
                       document["contract"] == kSuppressionContract && document["profile_id"] == profileId_ &&
                       document["canonical_principal_id"] == principalId_;
    const std::optional<std::vector<std::string>> stored = bound ? distinctIds(document["dek_ids"]) : std::nullopt;
    if (!stored) throw crypto::FormatError(kMalformedSuppressionMessage);
    ids.insert(stored->begin(), stored->end());
  }
  // A plan's obsolete keys are suppressed from the moment it is stored,
  // before the stored list catches up; its target never is.
  const std::optional<Journal> plan = co_await readJournal();
  if (plan) {
    ids.insert(plan->fields().obsoleteDekIds.begin(), plan->fields().obsoleteDekIds.end());
    ids.erase(plan->fields().targetDekId);
  }
  co_return ids;
}

Task<void> PersonalAccessReconciliationJournalStore::updateSuppressedContentKeyIds(std::set<std::string> remove,
                                                                                   std::set<std::string> add) {
  auto body = [this, &remove, &add] { return updateSuppressedUnlocked(std::move(remove), std::move(add)); };
  co_await writes_->run(std::move(body));
}

Task<void> PersonalAccessReconciliationJournalStore::updateSuppressedUnlocked(std::set<std::string> remove,
                                                                              std::set<std::string> add) {
  std::set<std::string> ids = co_await readSuppressed();
  ids.insert(add.begin(), add.end());
  for (const std::string& id : remove) ids.erase(id);
  if (ids.contains("") || add.contains("") || remove.contains("")) {
    throw crypto::ArgumentError(kEmptySuppressedIdMessage);
  }
  std::vector<std::string> sorted(ids.begin(), ids.end());
  std::sort(sorted.begin(), sorted.end(), Utf16Less{});
  Json document = Json::object();
  document["contract"] = kSuppressionContract;
  document["profile_id"] = profileId_;
  document["canonical_principal_id"] = principalId_;
  document["dek_ids"] = sorted;
  co_await storage_->write(kSuppressionKey, document.dump());
}

}  // namespace qv::journals
