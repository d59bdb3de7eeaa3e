// DekPrefetchQueueDao: the queue of data keys the prefetch worker still has
// to fetch and unwrap. An entry is addressed by (scope, workspace id, data
// key id), an absent workspace matching NULL; enqueue keeps one entry per
// address (SQLite's key lets NULL workspaces repeat, so the look-up does).
// Times it writes come from the clock, in milliseconds since 1970. Neither
// retries nor logs: SQLite errors reach the caller.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/async/clock.h"
#include "base/async/task.h"
#include "crdt/query/query_database.h"
#include "quillvane/local_meta_db/meta_tables.h"

namespace qv {

class DekPrefetchQueueDao {
 public:
  static constexpr std::int64_t kReadyBatchLimit = 10;

  // Both must outlive the DAO and its tasks.
  DekPrefetchQueueDao(query::QueryDatabase& database, const Clock& clock);

  // True when a new entry was added; false when one existed, which keeps
  // its priority, schedule, failure count and error.
  Task<bool> enqueue(std::string scope, std::optional<std::string> workspaceId, std::string dekId,
                     std::int64_t priority);
  // The personal entry of the data key, if queued.
  Task<std::optional<DekPrefetchQueueData>> getEntry(std::string dekId);
  // Up to 10 due entries (no next attempt, or not later than `nowMillis`),
  // highest priority first, the oldest first among equals; personal ones
  // only when `includePersonal`. Removes nothing.
  Task<std::vector<DekPrefetchQueueData>> dequeueReady(std::int64_t nowMillis, bool includePersonal);
  // Records a failed attempt now with the caller's count, schedule and
  // reason; an address without entry changes nothing.
  Task<void> markAttempt(std::string scope, std::optional<std::string> workspaceId, std::string dekId,
                         std::int64_t failureCount, std::optional<std::int64_t> nextAttemptAt,
                         std::optional<std::string> lastError);
  // Removes the entry (none is no error).
  Task<void> markResolved(std::string scope, std::optional<std::string> workspaceId, std::string dekId);
  // Makes every personal entry due; workspace entries keep their schedule.
  Task<void> wakePersonal();
  // Removes every personal entry.
  Task<void> clearScope();

 private:
  Task<bool> enqueueSteps(std::string scope, std::optional<std::string> workspaceId, std::string dekId,
                          std::int64_t priority);
  std::int64_t nowMillis() const;

  query::QueryDatabase& database_;
  const Clock& clock_;
  DekPrefetchQueue table_;
};

}  // namespace qv
