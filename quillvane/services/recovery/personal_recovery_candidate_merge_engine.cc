#include "quillvane/services/recovery/personal_recovery_candidate_merge_engine.h"

#include <algorithm>
#include <set>
#include <unordered_map>

#include "base/async/background.h"
#include "quillvane/services/epochs/epoch_privacy_service.h"
#include "quillvane/services/recovery/personal_recovery_candidate_contribution_client.h"
#include "quillvane/services/recovery/recovery_documents.h"

namespace qv::recovery {
namespace {

using Inspection = epochs::PersonalHistoryRecordInspection;

// Records opened or sealed per trip to the thread pool.
constexpr std::size_t kMergeBatchSize = 256;
constexpr std::size_t kMergeKeyLength = 32;

Json optionalJson(const std::optional<std::string>& value) { return value ? Json(*value) : Json(); }

// Opens one batch of a source's records off the loop.
class InspectBatch {
 public:
  InspectBatch(std::vector<PersonalEncryptedHistoryRecord> records, std::map<std::string, crypto::SecretKey> keys)
      : records_(std::move(records)), keys_(std::move(keys)) {}

  std::vector<Inspection> operator()() const {
    std::vector<Inspection> out;
    out.reserve(records_.size());
    for (const PersonalEncryptedHistoryRecord& record : records_) {
      out.push_back(epochs::EpochPersonalHistoryDecryptabilityVerifier::inspectNow(record, keys_));
    }
    return out;
  }

 private:
  std::vector<PersonalEncryptedHistoryRecord> records_;
  std::map<std::string, crypto::SecretKey> keys_;
};

struct ChosenVersion {
  PersonalEncryptedHistoryRecord record;
  epochs::PersonalHistoryDecryptedValue value;
};

PersonalEncryptedHistoryRecord resealed(const ChosenVersion& chosen, const epochs::EpochPayloadSealer& sealer,
                                        const crypto::SecretKey& key, const std::string& dekId) {
  const PersonalEncryptedHistoryRecord& record = chosen.record;
  schema::EpochEntity plain;
  plain.id = record.recordId;
  plain.start = Instant::fromSeconds(record.start);
  if (record.end) plain.end = Instant::fromSeconds(*record.end);
  plain.projectKey = record.projectKey;
  plain.projectKeyCanonical = record.projectKeyCanonical;
  plain.title = chosen.value.title;
  plain.body = chosen.value.body;
  plain.category = chosen.value.category;
  plain.visibility = "private";
  plain.isBillable = record.isBillable;
  plain.userId = record.ownerAliasId;
  const schema::EpochEntity sealed = sealer.seal(dekId, plain, key, /*forceBindings=*/true);
  if (!sealed.encryptedPayload || sealed.encryptedPayload->empty() || !sealed.payloadHash ||
      sealed.payloadHash->empty()) {
    failMalformedCandidateResolution();
  }
  PersonalEncryptedHistoryRecord out = record;
  out.encryptedPayload = *sealed.encryptedPayload;
  out.dekId = dekId;
  out.payloadId = *sealed.payloadHash;
  return out;
}

class SealBatch {
 public:
  SealBatch(std::vector<ChosenVersion> chosen, crypto::SecretKey key, std::string dekId)
      : chosen_(std::move(chosen)), key_(std::move(key)), dekId_(std::move(dekId)) {}

  std::vector<PersonalEncryptedHistoryRecord> operator()() const {
    const epochs::EpochPayloadSealer sealer;
    std::vector<PersonalEncryptedHistoryRecord> out;
    out.reserve(chosen_.size());
    for (const ChosenVersion& one : chosen_) out.push_back(resealed(one, sealer, key_, dekId_));
    return out;
  }

 private:
  std::vector<ChosenVersion> chosen_;
  crypto::SecretKey key_;
  std::string dekId_;
};

// Choices and key checked and one version picked per record, before any
// sealing.
std::vector<ChosenVersion> choose(const PersonalRecoveryCandidateChoices& choices,
                                  const PersonalRecoveryCandidateDraft& draft, const crypto::SecretKey& key) {
  std::set<std::string, Utf16Less> conflictIds;
  for (const PersonalRecoveryCandidateConflict& conflict : draft.conflicts) conflictIds.insert(conflict.recordId);
  std::set<std::string, Utf16Less> chosenIds;
  for (const auto& [recordId, sourceId] : choices) chosenIds.insert(recordId);
  if (key.size() != kMergeKeyLength || chosenIds != conflictIds) {
    failCandidateResolution("conflict_choice_required", "Choose a version for every conflicting Personal record.");
  }
  std::vector<const std::pair<std::string, std::vector<PersonalRecoveryCandidateVersion>>*> ordered;
  for (const auto& entry : draft.versionsByRecordId) ordered.push_back(&entry);
  std::sort(ordered.begin(), ordered.end(),
            [](const auto* a, const auto* b) { return compareUtf16(a->first, b->first) < 0; });
  std::vector<ChosenVersion> chosen;
  chosen.reserve(ordered.size());
  for (const auto* entry : ordered) {
    const std::vector<PersonalRecoveryCandidateVersion>& versions = entry->second;
    const PersonalRecoveryCandidateVersion* pick = versions.empty() ? nullptr : &versions.front();
    if (const auto choice = choices.find(entry->first); choice != choices.end()) {
      pick = nullptr;
      int matches = 0;
      for (const PersonalRecoveryCandidateVersion& version : versions) {
        if (version.sourceId == choice->second) {
          pick = &version;
          ++matches;
        }
      }
      if (matches != 1) {
        failCandidateResolution("conflict_choice_invalid", "A conflicting Personal record choice is invalid.");
      }
    }
    if (!pick || !pick->inspection.value) failMalformedCandidateResolution();
    chosen.push_back({pick->record, *pick->inspection.value});
  }
  return chosen;
}

PersonalRecoveryCandidateDraft draftOf(
    std::vector<std::pair<std::string, std::vector<PersonalRecoveryCandidateVersion>>> versions) {
  PersonalRecoveryCandidateDraft draft;
  for (const auto& [recordId, list] : versions) {
    std::set<std::string> meanings;
    for (const PersonalRecoveryCandidateVersion& version : list) meanings.insert(personalCandidateSemanticValue(version));
    if (meanings.size() > 1) draft.conflicts.push_back({recordId, list});
  }
  std::sort(draft.conflicts.begin(), draft.conflicts.end(),
            [](const PersonalRecoveryCandidateConflict& a, const PersonalRecoveryCandidateConflict& b) {
              return compareUtf16(a.recordId, b.recordId) < 0;
            });
  draft.versionsByRecordId = std::move(versions);
  return draft;
}

Task<std::vector<PersonalEncryptedHistoryRecord>> failedResolve(std::exception_ptr failure) {
  std::rethrow_exception(failure);
  co_return std::vector<PersonalEncryptedHistoryRecord>{};
}

Task<std::vector<PersonalEncryptedHistoryRecord>> sealAll(std::vector<ChosenVersion> chosen, crypto::SecretKey key,
                                                          std::string dekId) {
  std::vector<PersonalEncryptedHistoryRecord> records;
  records.reserve(chosen.size());
  for (std::size_t first = 0; first < chosen.size(); first += kMergeBatchSize) {
    const std::size_t last = std::min(chosen.size(), first + kMergeBatchSize);
    std::vector<ChosenVersion> batch(std::make_move_iterator(chosen.begin() + static_cast<std::ptrdiff_t>(first)),
                                     std::make_move_iterator(chosen.begin() + static_cast<std::ptrdiff_t>(last)));
    std::vector<PersonalEncryptedHistoryRecord> sealed =
        co_await runInBackground(SealBatch(std::move(batch), key, dekId));
    for (auto& record : sealed) records.push_back(std::move(record));
  }
  co_return records;
}

}  // namespace

std::string personalCandidateSemanticValue(const PersonalRecoveryCandidateVersion& version) {
  const PersonalEncryptedHistoryRecord& record = version.record;
  const epochs::PersonalHistoryDecryptedValue value =
      version.inspection.value.value_or(epochs::PersonalHistoryDecryptedValue{});
  Json meaning = Json::object();
  meaning["record_id"] = record.recordId;
  meaning["canonical_principal_id"] = record.canonicalPrincipalId;
  meaning["owner_alias_id"] = record.ownerAliasId;
  meaning["start"] = record.start;
  meaning["end"] = record.end ? Json(*record.end) : Json();
  meaning["project_key"] = optionalJson(record.projectKey);
  meaning["project_key_canonical"] = optionalJson(record.projectKeyCanonical);
  meaning["is_deleted"] = record.isDeleted;
  meaning["hlc"] = record.hlc;
  meaning["node_id"] = record.nodeId;
  meaning["modified"] = record.modified;
  meaning["is_billable"] = record.isBillable ? Json(*record.isBillable) : Json();
  meaning["title"] = value.title;
  meaning["body"] = value.body;
  meaning["category"] = value.category;
  return canonicalRecoveryDigest(meaning);
}

Task<PersonalRecoveryCandidateDraft> PersonalRecoveryCandidateMergeEngine::createDraft(
    std::vector<PersonalRecoveryCandidateSource> sources) const {
  std::set<std::string> ids;
  for (const PersonalRecoveryCandidateSource& source : sources) ids.insert(source.sourceId);
  if (sources.size() < 3 || ids.size() != sources.size()) {
    failCandidateResolution("candidate_set_incomplete", "Every competing candidate and server history is required.");
  }
  std::vector<std::pair<std::string, std::vector<PersonalRecoveryCandidateVersion>>> versions;
  std::unordered_map<std::string, std::size_t> slot;
  for (PersonalRecoveryCandidateSource& source : sources) {
    std::vector<Inspection> inspections;
    inspections.reserve(source.records.size());
    for (std::size_t first = 0; first < source.records.size(); first += kMergeBatchSize) {
      const std::size_t last = std::min(source.records.size(), first + kMergeBatchSize);
      std::vector<PersonalEncryptedHistoryRecord> batch(source.records.begin() + static_cast<std::ptrdiff_t>(first),
                                                        source.records.begin() + static_cast<std::ptrdiff_t>(last));
      std::vector<Inspection> opened = co_await runInBackground(InspectBatch(std::move(batch), source.keys));
      for (auto& inspection : opened) inspections.push_back(std::move(inspection));
    }
    std::set<std::string> seen;
    for (std::size_t i = 0; i < source.records.size(); ++i) {
      PersonalEncryptedHistoryRecord& record = source.records[i];
      if (!seen.insert(record.recordId).second) failMalformedCandidateResolution();
      if (!inspections[i].decryptable || !inspections[i].value) {
        failCandidateResolution("candidate_unlock_required",
                                "An Access Code or originating device is required for a candidate.");
      }
      auto [at, added] = slot.try_emplace(record.recordId, versions.size());
      if (added) versions.emplace_back(record.recordId, std::vector<PersonalRecoveryCandidateVersion>{});
      PersonalRecoveryCandidateVersion version;
      version.sourceId = source.sourceId;
      version.record = std::move(record);
      version.inspection = std::move(inspections[i]);
      versions[at->second].second.push_back(std::move(version));
    }
  }
  co_return draftOf(std::move(versions));
}

Task<std::vector<PersonalEncryptedHistoryRecord>> PersonalRecoveryCandidateMergeEngine::resolve(
    PersonalRecoveryCandidateChoices choices, const PersonalRecoveryCandidateDraft& draft, crypto::SecretKey key,
    std::string dekId) const {
  // Checked and chosen now, so the task owns all it seals and a refusal
  // seals nothing.
  std::vector<ChosenVersion> chosen;
  try {
    chosen = choose(choices, draft, key);
  } catch (...) {
    return failedResolve(std::current_exception());
  }
  return sealAll(std::move(chosen), std::move(key), lowerAsciiText(std::move(dekId)));
}

}  // namespace qv::recovery
