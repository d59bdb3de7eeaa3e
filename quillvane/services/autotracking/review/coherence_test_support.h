// For tests and benchmarks of coherent review operations: a partner over an
// SQLite file of its own, and a partner that kills its own process at one
// step of the operation, as a power cut or an OOM kill would, around
// whichever real partner it wraps.
#pragma once

#include <signal.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "base/async/task.h"
#include "quillvane/services/autotracking/review/epoch_gateway.h"
#include "quillvane/services/autotracking/review/sqlite_review_store.h"
#include "sql/sqlite/connection.h"
#include "tracking_contracts/errors.h"

namespace qv::autotracking::review_test {

// The partner side over a database file of its own, shaped like the
// corrections database: a witness table and the rows an operation writes.
class FilePartner final : public AutotrackingEpochOperationCoordinator {
 public:
  explicit FilePartner(const std::filesystem::path& file) : db_(sqlite::Connection::open(file)) {
    db_.execute("CREATE TABLE IF NOT EXISTS review_operation_witness (token TEXT PRIMARY KEY NOT NULL, digest TEXT NOT NULL)");
    db_.execute("CREATE TABLE IF NOT EXISTS corrections (id TEXT PRIMARY KEY NOT NULL)");
  }

  Task<std::optional<std::string>> readOperationWitness(std::string token) override {
    std::optional<sqlite::Row> row = db_.queryOne("SELECT digest FROM review_operation_witness WHERE token = ?", {token});
    co_return row ? std::optional<std::string>(row->getText("digest")) : std::nullopt;
  }
  Task<void> runNativeOperation(std::function<Task<void>()> action, std::function<Task<void>()> persist,
                                std::function<bool()> isCurrent) override {
    if (!isCurrent()) throw tracking::StateError("The correction profile is detached.");
    db_.execute("BEGIN IMMEDIATE");
    inOperation_ = true;
    std::exception_ptr failure;
    try {
      co_await action();
      co_await persist();
      db_.execute("COMMIT");
    } catch (...) {
      failure = std::current_exception();
    }
    inOperation_ = false;
    if (failure) {
      db_.execute("ROLLBACK");
      std::rethrow_exception(failure);
    }
  }
  Task<void> writeOperationWitness(std::string token, std::string digest) override {
    if (!inOperation_) throw tracking::StateError("Correction witness requires an owned transaction.");
    if (onWitness) onWitness();
    db_.execute("INSERT INTO review_operation_witness(token,digest) VALUES (?,?)", {token, digest});
    co_return;
  }
  Task<void> clearOperationWitness(std::string token) override {
    db_.execute("DELETE FROM review_operation_witness WHERE token = ?", {token});
    co_return;
  }
  Task<void> completeOperationPublication(std::function<bool()>) override {
    ++completed;
    co_return;
  }
  void discardOperationPublication() override { ++discarded; }

  void insert(const std::string& id) { db_.execute("INSERT INTO corrections(id) VALUES (?)", {id}); }
  std::int64_t count(const std::string& table) {
    return db_.queryOne("SELECT count(*) AS n FROM " + table)->getInt("n");
  }
  void writeWitness(const std::string& token, const std::string& digest) {
    db_.execute("INSERT INTO review_operation_witness(token,digest) VALUES (?,?)", {token, digest});
  }

  std::function<void()> onWitness;
  int completed = 0;
  int discarded = 0;

 private:
  sqlite::Connection db_;
  bool inOperation_ = false;
};

// The steps, in the order an operation passes them.
inline constexpr const char* kCrashBeforePartnerCommit = "before partner commit";
inline constexpr const char* kCrashAfterPartnerCommit = "after partner commit";
inline constexpr const char* kCrashAfterReviewCommit = "after review commit";
inline constexpr const char* kCrashAfterMarkingCoherent = "after marking coherent";
inline constexpr const char* kCrashAfterClearingWitness = "after clearing the witness";

class CrashingPartner final : public AutotrackingEpochOperationCoordinator {
 public:
  // `review` is the store the operation runs on: after the partner commits,
  // the next commit on its connection is the review commit.
  CrashingPartner(AutotrackingEpochOperationCoordinator& inner, SqliteAutotrackingReviewStore& review,
                  std::string crashAt)
      : inner_(inner), review_(review.coherentConnection().raw()), crashAt_(std::move(crashAt)) {}

  Task<std::optional<std::string>> readOperationWitness(std::string token) override {
    co_return co_await inner_.readOperationWitness(std::move(token));
  }
  Task<void> runNativeOperation(std::function<Task<void>()> action, std::function<Task<void>()> persist,
                                std::function<bool()> isCurrent) override {
    co_await inner_.runNativeOperation(std::move(action), std::move(persist), std::move(isCurrent));
    step(kCrashAfterPartnerCommit);
    // WAL mode calls the hook once the commit is durable.
    if (crashAt_ == kCrashAfterReviewCommit) {
      sqlite3_wal_hook(
          review_, [](void*, sqlite3*, const char*, int) -> int {
            ::kill(::getpid(), SIGKILL);
            return SQLITE_OK;
          },
          nullptr);
    }
  }
  // The witness is the last write of the persist step: the partner has not
  // committed yet.
  Task<void> writeOperationWitness(std::string token, std::string digest) override {
    co_await inner_.writeOperationWitness(std::move(token), std::move(digest));
    step(kCrashBeforePartnerCommit);
  }
  Task<void> clearOperationWitness(std::string token) override {
    step(kCrashAfterMarkingCoherent);
    co_await inner_.clearOperationWitness(std::move(token));
  }
  Task<void> completeOperationPublication(std::function<bool()> isCurrent) override {
    step(kCrashAfterClearingWitness);
    co_await inner_.completeOperationPublication(std::move(isCurrent));
  }
  void discardOperationPublication() override { inner_.discardOperationPublication(); }

 private:
  void step(const char* name) const {
    if (crashAt_ == name) ::kill(::getpid(), SIGKILL);
  }

  AutotrackingEpochOperationCoordinator& inner_;
  sqlite3* review_;
  std::string crashAt_;
};

}  // namespace qv::autotracking::review_test
