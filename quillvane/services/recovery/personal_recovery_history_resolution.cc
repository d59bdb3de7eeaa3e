#include "quillvane/services/recovery/personal_recovery_history_resolution.h"

#include <algorithm>
#include <exception>
#include <map>

#include "base/async/background.h"
#include "quillvane/services/epochs/epoch_privacy_service.h"

namespace qv::recovery {
namespace {

using Mode = PersonalRecoveryResolutionMode;
using Classification = PersonalHistoryRecordClassification;
using Inspection = epochs::PersonalHistoryRecordInspection;

constexpr std::size_t kResolutionKeyLength = 32;
// Records sealed per trip to the thread pool: large enough that the hops
// cost little, small enough that the loop is never held up by one.
constexpr std::size_t kSealBatchSize = 256;

[[noreturn]] void failResolution(const char* code) {
  static const std::map<std::string, std::string> kMessages = {
      {"resolution_not_available", "This loss-safe history resolution is not available."},
      {"unexpected_conflict_choice", "Conflict choices are only valid for a merged history."},
      {"conflict_choice_required", "Choose the local or server version for every conflicting record."},
      {"retained_record_undecryptable", "A retained Personal record could not be decrypted. Only abort is safe."},
      {"record_reencryption_failed", "A retained Personal record could not be protected."},
      {"conflict_display_unavailable", "A conflicting record could not be inspected safely."},
  };
  throw PersonalRecoveryResolutionException(code, kMessages.at(code));
}

bool isUniqueServerChange(Classification c) {
  return c == Classification::serverOnly || c == Classification::serverChanged ||
         c == Classification::changedOnBoth || c == Classification::tombstoneConflict;
}

bool isUniqueLocalChange(Classification c) {
  return c == Classification::localOnly || c == Classification::localChanged ||
         c == Classification::changedOnBoth || c == Classification::tombstoneConflict;
}

bool isConflict(Classification c) {
  return c == Classification::changedOnBoth || c == Classification::tombstoneConflict;
}

const Inspection* inspectionOf(const PersonalHistoryInspections& inspections, PersonalHistorySide side,
                               const std::string& recordId) {
  const auto bySide = inspections.find(side);
  if (bySide == inspections.end()) return nullptr;
  const auto found = bySide->second.find(recordId);
  return found == bySide->second.end() ? nullptr : &found->second;
}

PersonalRecoveryConflictChoices validatedChoices(const PersonalRecoveryResolutionDraft& draft,
                                                 const PersonalRecoveryResolutionRequest& request) {
  if (request.mode != Mode::merge) {
    if (!request.conflictChoices.empty()) failResolution("unexpected_conflict_choice");
    return {};
  }
  const auto& conflicts = draft.conflicts();
  const bool coversExactly =
      request.conflictChoices.size() == conflicts.size() &&
      std::all_of(conflicts.begin(), conflicts.end(), [&](const PersonalRecoveryConflictDisplay& conflict) {
        return request.conflictChoices.contains(conflict.recordId);
      });
  if (!coversExactly) failResolution("conflict_choice_required");
  return request.conflictChoices;
}

PersonalHistorySide sideFor(const PersonalHistoryRecordEvidence& evidence, Mode mode,
                            const PersonalRecoveryConflictChoices& choices) {
  const PersonalHistorySide serverOrLocal =
      evidence.serverPresent ? PersonalHistorySide::server : PersonalHistorySide::local;
  switch (mode) {
    case Mode::automaticEqual: return serverOrLocal;
    case Mode::adoptServer: return PersonalHistorySide::server;
    case Mode::adoptLocal: return PersonalHistorySide::local;
    case Mode::merge: break;
  }
  switch (evidence.classification) {
    case Classification::identical: return serverOrLocal;
    case Classification::serverOnly:
    case Classification::serverChanged: return PersonalHistorySide::server;
    case Classification::localOnly:
    case Classification::localChanged: return PersonalHistorySide::local;
    case Classification::changedOnBoth:
    case Classification::tombstoneConflict: break;
  }
  const auto chosen = choices.find(evidence.recordId);
  return chosen != choices.end() && chosen->second == PersonalRecoveryConflictChoice::local
             ? PersonalHistorySide::local
             : PersonalHistorySide::server;
}

// A selected record with what its payload holds, owned so that sealing can
// run off the loop.
struct SelectedRecord {
  PersonalEncryptedHistoryRecord record;
  epochs::PersonalHistoryDecryptedValue value;
};

std::vector<SelectedRecord> selectRecords(const PersonalRecoveryResolutionDraft& draft, Mode mode,
                                          const PersonalRecoveryConflictChoices& choices) {
  const PersonalRecoveryHistoryResolutionInput& input = draft.input();
  std::map<std::string, const PersonalEncryptedHistoryRecord*> local;
  for (const auto& record : input.localRecords) local.emplace(record.recordId, &record);
  std::map<std::string, const PersonalEncryptedHistoryRecord*> server;
  for (const auto& record : input.serverSnapshot.records) server.emplace(record.recordId, &record);

  std::vector<SelectedRecord> selected;
  for (const PersonalHistoryRecordEvidence& evidence : input.comparison.evidence) {
    const PersonalHistorySide side = sideFor(evidence, mode, choices);
    const auto& index = side == PersonalHistorySide::server ? server : local;
    const auto found = index.find(evidence.recordId);
    // Absent on the winning side: its deletion or absence prevails.
    if (found == index.end()) continue;
    const Inspection* inspection = inspectionOf(input.inspections, side, evidence.recordId);
    if (!inspection || !inspection->decryptable || !inspection->value) failResolution("retained_record_undecryptable");
    selected.push_back({*found->second, *inspection->value});
  }
  return selected;
}

std::vector<SelectedRecord> validateAndSelect(const PersonalRecoveryResolutionDraft& draft,
                                              const PersonalRecoveryResolutionRequest& request,
                                              PersonalRecoveryConflictChoices& choices) {
  if (!draft.offers(request.mode) || !draft.input().comparison.allDecryptable()) {
    failResolution("resolution_not_available");
  }
  choices = validatedChoices(draft, request);
  return selectRecords(draft, request.mode, choices);
}

PersonalEncryptedHistoryRecord resealed(const SelectedRecord& selected, const epochs::EpochPayloadSealer& sealer,
                                        const crypto::SecretKey& key, const std::string& dekId) {
  const PersonalEncryptedHistoryRecord& record = selected.record;
  schema::EpochEntity plain;
  plain.id = record.recordId;
  plain.start = Instant::fromSeconds(record.start);
  if (record.end) plain.end = Instant::fromSeconds(*record.end);
  plain.title = selected.value.title;
  plain.body = selected.value.body;
  plain.category = selected.value.category;
  plain.projectKey = record.projectKey;
  plain.projectKeyCanonical = record.projectKeyCanonical;
  plain.userId = record.ownerAliasId;
  plain.visibility = "private";
  plain.isBillable = record.isBillable;
  const schema::EpochEntity sealed = sealer.seal(dekId, plain, key, /*forceBindings=*/true);
  if (!sealed.encryptedPayload || sealed.encryptedPayload->empty() || !sealed.payloadHash ||
      sealed.payloadHash->empty()) {
    failResolution("record_reencryption_failed");
  }
  PersonalEncryptedHistoryRecord out = record;
  out.encryptedPayload = *sealed.encryptedPayload;
  out.dekId = dekId;
  out.payloadId = *sealed.payloadHash;
  return out;
}

Task<PersonalRecoveryResolvedSelection> sealSelection(std::vector<SelectedRecord> selected, crypto::SecretKey key,
                                                      std::string dekId, Mode mode,
                                                      PersonalRecoveryConflictChoices choices) {
  PersonalRecoveryResolvedSelection selection{mode, std::move(choices), {}};
  selection.records.reserve(selected.size());
  // One batch at a time, in selection order.
  for (std::size_t first = 0; first < selected.size(); first += kSealBatchSize) {
    const std::size_t last = std::min(selected.size(), first + kSealBatchSize);
    std::vector<SelectedRecord> batch(std::make_move_iterator(selected.begin() + static_cast<std::ptrdiff_t>(first)),
                                      std::make_move_iterator(selected.begin() + static_cast<std::ptrdiff_t>(last)));
    auto sealBatch = [batch = std::move(batch), key, dekId]() {
      const epochs::EpochPayloadSealer sealer;
      std::vector<PersonalEncryptedHistoryRecord> out;
      out.reserve(batch.size());
      for (const SelectedRecord& one : batch) out.push_back(resealed(one, sealer, key, dekId));
      return out;
    };
    std::vector<PersonalEncryptedHistoryRecord> sealed = co_await runInBackground(std::move(sealBatch));
    for (auto& record : sealed) selection.records.push_back(std::move(record));
  }
  std::sort(selection.records.begin(), selection.records.end(),
            [](const PersonalEncryptedHistoryRecord& a, const PersonalEncryptedHistoryRecord& b) {
              return compareUtf16(a.recordId, b.recordId) < 0;
            });
  co_return selection;
}

Task<PersonalRecoveryResolvedSelection> failedResolution(std::exception_ptr failure) {
  std::rethrow_exception(failure);
  co_return PersonalRecoveryResolvedSelection{};
}

}  // namespace

bool PersonalRecoveryResolutionDraft::offers(PersonalRecoveryResolutionMode mode) const {
  return std::find(availableModes_.begin(), availableModes_.end(), mode) != availableModes_.end();
}

PersonalRecoveryResolutionDraft PersonalRecoveryHistoryResolutionEngine::createDraft(
    PersonalRecoveryHistoryResolutionInput input) const {
  const PersonalRecoveryHistoryComparison& comparison = input.comparison;
  std::vector<Mode> modes;
  std::vector<PersonalRecoveryConflictDisplay> conflicts;
  if (!comparison.allDecryptable()) return {std::move(input), std::move(modes), std::move(conflicts)};

  if (comparison.historiesEqual()) {
    modes.push_back(Mode::automaticEqual);
  } else {
    const auto& evidence = comparison.evidence;
    const auto any = [&](bool (*test)(Classification)) {
      return std::any_of(evidence.begin(), evidence.end(),
                         [&](const PersonalHistoryRecordEvidence& e) { return test(e.classification); });
    };
    modes.push_back(Mode::merge);
    if (!any(isUniqueLocalChange)) modes.push_back(Mode::adoptServer);
    if (!any(isUniqueServerChange)) modes.push_back(Mode::adoptLocal);
  }
  for (const PersonalHistoryRecordEvidence& evidence : comparison.evidence) {
    if (!isConflict(evidence.classification)) continue;
    const Inspection* local = inspectionOf(input.inspections, PersonalHistorySide::local, evidence.recordId);
    const Inspection* server = inspectionOf(input.inspections, PersonalHistorySide::server, evidence.recordId);
    if (!local || !local->value || !server || !server->value) failResolution("conflict_display_unavailable");
    conflicts.push_back({evidence.recordId, evidence.classification, *local->value, *server->value,
                         evidence.localDeleted, evidence.serverDeleted});
  }
  return {std::move(input), std::move(modes), std::move(conflicts)};
}

void PersonalRecoveryHistoryResolutionEngine::validateRequest(const PersonalRecoveryResolutionDraft& draft,
                                                              const PersonalRecoveryResolutionRequest& request) const {
  PersonalRecoveryConflictChoices choices;
  validateAndSelect(draft, request, choices);
}

Task<PersonalRecoveryResolvedSelection> PersonalRecoveryHistoryResolutionEngine::resolve(
    crypto::SecretKey key, std::string dekId, const PersonalRecoveryResolutionDraft& draft,
    PersonalRecoveryResolutionRequest request) const {
  // Everything but the sealing happens now, so the task owns what it seals
  // and the draft need not outlive the call.
  try {
    PersonalRecoveryConflictChoices choices;
    validateAndSelect(draft, request, choices);
    if (key.size() != kResolutionKeyLength) failResolution("resolution_not_available");
    std::vector<SelectedRecord> selected = validateAndSelect(draft, request, choices);
    return sealSelection(std::move(selected), std::move(key), lowerAsciiText(std::move(dekId)), request.mode,
                         std::move(choices));
  } catch (...) {
    return failedResolution(std::current_exception());
  }
}

}  // namespace qv::recovery
