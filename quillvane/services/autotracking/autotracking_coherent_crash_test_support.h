// For crash tests of coherent review operations: a partner that kills its
// own process at one step of the operation, as a power cut or an OOM kill
// would, around whichever real partner it wraps.
#pragma once

#include <signal.h>
#include <sqlite3.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <string>

#include "base/async/task.h"
#include "quillvane/services/autotracking/autotracking_epoch_gateway.h"
#include "quillvane/services/autotracking/autotracking_sqlite_review_store.h"

namespace qv::autotracking::review_test {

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
