// The writes of a review-store transaction: decisions and the two-step
// acceptance, evidence, relationships, curations, retained operations and
// metadata.
#include <algorithm>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "quillvane/services/autotracking/review/source_coverage.h"
#include "quillvane/services/autotracking/review/sqlite_review_store.h"
#include "quillvane/services/autotracking/review/stored_decision_text.h"
#include "tracking_contracts/errors.h"

namespace qv::autotracking {
namespace {

using tracking::ArgumentError;
using tracking::StateError;

constexpr const char* kPreparedNotFound = "Prepared acceptance not found.";

void validateIdentifier(const std::string& value, const char* name) {
  if (value.empty()) throw ArgumentError(name, "must not be empty", value);
}

sqlite::Value optionalText(const std::optional<std::string>& text) {
  return text ? sqlite::Value(*text) : sqlite::Value();
}

// A member of the decision document, NULL for a document that is not JSON
// (json_extract fails the whole statement on one).
std::string validJsonMember(const char* path) {
  return std::string("CASE WHEN json_valid(decision_json) THEN json_extract(decision_json, '") + path + "') END";
}

AutotrackingStoredSuggestion decodeDecision(const sqlite::Row& row) {
  return autotrackingDecisionFromStoredText(row.getText("decision_json"));
}

// The row as the decision documents' writer leaves it: the document and its
// projections, written together.
void putDecisionRow(sqlite::Connection& db, const std::string& suggestionId,
                    const AutotrackingStoredSuggestion& decision) {
  db.execute(
      "INSERT INTO review_decisions(suggestion_id, source_session_id, source_start_micros, source_end_micros, "
      "state, epoch_id, decision_json) VALUES (?, ?, ?, ?, ?, ?, ?) ON CONFLICT(suggestion_id) DO UPDATE SET "
      "source_session_id = excluded.source_session_id, source_start_micros = excluded.source_start_micros, "
      "source_end_micros = excluded.source_end_micros, state = excluded.state, epoch_id = excluded.epoch_id, "
      "decision_json = excluded.decision_json",
      {suggestionId, decision.sourceSessionId(), decision.sourceStartAt().micros(), decision.sourceEndAt().micros(),
       std::string(reviewDecisionStateName(decision.state())), optionalText(decision.epochId()),
       autotrackingStoredDecisionText(decision)});
}

AutotrackingContributionSourceWindow windowOf(const AutotrackingStoredSuggestion& decision) {
  return {decision.sourceStartAt(), decision.sourceEndAt()};
}

// The operations an acceptance leaves behind: "accept-" always, "merge-"
// when the decision absorbed others.
std::vector<AutotrackingContributionOperation> acceptanceOperations(const std::string& epochId,
                                                                    const std::string& suggestionId,
                                                                    const AutotrackingStoredSuggestion& accepted) {
  AutotrackingContributionOperation accept{
      .operationId = "accept-" + epochId,
      .kind = AutotrackingContributionOperationKind::accept,
      .sourceSuggestionIds = {suggestionId},
      .resultSuggestionIds = {suggestionId},
      .sourceStartAt = accepted.sourceStartAt(),
      .sourceEndAt = accepted.sourceEndAt(),
      .sourceWindows = {windowOf(accepted)},
  };
  std::vector<AutotrackingContributionOperation> operations{accept};
  if (accepted.absorbedProvenance().empty()) return operations;
  AutotrackingContributionOperation merge = accept;
  merge.operationId = "merge-" + epochId;
  merge.kind = AutotrackingContributionOperationKind::merge;
  for (const auto& absorbed : accepted.absorbedProvenance()) {
    merge.sourceSuggestionIds.push_back(absorbed.suggestionId);
    merge.sourceWindows.push_back({absorbed.sourceStartAt, absorbed.sourceEndAt});
  }
  operations.push_back(std::move(merge));
  return operations;
}

}  // namespace

AutotrackingReviewWriteTransaction::AutotrackingReviewWriteTransaction(sqlite::Connection& connection)
    : state_(std::make_shared<State>(State{&connection})) {}

sqlite::Connection& AutotrackingReviewWriteTransaction::checkActive() const {
  if (!state_->active) throw StateError("The review transaction has ended.");
  return *state_->connection;
}

// --- Decisions

void AutotrackingReviewWriteTransaction::putDecision(const std::string& suggestionId,
                                                     const AutotrackingStoredSuggestion& decision) {
  sqlite::Connection& db = checkActive();
  validateIdentifier(suggestionId, "suggestionId");
  if (decision.epochId() || decision.accepted()) {
    throw StateError("Use prepareAcceptance and finalizeAcceptance for Epoch-bound state.");
  }
  auto row = db.queryOne("SELECT epoch_id, state FROM review_decisions WHERE suggestion_id = ?", {suggestionId});
  if (row && (!row->isNull("epoch_id") || row->getText("state") == "prepared" || row->getText("state") == "accepted")) {
    throw StateError("The suggestion was prepared or accepted before this pending write.");
  }
  putDecisionRow(db, suggestionId, decision);
}

void AutotrackingReviewWriteTransaction::deleteDecision(const std::string& suggestionId) {
  checkActive().execute("DELETE FROM review_decisions WHERE suggestion_id = ?", {suggestionId});
}

// --- Acceptance

AutotrackingPreparedAcceptance AutotrackingReviewWriteTransaction::prepareAcceptance(
    const AutotrackingAcceptancePreparation& preparation) {
  sqlite::Connection& db = checkActive();
  const std::string& suggestionId = preparation.suggestionId;
  const std::string& epochId = preparation.epochId;
  validateIdentifier(suggestionId, "suggestionId");
  validateIdentifier(epochId, "epochId");
  const AutotrackingStoredSuggestion& decision = preparation.decision;
  if (decision.accepted() || decision.dismissed()) throw StateError("Only a pending decision can be prepared.");
  if (decision.epochId() && *decision.epochId() != epochId) {
    throw StateError("The decision has a different prepared Epoch identity.");
  }
  AutotrackingStoredSuggestion prepared = decision.copyWith({.accepted = false, .dismissed = false, .epochId = epochId});

  auto row = db.queryOne("SELECT epoch_id, state, decision_json FROM review_decisions WHERE suggestion_id = ?",
                         {suggestionId});
  if (row) {
    AutotrackingStoredSuggestion stored = decodeDecision(*row);
    if (row->isNull("epoch_id")) {
      if (!sameAutotrackingDecision(stored, decision)) {
        throw StateError("The pending decision changed before acceptance preparation.");
      }
    } else if (row->getText("epoch_id") != epochId) {
      throw StateError("Acceptance is already bound to a different Epoch identity.");
    } else if (!sameAutotrackingDecision(stored, prepared) && !stored.accepted()) {
      throw StateError("A prepared acceptance cannot change after Epoch identity is stored.");
    } else {
      return {suggestionId, epochId, stored};
    }
  }
  requireUnclaimedSourceCoverage(suggestionId, prepared);
  // The decision row carries the Epoch id before evidence refers to it, and
  // exists before relationships start at it.
  putDecisionRow(db, suggestionId, prepared);
  replaceAcceptedEvidence(epochId, preparation.evidence);
  replaceRelationships(suggestionId, preparation.relationships);
  return {suggestionId, epochId, prepared};
}

void AutotrackingReviewWriteTransaction::requireUnclaimedSourceCoverage(const std::string& suggestionId,
                                                                        const AutotrackingStoredSuggestion& prepared) {
  AutotrackingDecisionCoverage claimed = prepared.sourceDecisionCoverage();
  if (claimed.empty()) {
    claimed.push_back({suggestionId, prepared.sourceSessionId(), autotrackingMappedStart(prepared),
                       autotrackingMappedEnd(prepared), {}, std::nullopt});
  }
  std::int64_t lo = claimed.front().startAt.micros();
  std::int64_t hi = claimed.front().endAt.micros();
  for (const auto& item : claimed) {
    lo = std::min(lo, item.startAt.micros());
    hi = std::max(hi, item.endAt.micros());
  }
  CapturedCoverage captured = autotrackingReservationSourceCoverage(prepared);
  sqlite::Rows candidates = state_->connection->query(
      "SELECT suggestion_id, decision_json FROM review_decisions WHERE state IN ('prepared', 'accepted') AND "
      "suggestion_id != ? AND ((source_start_micros + COALESCE(" + validJsonMember("$.startNudgeMicros") + ", 0) "
      "< ? AND source_end_micros + COALESCE(" + validJsonMember("$.endNudgeMicros") + ", 0) > ?) OR " +
          validJsonMember("$.isRunning") + " = 1)",
      {suggestionId, hi, lo});
  for (const sqlite::Row& candidate : candidates) {
    std::optional<AutotrackingStoredSuggestion> other;
    try {
      other = decodeDecision(candidate);
    } catch (const std::exception&) {
      // What a damaged decision holds cannot be told: its window is
      // taken as held rather than risk accepting the same time twice.
    }
    if (!other ||
        !autotrackingReservedCoverage(captured, *other, candidate.getText("suggestion_id"), claimed).empty()) {
      throw StateError("This source time is already prepared or accepted.");
    }
  }
}

void AutotrackingReviewWriteTransaction::replaceAcceptedEvidence(
    const std::string& epochId, const std::vector<AutotrackingReviewConstituent>& constituents) {
  sqlite::Connection& db = *state_->connection;
  db.execute("DELETE FROM accepted_epoch_evidence WHERE epoch_id = ?", {epochId});
  std::set<std::string> seen;
  std::int64_t position = 0;
  for (const AutotrackingReviewConstituent& constituent : constituents) {
    if (!seen.insert(constituent.id).second) continue;
    db.execute(
        "INSERT INTO accepted_epoch_evidence(epoch_id, constituent_id, position, evidence_json) VALUES (?, ?, ?, ?)",
        {epochId, constituent.id, position++, encodeReviewJson(constituent.toJson())});
  }
}

AutotrackingStoredSuggestion AutotrackingReviewWriteTransaction::finalizeAcceptance(const std::string& epochId,
                                                                                    const std::string& suggestionId) {
  sqlite::Connection& db = checkActive();
  auto row = db.queryOne("SELECT epoch_id, state, decision_json FROM review_decisions WHERE suggestion_id = ?",
                         {suggestionId});
  if (!row || row->isNull("epoch_id") || row->getText("epoch_id") != epochId) {
    throw StateError(kPreparedNotFound);
  }
  AutotrackingStoredSuggestion stored = decodeDecision(*row);
  if (stored.accepted()) return stored;
  AutotrackingStoredSuggestion accepted = stored.copyWith({.accepted = true, .dismissed = false});
  putDecisionRow(db, suggestionId, accepted);
  for (const auto& operation : acceptanceOperations(epochId, suggestionId, accepted)) {
    putContributionOperation(operation);
  }
  return accepted;
}

void AutotrackingReviewWriteTransaction::updateAcceptedEpoch(
    const std::vector<AutotrackingReviewConstituent>& constituents, const AutotrackingStoredSuggestion& decision,
    const std::string& epochId, const std::string& suggestionId) {
  sqlite::Connection& db = checkActive();
  auto row = db.queryOne("SELECT decision_json FROM review_decisions WHERE suggestion_id = ? AND epoch_id = ?",
                         {suggestionId, epochId});
  if (!row) throw StateError("Accepted Epoch state not found.");
  AutotrackingStoredSuggestion stored = decodeDecision(*row);
  if (!stored.accepted() || !decision.accepted() || decision.epochId() != epochId) {
    throw StateError("Only accepted Epoch evidence may be extended.");
  }
  putDecisionRow(db, suggestionId, decision);
  replaceAcceptedEvidence(epochId, constituents);
}

// --- Relationships and curations

void AutotrackingReviewWriteTransaction::replaceRelationships(
    const std::string& suggestionId, const std::vector<AutotrackingReviewRelationship>& relationships) {
  sqlite::Connection& db = checkActive();
  db.execute("DELETE FROM review_relationships WHERE source_suggestion_id = ?", {suggestionId});
  for (const AutotrackingReviewRelationship& relationship : relationships) {
    if (relationship.sourceSuggestionId != suggestionId) {
      throw ArgumentError("Every relationship must originate at " + suggestionId + ".");
    }
    validateIdentifier(relationship.relatedSuggestionId, "relatedSuggestionId");
    db.execute("INSERT INTO review_relationships(source_suggestion_id, related_suggestion_id, kind) VALUES (?, ?, ?)",
               {suggestionId, relationship.relatedSuggestionId, std::string(tracking::enumName(relationship.kind))});
  }
}

void AutotrackingReviewWriteTransaction::putActivityCuration(const AutotrackingStoredActivityCuration& curation) {
  checkActive().execute(
      "INSERT INTO activity_curations(correction_id, suggestion_id, source_start_micros, source_end_micros, "
      "curation_json) VALUES (?, ?, ?, ?, ?) ON CONFLICT(correction_id) DO UPDATE SET suggestion_id = "
      "excluded.suggestion_id, source_start_micros = excluded.source_start_micros, source_end_micros = "
      "excluded.source_end_micros, curation_json = excluded.curation_json",
      {curation.correctionId, curation.suggestionId, curation.sourceStartAt.micros(), curation.sourceEndAt.micros(),
       encodeReviewJson(curation.toJson())});
}

void AutotrackingReviewWriteTransaction::deleteActivityCuration(const std::string& correctionId) {
  checkActive().execute("DELETE FROM activity_curations WHERE correction_id = ?", {correctionId});
}

// --- Retained operations and metadata

void AutotrackingReviewWriteTransaction::putContributionOperation(const AutotrackingContributionOperation& operation) {
  sqlite::Connection& db = checkActive();
  validateIdentifier(operation.operationId, "operationId");
  if (!(operation.sourceStartAt < operation.sourceEndAt)) {
    throw ArgumentError("Contribution operation window must be positive.");
  }
  std::string text = encodeReviewJson(operation.toJson());
  std::int64_t start = operation.sourceStartAt.micros();
  std::int64_t end = operation.sourceEndAt.micros();
  auto row = db.queryOne(
      "SELECT source_start_micros, source_end_micros, operation_json FROM contribution_review_operations WHERE "
      "operation_id = ?",
      {operation.operationId});
  if (!row) {
    db.execute(
        "INSERT INTO contribution_review_operations(operation_id, source_start_micros, source_end_micros, "
        "operation_json) VALUES (?, ?, ?, ?)",
        {operation.operationId, start, end, text});
    return;
  }
  bool sameFact = row->getInt("source_start_micros") == start && row->getInt("source_end_micros") == end &&
                  row->getText("operation_json") == text;
  if (!sameFact) throw StateError("A contribution operation identity cannot change its retained fact.");
}

void AutotrackingReviewWriteTransaction::deleteContributionOperation(const std::string& operationId) {
  sqlite::Connection& db = checkActive();
  validateIdentifier(operationId, "operationId");
  db.execute("DELETE FROM contribution_review_operations WHERE operation_id = ?", {operationId});
}

void AutotrackingReviewWriteTransaction::writeSchemaMetadata(const std::string& key, const std::string& value) {
  sqlite::Connection& db = checkActive();
  validateIdentifier(key, "metadata key");
  db.execute(
      "INSERT INTO schema_metadata(key, value) VALUES (?, ?) ON CONFLICT(key) DO UPDATE SET value = excluded.value",
      {key, value});
}

}  // namespace qv::autotracking
