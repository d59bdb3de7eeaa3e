#include "quillvane/services/autotracking/review/sqlite_review_store.h"

#include <sqlite3.h>

#include <algorithm>
#include <new>
#include <unordered_map>
#include <utility>

#include "base/fs/private_paths.h"
#include "base/text/utf16_order.h"
#include "quillvane/services/autotracking/review/stored_decision_text.h"
#include "tracking_contracts/errors.h"

namespace qv::autotracking {
namespace {

constexpr const char* kClosed = "The review store is closed.";
constexpr const char* kCoherentInProgress = "A coherent review operation is in progress.";
constexpr const char* kPreparedNotFound = "Prepared acceptance not found.";

int forwardStatement(unsigned type, void* context, void*, void* sql) {
  if (type == SQLITE_TRACE_STMT && sql != nullptr) {
    (*static_cast<ReviewStatementTrace*>(context))(static_cast<const char*>(sql));
  }
  return 0;
}

void checkWindow(Instant start, Instant end) {
  if (!(start < end)) throw tracking::ArgumentError("The review-state window must have positive duration.");
}

// Ids in plain string order, one argument each.
sqlite::Args sortedTextArgs(const AutotrackingIdSet& ids) {
  std::vector<std::string> sorted(ids.begin(), ids.end());
  std::sort(sorted.begin(), sorted.end(), Utf16Less{});
  return sqlite::Args(sorted.begin(), sorted.end());
}

std::string inList(std::size_t count) { return "(" + reviewPlaceholders(count) + ")"; }

// A day load reads most of its documents three times over (lineage, window,
// visible records); decoding each again was much of the load's own time.
// The document is the whole input, so equal texts decode alike. Bounded by
// the texts' bytes (a decoded value takes a few times its text), so a day
// of large documents cannot hold the cache in gigabytes; a document larger
// than the whole bound is decoded each time.
AutotrackingStoredSuggestion decodeDecision(const std::string& text) {
  // A busy day's documents (some hundred suggestions of a few tens of
  // kilobytes) fit; a bound below them cleared the cache on every pass.
  constexpr std::size_t kMaxRememberedBytes = std::size_t{8} << 20;
  thread_local std::unordered_map<std::string, AutotrackingStoredSuggestion> remembered;
  thread_local std::size_t rememberedBytes = 0;
  auto found = remembered.find(text);
  if (found != remembered.end()) return found->second;
  AutotrackingStoredSuggestion decoded = autotrackingDecisionFromStoredText(text);
  if (text.size() > kMaxRememberedBytes) return decoded;
  if (rememberedBytes + text.size() > kMaxRememberedBytes) {
    remembered.clear();
    rememberedBytes = 0;
  }
  remembered.emplace(text, decoded);
  rememberedBytes += text.size();
  return decoded;
}

}  // namespace

const ContextKey<AutotrackingReviewCoherentMarker>& autotrackingReviewCoherentZoneKey() {
  static const ContextKey<AutotrackingReviewCoherentMarker> key("autotracking_review_coherent_operation");
  return key;
}

std::string reviewPlaceholders(std::size_t count) {
  std::string text;
  for (std::size_t i = 0; i < count; ++i) text += i == 0 ? "?" : ", ?";
  return text;
}

std::filesystem::path SqliteAutotrackingReviewStore::databasePathFor(const std::filesystem::path& profileDirectory) {
  return profileDirectory / "autotracking" / "review" / "state.sqlite";
}

// --- Opening and closing

SqliteAutotrackingReviewStore::SqliteAutotrackingReviewStore(const std::filesystem::path& databaseFile,
                                                             ReviewStatementTrace trace)
    : recovery_journal_path_(databaseFile.string() + ".operation-recovery.sqlite") {
  if (trace) trace_ = std::make_unique<ReviewStatementTrace>(std::move(trace));
  openFileDatabase(databaseFile);
  initialize();
}

SqliteAutotrackingReviewStore::~SqliteAutotrackingReviewStore() {
  if (connection_) connection_->close();
}

void SqliteAutotrackingReviewStore::openFileDatabase(const std::filesystem::path& file) {
  createPrivateDirectories(file.parent_path());
  connection_ = std::make_unique<sqlite::Connection>(sqlite::Connection::open(file));
  if (trace_) sqlite3_trace_v2(connection_->raw(), SQLITE_TRACE_STMT, forwardStatement, trace_.get());
  // WAL is switched on by initialize, once the version allows it: setting
  // it rewrites the header of a file the store may have to refuse.
}

void SqliteAutotrackingReviewStore::close() {
  if (closed_) return;
  closed_ = true;
  if (!coherentOperationOpen()) connection_->close();
}

// --- The transaction boundary

void SqliteAutotrackingReviewStore::checkOpen() const {
  if (closed_) throw tracking::StateError(kClosed);
  if (!coherentOperationOpen()) return;
  const AutotrackingReviewCoherentMarker* current = Context::current().find(autotrackingReviewCoherentZoneKey());
  if (current == nullptr || *current != coherent_marker_) throw tracking::StateError(kCoherentInProgress);
}

bool SqliteAutotrackingReviewStore::beginWrite(const std::string& savepoint) {
  bool isSavepoint = coherentOperationOpen();
  connection_->execute(isSavepoint ? "SAVEPOINT " + savepoint : std::string("BEGIN IMMEDIATE"));
  return isSavepoint;
}

void SqliteAutotrackingReviewStore::commitWrite(const std::string& savepoint, bool isSavepoint) {
  connection_->execute(isSavepoint ? "RELEASE " + savepoint : std::string("COMMIT"));
}

void SqliteAutotrackingReviewStore::rollbackWrite(const std::string& savepoint, bool isSavepoint) noexcept {
  try {
    if (isSavepoint) {
      connection_->execute("ROLLBACK TO " + savepoint);
      connection_->execute("RELEASE " + savepoint);
    } else {
      connection_->execute("ROLLBACK");
    }
  } catch (...) {
    // The body's error is the one to report; SQLite may have ended the
    // transaction already.
  }
}

// --- Coherent mode

sqlite::Connection& SqliteAutotrackingReviewStore::coherentConnection() {
  checkOpen();
  return *connection_;
}

void SqliteAutotrackingReviewStore::beginCoherentMode(AutotrackingReviewCoherentMarker marker) {
  checkOpen();
  coherent_marker_ = std::move(marker);
}

void SqliteAutotrackingReviewStore::endCoherentMode() {
  coherent_marker_.reset();
  if (closed_) connection_->close();
}

// --- Reads

template <class Decode>
auto SqliteAutotrackingReviewStore::readRowDocument(const char* table, const std::string& key, Decode&& decode)
    -> std::optional<std::invoke_result_t<Decode&>> {
  std::string problem;
  try {
    return decode();
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const tracking::FormatError&) {
    problem = "FormatError";
  } catch (const tracking::TypeError&) {
    problem = "TypeError";
  } catch (const tracking::ArgumentError&) {
    problem = "ArgumentError";
  } catch (const std::exception&) {
    // Decoding is pure: anything else it raises is the document's fault too.
    problem = "unreadable";
  }
  AutotrackingDamagedReviewRow row{table, key, std::move(problem)};
  if (std::find(damaged_.begin(), damaged_.end(), row) == damaged_.end()) damaged_.push_back(std::move(row));
  return std::nullopt;
}

std::vector<AutotrackingDamagedReviewRow> SqliteAutotrackingReviewStore::takeDamagedRows() {
  return std::exchange(damaged_, {});
}

AutotrackingStoredSuggestionMap SqliteAutotrackingReviewStore::decisionRows(const std::string& sql,
                                                                           const sqlite::Args& args) {
  AutotrackingStoredSuggestionMap decisions;
  for (const sqlite::Row& row : connection_->query(sql, args)) {
    const std::string& id = row.getText("suggestion_id");
    const std::string& text = row.getText("decision_json");
    if (auto decision = readRowDocument("review_decisions", id, [&] { return decodeDecision(text); })) {
      decisions.put(id, std::move(*decision));
    }
  }
  return decisions;
}

AutotrackingStoredSuggestionMap SqliteAutotrackingReviewStore::readDecisions(const AutotrackingIdSet& suggestionIds) {
  checkOpen();
  if (suggestionIds.empty()) return {};
  return decisionRows("SELECT suggestion_id, decision_json FROM review_decisions WHERE suggestion_id IN " +
                          inList(suggestionIds.size()),
                      sortedTextArgs(suggestionIds));
}

AutotrackingStoredSuggestionMap SqliteAutotrackingReviewStore::readDecisionsInWindow(Instant start, Instant end) {
  checkWindow(start, end);
  checkOpen();
  // The rows are found on the window index alone and only then read:
  // bounded only by the start, the index reaches back over all earlier
  // history, and reading each of those rows (large documents in a table
  // without rowid) before testing its end made the read grow with it.
  return decisionRows(
      "SELECT suggestion_id, decision_json FROM review_decisions WHERE suggestion_id IN (SELECT suggestion_id "
      "FROM review_decisions WHERE source_start_micros < ? AND source_end_micros > ?) "
      "ORDER BY source_start_micros, suggestion_id",
      {end.micros(), start.micros()});
}

AutotrackingStoredSuggestionMap SqliteAutotrackingReviewStore::readDecisionsForEpochs(const AutotrackingIdSet& epochIds) {
  checkOpen();
  if (epochIds.empty()) return {};
  return decisionRows("SELECT suggestion_id, decision_json FROM review_decisions WHERE epoch_id IN " +
                          inList(epochIds.size()) + " ORDER BY suggestion_id",
                      sortedTextArgs(epochIds));
}

AutotrackingStoredSuggestionMap SqliteAutotrackingReviewStore::readFragmentDecisions(
    const AutotrackingIdSet& suggestionIds) {
  checkOpen();
  if (suggestionIds.empty()) return {};
  return decisionRows(
      "SELECT decisions.suggestion_id, decisions.decision_json FROM review_relationships AS relationships JOIN "
      "review_decisions AS decisions ON decisions.suggestion_id = relationships.source_suggestion_id WHERE "
      "relationships.kind = 'fragment' AND relationships.related_suggestion_id IN " +
          inList(suggestionIds.size()) + " ORDER BY decisions.suggestion_id",
      sortedTextArgs(suggestionIds));
}

AutotrackingStoredSuggestionMap SqliteAutotrackingReviewStore::readLineageDecisions(
    const std::set<Instant>& lineageStarts, const AutotrackingIdSet& sessionIds) {
  checkOpen();
  if (lineageStarts.empty() && sessionIds.empty()) return {};
  std::vector<std::string> conditions;
  sqlite::Args args = sortedTextArgs(sessionIds);
  if (!sessionIds.empty()) conditions.push_back("source_session_id IN " + inList(sessionIds.size()));
  if (!lineageStarts.empty()) {
    conditions.push_back("source_start_micros IN " + inList(lineageStarts.size()));
    // Without its index (it cannot be built over a document that is not
    // JSON) the lineage start is read only from documents that are.
    conditions.push_back(std::string(lineageStartIndexed()
                                         ? "json_extract(decision_json, '$.sourceLineageStartAt')"
                                         : "CASE WHEN json_valid(decision_json) THEN json_extract(decision_json, "
                                           "'$.sourceLineageStartAt') END") +
                         " IN " + inList(lineageStarts.size()));
    std::vector<std::string> texts;
    for (Instant start : lineageStarts) {
      args.emplace_back(start.micros());
      texts.push_back(reviewInstantText(start));
    }
    std::sort(texts.begin(), texts.end(), Utf16Less{});
    args.insert(args.end(), texts.begin(), texts.end());
  }
  std::string joined;
  for (const std::string& condition : conditions) joined += (joined.empty() ? "" : " OR ") + condition;
  // The state is tested on the rows found, not looked up: its index holds
  // nearly every row, and walking it evaluated the lineage start of every
  // stored document; each condition has an index of its own.
  return decisionRows(
      "SELECT suggestion_id, decision_json FROM review_decisions WHERE +state IN ('pending', 'dismissed') AND (" +
          joined + ") ORDER BY source_start_micros, suggestion_id",
      args);
}

std::vector<AutotrackingPreparedAcceptance> SqliteAutotrackingReviewStore::readPreparedAcceptances() {
  checkOpen();
  std::vector<AutotrackingPreparedAcceptance> prepared;
  for (const sqlite::Row& row : connection_->query(
           "SELECT suggestion_id, epoch_id, decision_json FROM review_decisions WHERE state = 'prepared' "
           "ORDER BY suggestion_id")) {
    const std::string& id = row.getText("suggestion_id");
    const std::string& text = row.getText("decision_json");
    if (auto decision = readRowDocument("review_decisions", id, [&] { return decodeDecision(text); })) {
      prepared.push_back({id, row.getText("epoch_id"), std::move(*decision)});
    }
  }
  return prepared;
}

std::vector<AutotrackingReviewRelationship> SqliteAutotrackingReviewStore::readRelationships(
    const AutotrackingIdSet& suggestionIds) {
  checkOpen();
  if (suggestionIds.empty()) return {};
  std::vector<AutotrackingReviewRelationship> relationships;
  for (const sqlite::Row& row : connection_->query(
           "SELECT source_suggestion_id, related_suggestion_id, kind FROM review_relationships WHERE "
           "source_suggestion_id IN " +
               inList(suggestionIds.size()) + " ORDER BY source_suggestion_id, kind, related_suggestion_id",
           sortedTextArgs(suggestionIds))) {
    relationships.push_back({row.getText("source_suggestion_id"), row.getText("related_suggestion_id"),
                             tracking::parseEnumName<AutotrackingReviewRelationshipKind>(row.getText("kind"))});
  }
  return relationships;
}

AutotrackingEvidenceMap SqliteAutotrackingReviewStore::readAcceptedEpochEvidence(const AutotrackingIdSet& epochIds) {
  checkOpen();
  if (epochIds.empty()) return {};
  AutotrackingEvidenceMap evidence;
  for (const sqlite::Row& row : connection_->query("SELECT epoch_id, evidence_json FROM accepted_epoch_evidence "
                                                   "WHERE epoch_id IN " +
                                                       inList(epochIds.size()) + " ORDER BY epoch_id, position",
                                                   sortedTextArgs(epochIds))) {
    const std::string& epochId = row.getText("epoch_id");
    const std::string& text = row.getText("evidence_json");
    auto constituent = readRowDocument("accepted_epoch_evidence", epochId, [&] {
      return AutotrackingReviewConstituent::fromJson(parseReviewJson(text));
    });
    if (!constituent) continue;
    if (auto* list = evidence.findMutable(epochId)) {
      list->push_back(std::move(*constituent));
    } else {
      evidence.put(epochId, {std::move(*constituent)});
    }
  }
  return evidence;
}

std::vector<AutotrackingContributionOperation> SqliteAutotrackingReviewStore::readContributionOperationsInWindow(
    Instant start, Instant end) {
  return documentsInWindow<AutotrackingContributionOperation>(
      "SELECT operation_id, operation_json FROM contribution_review_operations WHERE source_start_micros < ? AND "
      "source_end_micros > ? ORDER BY operation_sequence",
      "contribution_review_operations", start, end);
}

std::vector<AutotrackingStoredActivityCuration> SqliteAutotrackingReviewStore::readActivityCurationsInWindow(
    Instant start, Instant end) {
  return documentsInWindow<AutotrackingStoredActivityCuration>(
      "SELECT correction_id, curation_json FROM activity_curations WHERE source_start_micros < ? AND "
      "source_end_micros > ? ORDER BY source_start_micros, correction_id",
      "activity_curations", start, end);
}

template <class Document>
std::vector<Document> SqliteAutotrackingReviewStore::documentsInWindow(const std::string& sql, const char* table,
                                                                       Instant start, Instant end) {
  checkWindow(start, end);
  checkOpen();
  std::vector<Document> documents;
  for (const sqlite::Row& row : connection_->query(sql, {end.micros(), start.micros()})) {
    const std::string& text = std::get<std::string>(row[1]);
    auto document =
        readRowDocument(table, std::get<std::string>(row[0]), [&] { return Document::fromJson(parseReviewJson(text)); });
    if (document) documents.push_back(std::move(*document));
  }
  return documents;
}

std::optional<std::string> SqliteAutotrackingReviewStore::readSchemaMetadata(const std::string& key) {
  checkOpen();
  auto row = connection_->queryOne("SELECT value FROM schema_metadata WHERE key = ?", {key});
  if (!row) return std::nullopt;
  return row->getText("value");
}

// --- Single-step writes

void SqliteAutotrackingReviewStore::putDecision(const std::string& suggestionId,
                                                const AutotrackingStoredSuggestion& decision) {
  writeTransaction([&](AutotrackingReviewWriteTransaction& tx) { tx.putDecision(suggestionId, decision); });
}

AutotrackingStoredSuggestion SqliteAutotrackingReviewStore::finalizeAcceptance(const std::string& epochId,
                                                                               const std::string& suggestionId) {
  return writeTransaction(
      [&](AutotrackingReviewWriteTransaction& tx) { return tx.finalizeAcceptance(epochId, suggestionId); });
}

void SqliteAutotrackingReviewStore::putContributionOperation(const AutotrackingContributionOperation& operation) {
  writeTransaction([&](AutotrackingReviewWriteTransaction& tx) { tx.putContributionOperation(operation); });
}

void SqliteAutotrackingReviewStore::deleteContributionOperation(const std::string& operationId) {
  writeTransaction([&](AutotrackingReviewWriteTransaction& tx) { tx.deleteContributionOperation(operationId); });
}

void SqliteAutotrackingReviewStore::writeSchemaMetadata(const std::string& key, const std::string& value) {
  writeTransaction([&](AutotrackingReviewWriteTransaction& tx) { tx.writeSchemaMetadata(key, value); });
}

// --- Recovery of a prepared acceptance

Task<AutotrackingStoredSuggestion> SqliteAutotrackingReviewStore::resumePreparedAcceptance(
    std::string suggestionId, std::function<Task<void>(AutotrackingPreparedAcceptance)> completion) {
  AutotrackingStoredSuggestionMap found = readDecisions({suggestionId});
  const AutotrackingStoredSuggestion* decision = found.find(suggestionId);
  if (decision == nullptr || !decision->epochId() || decision->dismissed()) {
    throw tracking::StateError(kPreparedNotFound);
  }
  if (decision->accepted()) co_return *decision;
  std::string epochId = *decision->epochId();
  AutotrackingPreparedAcceptance prepared{suggestionId, epochId, *decision};
  Task<void> completing = completion(std::move(prepared));
  co_await std::move(completing);
  co_return finalizeAcceptance(epochId, suggestionId);
}

}  // namespace qv::autotracking
