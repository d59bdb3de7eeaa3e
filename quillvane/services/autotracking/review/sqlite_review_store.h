// The review store: one SQLite file per local profile
// (<profile>/autotracking/review/state.sqlite, schema version 3) with every
// review decision, the evidence of accepted Epochs, relationships between
// suggestions, activity curations, the retained contribution operations and
// a key-value table. Every write passes through one transaction boundary:
// BEGIN IMMEDIATE in normal mode, a savepoint "review_write_<n>" while a
// coherent operation holds the store's outer transaction (only code running
// in that operation's task context is served then). Everything runs
// synchronously on the loop thread; errors are tracking::StateError,
// tracking::ArgumentError, the documents' read errors and SqliteError as
// SQLite raised it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/async/context_map.h"
#include "base/async/task.h"
#include "quillvane/services/autotracking/review/contribution_documents.h"
#include "quillvane/services/autotracking/review/decision_map.h"
#include "quillvane/services/autotracking/review/review_store_records.h"
#include "sql/sqlite/connection.h"

namespace qv::autotracking {

using AutotrackingIdSet = std::set<std::string>;
using AutotrackingStoredSuggestionMap = InsertionOrderedMap<AutotrackingStoredSuggestion>;
using AutotrackingEvidenceMap = InsertionOrderedMap<std::vector<AutotrackingReviewConstituent>>;

// Identifies one coherent operation; compared by identity.
struct AutotrackingReviewCoherentOperation {};
using AutotrackingReviewCoherentMarker = std::shared_ptr<const AutotrackingReviewCoherentOperation>;
// Code runs inside a coherent operation when its task context carries the
// operation's marker under this key.
const ContextKey<AutotrackingReviewCoherentMarker>& autotrackingReviewCoherentZoneKey();

// Sees every statement the store's connection starts, as SQL text.
using ReviewStatementTrace = std::function<void(std::string_view sql)>;

// A row whose document could not be read (not JSON, a missing or mistyped
// member, an unparsable instant, an unknown name): reads leave it out, so
// one damaged row costs its own suggestion or operation, not the day.
struct AutotrackingDamagedReviewRow {
  std::string table{};
  // The row's identity in its table: suggestion, operation, correction or
  // Epoch id.
  std::string key{};
  // The kind of error the document's read raised.
  std::string problem{};
  bool operator==(const AutotrackingDamagedReviewRow&) const = default;
};

// The writes of one writeTransaction call. A handle: copies share its state,
// and every call after the transaction ended fails with StateError "The
// review transaction has ended.".
class AutotrackingReviewWriteTransaction {
 public:
  // A decision without Epoch binding (pending or dismissed).
  void putDecision(const std::string& suggestionId, const AutotrackingStoredSuggestion& decision);
  // Its relationships as source and its Epoch's evidence go with it.
  void deleteDecision(const std::string& suggestionId);
  AutotrackingPreparedAcceptance prepareAcceptance(const AutotrackingAcceptancePreparation& preparation);
  AutotrackingStoredSuggestion finalizeAcceptance(const std::string& epochId, const std::string& suggestionId);
  void updateAcceptedEpoch(const std::vector<AutotrackingReviewConstituent>& constituents,
                           const AutotrackingStoredSuggestion& decision, const std::string& epochId,
                           const std::string& suggestionId);
  void replaceRelationships(const std::string& suggestionId,
                            const std::vector<AutotrackingReviewRelationship>& relationships);
  void putActivityCuration(const AutotrackingStoredActivityCuration& curation);
  void deleteActivityCuration(const std::string& correctionId);
  // Stored once; the same fact again is a no-op, another fact under the id
  // is refused.
  void putContributionOperation(const AutotrackingContributionOperation& operation);
  void deleteContributionOperation(const std::string& operationId);
  void writeSchemaMetadata(const std::string& key, const std::string& value);

 private:
  friend class SqliteAutotrackingReviewStore;
  struct State {
    sqlite::Connection* connection;
    bool active = true;
  };

  explicit AutotrackingReviewWriteTransaction(sqlite::Connection& connection);
  sqlite::Connection& checkActive() const;
  void requireUnclaimedSourceCoverage(const std::string& suggestionId, const AutotrackingStoredSuggestion& prepared);
  void replaceAcceptedEvidence(const std::string& epochId,
                               const std::vector<AutotrackingReviewConstituent>& constituents);
  void end() { state_->active = false; }

  std::shared_ptr<State> state_;
};

template <class F>
concept SynchronousReviewAction =
    std::is_invocable_v<F&, AutotrackingReviewWriteTransaction&> &&
    !requires(std::invoke_result_t<F&, AutotrackingReviewWriteTransaction&> result) { result.operator co_await(); } &&
    !requires(std::invoke_result_t<F&, AutotrackingReviewWriteTransaction&> result) { result.await_ready(); };

class SqliteAutotrackingReviewStore {
 public:
  // <profileDirectory>/autotracking/review/state.sqlite
  static std::filesystem::path databasePathFor(const std::filesystem::path& profileDirectory);

  // Opens (creating the directories and the file) and brings the schema to
  // version 3. A newer file is refused with StateError "Review database
  // schema <v> is newer than supported version 3." and left untouched; a
  // failed creation or migration rolls back and leaves the old version.
  explicit SqliteAutotrackingReviewStore(const std::filesystem::path& databaseFile, ReviewStatementTrace trace = {});
  SqliteAutotrackingReviewStore(const SqliteAutotrackingReviewStore&) = delete;
  SqliteAutotrackingReviewStore& operator=(const SqliteAutotrackingReviewStore&) = delete;
  ~SqliteAutotrackingReviewStore();

  // Idempotent. While a coherent operation is open the connection stays
  // open until endCoherentMode, but every call is refused from now on.
  void close();
  bool isClosed() const { return closed_; }
  // The coherent-operation journal beside the database file.
  const std::filesystem::path& recoveryJournalPath() const { return recovery_journal_path_; }

  // Runs action in one transaction and answers its result; an exception
  // rolls everything back and passes on unchanged. The action must be
  // synchronous: one that returns an awaitable does not compile.
  template <class F>
    requires SynchronousReviewAction<F>
  auto writeTransaction(F&& action) -> std::invoke_result_t<F&, AutotrackingReviewWriteTransaction&>;

  // --- Reads. Empty id sets answer without SQL; windows must be positive
  // ("The review-state window must have positive duration.").
  AutotrackingStoredSuggestionMap readDecisions(const AutotrackingIdSet& suggestionIds);
  AutotrackingStoredSuggestionMap readDecisionsInWindow(Instant start, Instant end);
  AutotrackingStoredSuggestionMap readDecisionsForEpochs(const AutotrackingIdSet& epochIds);
  // The decisions of the fragments of these suggestions.
  AutotrackingStoredSuggestionMap readFragmentDecisions(const AutotrackingIdSet& suggestionIds);
  // Pending and dismissed decisions of these sessions, of these source
  // starts or of these lineage starts.
  AutotrackingStoredSuggestionMap readLineageDecisions(const std::set<Instant>& lineageStarts,
                                                       const AutotrackingIdSet& sessionIds);
  std::vector<AutotrackingPreparedAcceptance> readPreparedAcceptances();
  std::vector<AutotrackingReviewRelationship> readRelationships(const AutotrackingIdSet& suggestionIds);
  AutotrackingEvidenceMap readAcceptedEpochEvidence(const AutotrackingIdSet& epochIds);
  // In the order of first storing.
  std::vector<AutotrackingContributionOperation> readContributionOperationsInWindow(Instant start, Instant end);
  std::vector<AutotrackingStoredActivityCuration> readActivityCurationsInWindow(Instant start, Instant end);
  std::optional<std::string> readSchemaMetadata(const std::string& key);
  // The damaged rows that reads left out since the last call, each once.
  std::vector<AutotrackingDamagedReviewRow> takeDamagedRows();

  // --- Single-step writes: one writeTransaction around the step.
  void putDecision(const std::string& suggestionId, const AutotrackingStoredSuggestion& decision);
  AutotrackingStoredSuggestion finalizeAcceptance(const std::string& epochId, const std::string& suggestionId);
  void putContributionOperation(const AutotrackingContributionOperation& operation);
  void deleteContributionOperation(const std::string& operationId);
  void writeSchemaMetadata(const std::string& key, const std::string& value);

  // Finishes an acceptance left prepared: runs completion (the Epoch side)
  // unless the decision is accepted already, then finalizes. StateError
  // "Prepared acceptance not found." without a prepared decision.
  Task<AutotrackingStoredSuggestion> resumePreparedAcceptance(
      std::string suggestionId, std::function<Task<void>(AutotrackingPreparedAcceptance)> completion);

  // --- For the coherent-operation journal. It begins the outer transaction
  // on coherentConnection(), then enters coherent mode with a fresh marker;
  // endCoherentMode leaves it, after the outer transaction ended, and closes
  // the connection when close() came meanwhile.
  // StateError "The review store is closed." or "A coherent review
  // operation is in progress." unless the caller may use the store now.
  void checkOpen() const;
  sqlite::Connection& coherentConnection();
  void beginCoherentMode(AutotrackingReviewCoherentMarker marker);
  void endCoherentMode();
  bool coherentOperationOpen() const { return coherent_marker_ != nullptr; }

 private:
  void openFileDatabase(const std::filesystem::path& file);
  void initialize();
  void createSchema();
  void createContributionOperationsTable();
  void migrateContributionOperationsToOrderedJournal();
  void setCurrentSchemaVersion();
  void createLookupIndexes();
  void addMissingLookupIndexes() noexcept;
  // Whether the file has the index on the documents' lineage start now:
  // it cannot be built, and so may be missing, while a document is not JSON.
  bool lineageStartIndexed();

  template <class Body>
  auto inTransaction(Body&& body) -> std::invoke_result_t<Body&>;
  // Starts the write (BEGIN IMMEDIATE or the savepoint); answers whether it
  // is a savepoint.
  bool beginWrite(const std::string& savepoint);
  void commitWrite(const std::string& savepoint, bool isSavepoint);
  void rollbackWrite(const std::string& savepoint, bool isSavepoint) noexcept;

  AutotrackingStoredSuggestionMap decisionRows(const std::string& sql, const sqlite::Args& args);
  // The documents in the one column the statement selects, of rows whose
  // window overlaps [start, end).
  template <class Document>
  std::vector<Document> documentsInWindow(const std::string& sql, const char* table, Instant start, Instant end);
  // decode's value, or none when the row's document cannot be read; the
  // row is then noted as damaged.
  template <class Decode>
  auto readRowDocument(const char* table, const std::string& key, Decode&& decode)
      -> std::optional<std::invoke_result_t<Decode&>>;

  std::unique_ptr<sqlite::Connection> connection_;
  std::unique_ptr<ReviewStatementTrace> trace_;
  std::filesystem::path recovery_journal_path_;
  bool closed_ = false;
  AutotrackingReviewCoherentMarker coherent_marker_;
  std::int64_t savepoint_counter_ = 0;
  std::vector<AutotrackingDamagedReviewRow> damaged_;
};

// "?, ?, ?" for count placeholders.
std::string reviewPlaceholders(std::size_t count);

template <class Body>
auto SqliteAutotrackingReviewStore::inTransaction(Body&& body) -> std::invoke_result_t<Body&> {
  using R = std::invoke_result_t<Body&>;
  checkOpen();
  std::string savepoint = "review_write_" + std::to_string(savepoint_counter_++);
  bool isSavepoint = beginWrite(savepoint);
  try {
    if constexpr (std::is_void_v<R>) {
      body();
      commitWrite(savepoint, isSavepoint);
    } else {
      R result = body();
      commitWrite(savepoint, isSavepoint);
      return result;
    }
  } catch (...) {
    rollbackWrite(savepoint, isSavepoint);
    throw;
  }
}

template <class F>
  requires SynchronousReviewAction<F>
auto SqliteAutotrackingReviewStore::writeTransaction(F&& action)
    -> std::invoke_result_t<F&, AutotrackingReviewWriteTransaction&> {
  return inTransaction([&]() -> std::invoke_result_t<F&, AutotrackingReviewWriteTransaction&> {
    AutotrackingReviewWriteTransaction transaction(*connection_);
    struct EndOnExit {
      AutotrackingReviewWriteTransaction& transaction;
      ~EndOnExit() { transaction.end(); }
    } endOnExit{transaction};
    return action(transaction);
  });
}

}  // namespace qv::autotracking
