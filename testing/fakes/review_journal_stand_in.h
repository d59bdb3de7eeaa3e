// A stand-in for the review service's coherent-operation journal, as the
// corrections side meets it: a journal database of its own whose entry must
// commit together with a change of the corrections database. It drives the
// corrections side in the real journal's order: the native operation, whose
// pre-commit step writes the journal's recovery record and the witness; the
// journal's own COMMIT once the native side committed; then the witness is
// cleared. Any failure rolls the journal back. A step hook lets a test stop
// or kill the process between steps.
#pragma once

#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "base/async/task.h"
#include "sql/sqlite/connection.h"

namespace qv::test {

// The corrections side of the operation, as the journal calls it.
struct ReviewJournalNativeSide {
  std::function<Task<void>(std::function<Task<void>()> operation, std::function<Task<void>()> preCommit,
                           std::function<bool()> isCurrent)>
      runNativeOperation;
  std::function<Task<void>(std::string token, std::string digest)> writeWitness;
  std::function<Task<void>(std::string token)> clearWitness;
};

enum class ReviewJournalStep { witnessWritten, nativeCommitted, journalCommitted, witnessCleared };

class ReviewJournalStandIn {
 public:
  ReviewJournalStandIn(const std::filesystem::path& file, ReviewJournalNativeSide native)
      : db_(sqlite::Connection::open(file)), native_(std::move(native)) {
    db_.execute("CREATE TABLE IF NOT EXISTS journal_entries (token TEXT PRIMARY KEY NOT NULL, digest TEXT NOT NULL)");
  }

  // Records (token, digest) in the journal and runs nativeChange on the
  // corrections side, both or neither.
  Task<void> run(std::string token, std::string digest, std::function<Task<void>()> nativeChange,
                 std::function<bool()> isCurrent = [] { return true; }) {
    db_.execute("BEGIN IMMEDIATE");
    std::exception_ptr failure;
    try {
      std::function<Task<void>()> preCommit = [this, token, digest]() -> Task<void> {
        db_.execute("INSERT INTO journal_entries(token, digest) VALUES (?, ?)", {token, digest});
        Task<void> writing = native_.writeWitness(token, digest);
        co_await std::move(writing);
        step(ReviewJournalStep::witnessWritten);
      };
      Task<void> native = native_.runNativeOperation(std::move(nativeChange), std::move(preCommit), std::move(isCurrent));
      co_await std::move(native);
      step(ReviewJournalStep::nativeCommitted);
      db_.execute("COMMIT");
      step(ReviewJournalStep::journalCommitted);
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) {
      try {
        db_.execute("ROLLBACK");
      } catch (...) {
      }
      std::rethrow_exception(failure);
    }
    Task<void> clearing = native_.clearWitness(token);
    co_await std::move(clearing);
    step(ReviewJournalStep::witnessCleared);
  }

  std::optional<std::string> entry(const std::string& token) {
    std::optional<sqlite::Row> row = db_.queryOne("SELECT digest FROM journal_entries WHERE token = ?", {token});
    if (!row) return std::nullopt;
    return row->getText("digest");
  }

  // Called after each step, in order.
  std::function<void(ReviewJournalStep)> onStep;

 private:
  void step(ReviewJournalStep reached) {
    if (onStep) onStep(reached);
  }

  sqlite::Connection db_;
  ReviewJournalNativeSide native_;
};

}  // namespace qv::test
