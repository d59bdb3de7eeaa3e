// The correction database (review/corrections.sqlite): the user's review
// corrections and evidence detachments, and the rules that let one review
// operation keep a write transaction open on the file across its waits.
//
// While a review operation runs, it is the only way into the file: inside the
// operation's task-local context a new store on the same file (through any
// symbolic link) borrows the operation's connection and nests its writes in
// savepoints; outside it, opening, borrowing and every statement of another
// store on the file are refused. Every statement a store executes passes the
// access check first. Everything runs on the loop thread.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/async/task.h"
#include "sql/sqlite/connection.h"
#include "tracking_contracts/correction_record.h"
#include "tracking_contracts/errors.h"

namespace qv::tracking {

// Identifies one running review operation; compared by identity.
struct CorrectionReviewOperationToken {};
using CorrectionReviewToken = std::shared_ptr<const CorrectionReviewOperationToken>;

// What a boundary change replaced, for its undo: for each key the record
// before the change and after it (absent where none existed). Made only by
// the store.
class BoundaryCorrectionReceipt {
 public:
  using Records = std::map<std::string, std::optional<CorrectionRecord>>;

  // In the order the change reported them.
  const std::vector<std::string>& keys() const { return keys_; }
  const Records& before() const { return before_; }
  const Records& after() const { return after_; }

 private:
  friend class CorrectionStore;
  friend BoundaryCorrectionReceipt boundaryCorrectionReceiptFromJson(const Json& json);
  BoundaryCorrectionReceipt(std::vector<std::string> keys, Records before, Records after)
      : keys_(std::move(keys)), before_(std::move(before)), after_(std::move(after)) {}

  std::vector<std::string> keys_;
  Records before_;
  Records after_;
};

// The receipt as JSON, and back: {"keys": [...], "before": {id: record or
// null}, "after": {...}}, each record with the members of a journal's
// corrections. FormatError or TypeError for a malformed document; a receipt
// read back is checked again in full when it is restored.
Json boundaryCorrectionReceiptToJson(const BoundaryCorrectionReceipt& receipt);
BoundaryCorrectionReceipt boundaryCorrectionReceiptFromJson(const Json& json);

class CorrectionReviewDatabaseLease;

class CorrectionStore {
 public:
  // An owning store on its own connection, or, inside a running review
  // operation's context on the same file, a store borrowing its connection.
  // StateError "A correction review operation is in progress." outside that
  // context while one runs.
  static std::shared_ptr<CorrectionStore> file(const std::filesystem::path& file);

  CorrectionStore(const CorrectionStore&) = delete;
  CorrectionStore& operator=(const CorrectionStore&) = delete;
  ~CorrectionStore();

  // An owning store closes its connection (twice is harmless); a borrowed
  // one leaves it to its owner. Refused while the store's own operation runs.
  void close();
  bool isClosed() const { return closed_; }
  bool isBorrowed() const { return owner_ != nullptr; }
  // The canonical path of the file.
  const std::string& path() const { return path_; }

  // Runs action() in BEGIN IMMEDIATE ... COMMIT, or in a savepoint named
  // "correction_<n>" when a review operation's transaction is open. A
  // failure rolls back and passes on.
  template <class F>
  auto runInTransaction(F&& action) -> std::invoke_result_t<F&>;

  // --- Corrections
  // Every correction, ascending creation instant, then id.
  std::vector<CorrectionRecord> replayCorrections();
  // Inserts, or overwrites every column of the row with the same id.
  void upsert(const CorrectionRecord& record);
  // New split or merge corrections; each takes its start events away from
  // the active corrections of the opposite type. ArgumentError "Distinct
  // split or merge corrections are required." before any statement.
  BoundaryCorrectionReceipt replaceBoundaryCorrections(const std::vector<CorrectionRecord>& corrections);
  // Undoes a boundary change; StateError "The suggestion boundaries changed.
  // Refresh and try again." and nothing written when the records moved on.
  void restoreBoundaryCorrections(const BoundaryCorrectionReceipt& receipt);

  // --- Evidence detachments
  // Detaches the evidence from the session, moving an earlier detachment.
  void detachEvidence(const std::string& evidenceId, const std::string& sessionId);
  // Ends the detachment only when it names that session.
  void restoreEvidence(const std::string& evidenceId, const std::string& sessionId);
  std::optional<std::string> detachedEvidenceSession(const std::string& evidenceId);
  TextSet detachedEvidenceIds();

 private:
  friend class CorrectionReviewOperation;
  friend class CorrectionReviewDatabaseLease;
  friend std::optional<std::string> readReviewOperationWitness(CorrectionStore& store, const std::string& token);
  friend void writeReviewOperationWitness(CorrectionStore& store, const std::string& token,
                                          const std::string& digest);
  friend void clearReviewOperationWitness(CorrectionStore& store, const std::string& token);
  friend std::optional<CorrectionReviewDatabaseLease> borrowCorrectionReviewDatabase(
      const std::filesystem::path& file);

  CorrectionStore(sqlite::Connection connection, std::string path);
  CorrectionStore(std::shared_ptr<CorrectionStore> owner, std::string path, CorrectionReviewToken leaseToken);

  // The owner of a borrowed store, else this store.
  CorrectionStore& effective() { return owner_ ? *owner_ : *this; }
  // Throws StateError unless a statement may run now (see the header).
  void checkAccess();
  // The connection after the access check.
  sqlite::Connection& db();
  // Whether the running context is this owning store's operation.
  bool inOwnOperation() const;

  void createSchema();
  void replaceBoundaryCorrection(const CorrectionRecord& correction);
  std::map<std::string, CorrectionRecord> correctionsById();
  void deleteCorrection(const std::string& correctionId);
  void ensureWitnessTable();

  std::optional<sqlite::Connection> connection_;  // absent in a borrowed store
  std::string path_;
  bool closed_ = false;
  std::shared_ptr<CorrectionStore> owner_;
  CorrectionReviewToken leaseToken_;
  // Set while this owning store runs a review operation.
  CorrectionReviewToken operationToken_;
  std::function<bool()> attachmentCheck_;
  bool ownsTransaction_ = false;
  int savepointCounter_ = 0;
};

// The owner's connection for code running inside the review operation it was
// granted under; StateError "The correction database lease expired." after.
class CorrectionReviewDatabaseLease {
 public:
  sqlite::Connection& database() const;

 private:
  friend std::optional<CorrectionReviewDatabaseLease> borrowCorrectionReviewDatabase(
      const std::filesystem::path& file);
  CorrectionReviewDatabaseLease(std::shared_ptr<CorrectionStore> owner, CorrectionReviewToken token)
      : owner_(std::move(owner)), token_(std::move(token)) {}

  std::shared_ptr<CorrectionStore> owner_;
  CorrectionReviewToken token_;
};

// The file at its canonical path: every symbolic link resolved (at most 40
// in a chain, else a filesystem_error "Too many symbolic links in correction
// database path"), segments that do not exist yet appended as they stand.
std::filesystem::path correctionReviewDatabaseFile(const std::filesystem::path& file);

// A lease on the running review operation's connection for the file, or
// nothing when no operation runs on it. Outside the operation's context:
// StateError "The correction database operation is not current.".
std::optional<CorrectionReviewDatabaseLease> borrowCorrectionReviewDatabase(const std::filesystem::path& file);

// Witness rows: a token written inside an operation commits or rolls back
// with it. Writing needs the running operation's own context ("Correction
// witness requires an owned transaction."); a token is written once.
std::optional<std::string> readReviewOperationWitness(CorrectionStore& store, const std::string& token);
void writeReviewOperationWitness(CorrectionStore& store, const std::string& token, const std::string& digest);
void clearReviewOperationWitness(CorrectionStore& store, const std::string& token);

namespace detail {

Task<void> runErasedReviewOperation(std::shared_ptr<CorrectionStore> store, std::function<bool()> isAttached,
                                    std::function<Task<void>()> operation, std::function<Task<void>()> completion);

template <class T>
Task<void> keepReviewResult(std::function<Task<T>()> operation, std::shared_ptr<std::optional<T>> slot) {
  Task<T> running = operation();
  *slot = co_await std::move(running);
}

}  // namespace detail

// Runs operation() and then completion() in one write transaction on the
// owning store's file, which commits only when both succeeded and
// isAttached() still holds after each; any failure rolls everything back
// (also what borrowed stores wrote) and passes on. Refused ("A correction
// review operation is already active.") on a borrowed store or inside
// another operation of the store, and ("The correction profile is
// detached.") when isAttached() is false.
template <class F>
auto runReviewOperation(std::shared_ptr<CorrectionStore> store, std::function<bool()> isAttached, F operation,
                        std::function<Task<void>()> completion) -> std::invoke_result_t<F&> {
  using T = typename std::invoke_result_t<F&>::value_type;
  if constexpr (std::is_void_v<T>) {
    std::function<Task<void>()> erased = std::move(operation);
    co_await detail::runErasedReviewOperation(std::move(store), std::move(isAttached), std::move(erased),
                                              std::move(completion));
  } else {
    auto slot = std::make_shared<std::optional<T>>();
    std::function<Task<T>()> typed = std::move(operation);
    std::function<Task<void>()> erased = [typed, slot] { return detail::keepReviewResult<T>(typed, slot); };
    Task<void> running = detail::runErasedReviewOperation(std::move(store), std::move(isAttached),
                                                          std::move(erased), std::move(completion));
    co_await std::move(running);
    co_return std::move(**slot);
  }
}

template <class F>
auto CorrectionStore::runInTransaction(F&& action) -> std::invoke_result_t<F&> {
  CorrectionStore& owner = effective();
  const bool nested = owner.ownsTransaction_;
  const std::string name = nested ? "correction_" + std::to_string(owner.savepointCounter_++) : std::string();
  db().execute(nested ? "SAVEPOINT " + name : std::string("BEGIN IMMEDIATE"));
  auto finish = [&] { db().execute(nested ? "RELEASE " + name : std::string("COMMIT")); };
  try {
    if constexpr (std::is_void_v<std::invoke_result_t<F&>>) {
      action();
      finish();
    } else {
      auto result = action();
      finish();
      return result;
    }
  } catch (...) {
    // The cause is what the caller needs; a refused or failed rollback
    // leaves the enclosing operation to roll back.
    try {
      db().execute(nested ? "ROLLBACK TO " + name : std::string("ROLLBACK"));
      if (nested) db().execute("RELEASE " + name);
    } catch (...) {
    }
    throw;
  }
}

}  // namespace qv::tracking
