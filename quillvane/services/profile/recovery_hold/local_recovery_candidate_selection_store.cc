// The candidate selection evidence operations of the hold's store.
#include <utility>

#include "quillvane/services/access/contract_documents.h"
#include "quillvane/services/profile/local_recovery_pending_exception.h"
#include "quillvane/services/profile/recovery_hold/local_recovery_pending_state_store.h"
#include "quillvane_crypto/errors.h"
#include "quillvane_crypto/json_support.h"

namespace qv::recovery_hold {

namespace {

using Evidence = LocalRecoveryCandidateSelectionEvidence;

constexpr char kJournalContract[] = "personal_recovery_candidate_selection_evidence_journal.v1";
constexpr char kEntryContract[] = "personal_recovery_candidate_selection_local_evidence.v1";
constexpr char kJournalInvalid[] = "Candidate selection journal is invalid.";
constexpr char kEntryInvalid[] = "Candidate selection evidence is invalid.";
constexpr char kChanged[] = "Candidate selection evidence changed.";
constexpr char kAuthorityMismatch[] = "Candidate authority must match this device recovery package.";
constexpr char kInvalidEvidence[] = "Invalid candidate selection evidence.";

void require(bool condition, const char* message) {
  if (!condition) throw crypto::FormatError(message);
}

bool isDigest(const Json& value) { return access::isDigest(value); }

bool namesOperation(const Evidence& entry, const std::string& operationId) {
  return entry.losingPendingState.operationId == operationId || entry.selectedPendingState.operationId == operationId;
}

}  // namespace

Json Evidence::toJson() const {
  return Json{{"contract", kEntryContract},
              {"state", state()},
              {"selection_request", selectionRequest},
              {"selection_request_digest", selectionRequestDigest},
              {"selection_receipt_digest", selectionReceiptDigest ? Json(*selectionReceiptDigest) : Json()},
              {"losing_pending_state", losingPendingState.toJson()},
              {"losing_pending_bundle", losingPendingBundle.toJson()},
              {"selected_pending_state", selectedPendingState.toJson()},
              {"selected_pending_bundle", selectedPendingBundle.toJson()}};
}

Evidence LocalRecoveryPendingStateStore::parseCandidateSelectionEvidence(const Json& entry) const {
  require(access::exactKeys(entry, {"contract", "state", "selection_request", "selection_request_digest",
                                    "selection_receipt_digest", "losing_pending_state", "losing_pending_bundle",
                                    "selected_pending_state", "selected_pending_bundle"}),
          kEntryInvalid);
  require(entry["contract"] == kEntryContract, kEntryInvalid);
  require(entry["state"] == "prepared" || entry["state"] == "selected", kEntryInvalid);
  require(entry["selection_request"].is_object() && isDigest(entry["selection_request_digest"]), kEntryInvalid);
  const Json& receipt = entry["selection_receipt_digest"];
  require(entry["state"] == "prepared" ? receipt.is_null() : isDigest(receipt), kEntryInvalid);
  for (const char* member :
       {"losing_pending_state", "losing_pending_bundle", "selected_pending_state", "selected_pending_bundle"}) {
    require(entry[member].is_object(), kEntryInvalid);
  }
  Evidence evidence{entry["selection_request"],
                    entry["selection_request_digest"].get<std::string>(),
                    receipt.is_null() ? std::nullopt : std::optional<std::string>(receipt.get<std::string>()),
                    LocalRecoveryPendingState::fromJson(entry["losing_pending_state"]),
                    LocalRecoveryPendingKeyBundle::fromJson(entry["losing_pending_bundle"]),
                    LocalRecoveryPendingState::fromJson(entry["selected_pending_state"]),
                    LocalRecoveryPendingKeyBundle::fromJson(entry["selected_pending_bundle"])};
  validateBinding(evidence.losingPendingState, evidence.losingPendingBundle);
  validateBinding(evidence.selectedPendingState, evidence.selectedPendingBundle);
  return evidence;
}

Task<std::vector<Evidence>> LocalRecoveryPendingStateStore::readCandidateSelectionEntries() {
  const std::optional<std::string> text = co_await storage_->read(kCandidateSelectionEvidenceKey);
  std::vector<Evidence> entries;
  if (!text) co_return entries;
  const Json document = access::decodeObject(*text, "Recovery state must be an object.");
  // A document without the journal's contract is the older single entry.
  if (document.value("contract", Json()) != kJournalContract) {
    entries.push_back(parseCandidateSelectionEvidence(document));
    co_return entries;
  }
  require(document.size() == 2 && document.contains("entries") && document["entries"].is_array(), kJournalInvalid);
  for (const auto& entry : document["entries"]) require(entry.is_object(), kJournalInvalid);
  for (const auto& entry : document["entries"]) entries.push_back(parseCandidateSelectionEvidence(entry));
  co_return entries;
}

Task<void> LocalRecoveryPendingStateStore::writeCandidateSelectionEvidence(const std::vector<Evidence>& entries) {
  Json list = Json::array();
  for (const auto& entry : entries) list.push_back(entry.toJson());
  const Json document{{"contract", kJournalContract}, {"entries", std::move(list)}};
  co_await storage_->write(kCandidateSelectionEvidenceKey, document.dump());
}

Task<void> LocalRecoveryPendingStateStore::writeSelectedPair(const Evidence& entry) {
  co_await writeBundle(entry.selectedPendingBundle);
  co_await writeState(entry.selectedPendingState);
}

Task<std::optional<Evidence>> LocalRecoveryPendingStateStore::readCandidateSelectionEvidence() {
  std::vector<Evidence> entries = co_await readCandidateSelectionEntries();
  if (entries.empty()) co_return std::nullopt;
  co_return std::move(entries.back());
}

Task<void> LocalRecoveryPendingStateStore::prepareCandidateSelection(
    crypto::SecretKey candidatePersonalDek, std::string candidatePersonalDekId, crypto::SecretKey candidateUmk,
    std::string candidateUmkKeyId, std::string operationId, Json selectionRequest,
    std::string selectionRequestDigest) {
  SerialGate::Guard guard = co_await writes_->acquire();
  std::vector<Evidence> entries = co_await readCandidateSelectionEntries();
  const LocalRecoveryPendingInspection inspection = co_await inspect();
  if (inspection.reason != LocalRecoveryBlockerReason::pending || !inspection.state) {
    throw LocalRecoveryPendingException(inspection.safeMessage());
  }
  const LocalRecoveryPendingState& state = *inspection.state;
  const LocalRecoveryPendingKeyBundle bundle = co_await requirePendingBundle(state.operationId);
  const bool matches = operationId == state.operationId && candidateUmkKeyId == state.candidateUmkKeyId &&
                       candidateUmkKeyId == bundle.candidateUmkKeyId &&
                       state.candidatePersonalDekId == candidatePersonalDekId &&
                       bundle.candidatePersonalDekId == candidatePersonalDekId && candidateUmk == bundle.candidateUmk &&
                       bundle.candidatePersonalDek && candidatePersonalDek == *bundle.candidatePersonalDek;
  require(matches, kAuthorityMismatch);

  for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
    if (it->selectionReceiptDigest && !namesOperation(*it, state.operationId)) continue;
    const bool recorded = it->selectionRequestDigest == selectionRequestDigest &&
                          it->selectedPendingState.operationId == operationId &&
                          it->selectedPendingState.candidateUmkKeyId == candidateUmkKeyId &&
                          it->selectedPendingState.candidatePersonalDekId == candidatePersonalDekId &&
                          it->selectedPendingBundle.candidateUmk == candidateUmk &&
                          it->selectedPendingBundle.candidatePersonalDek == candidatePersonalDek;
    require(recorded, kChanged);
    co_return;
  }

  require(candidateUmk.size() == 32 && candidatePersonalDek.size() == 32 && access::isDigestText(selectionRequestDigest),
          kInvalidEvidence);
  validateBinding(state, bundle);
  entries.push_back(Evidence{std::move(selectionRequest), std::move(selectionRequestDigest), std::nullopt, state, bundle,
                             state, bundle});
  co_await writeCandidateSelectionEvidence(entries);
}

Task<void> LocalRecoveryPendingStateStore::commitCandidateSelection(std::string selectionReceiptDigest,
                                                                    std::string selectionRequestDigest) {
  SerialGate::Guard guard = co_await writes_->acquire();
  std::vector<Evidence> entries = co_await readCandidateSelectionEntries();
  auto found = entries.rbegin();
  while (found != entries.rend() && found->selectionRequestDigest != selectionRequestDigest) ++found;
  require(found != entries.rend() && access::isDigestText(selectionReceiptDigest) &&
              (!found->selectionReceiptDigest || *found->selectionReceiptDigest == selectionReceiptDigest),
          kChanged);
  found->selectionReceiptDigest = selectionReceiptDigest;
  const Evidence committed = *found;
  co_await writeCandidateSelectionEvidence(entries);
  co_await writeSelectedPair(committed);
}

Task<bool> LocalRecoveryPendingStateStore::replayCommittedCandidateSelection(std::string selectionRequestDigest) {
  SerialGate::Guard guard = co_await writes_->acquire();
  const std::vector<Evidence> entries = co_await readCandidateSelectionEntries();
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
    if (!it->selectionReceiptDigest || it->selectionRequestDigest != selectionRequestDigest) continue;
    co_await writeSelectedPair(*it);
    co_return true;
  }
  co_return false;
}

}  // namespace qv::recovery_hold
