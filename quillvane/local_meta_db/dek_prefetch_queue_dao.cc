#include "quillvane/local_meta_db/dek_prefetch_queue_dao.h"

#include <utility>

namespace qv {
namespace {

constexpr const char* kPersonal = "personal";

// The WHERE condition of one address and its arguments.
struct Address {
  std::string condition;
  sqlite::Args args;
};

Address addressOf(const std::string& scope, const std::optional<std::string>& workspaceId, const std::string& dekId) {
  if (workspaceId) {
    return {"scope = ? AND workspace_id = ? AND dek_id = ?", {scope, *workspaceId, dekId}};
  }
  return {"scope = ? AND workspace_id IS NULL AND dek_id = ?", {scope, dekId}};
}

sqlite::Args joined(sqlite::Args front, const sqlite::Args& back) {
  front.insert(front.end(), back.begin(), back.end());
  return front;
}

}  // namespace

DekPrefetchQueueDao::DekPrefetchQueueDao(query::QueryDatabase& database, const Clock& clock)
    : database_(database), clock_(clock) {}

std::int64_t DekPrefetchQueueDao::nowMillis() const { return clock_.now().millis(); }

Task<bool> DekPrefetchQueueDao::enqueue(std::string scope, std::optional<std::string> workspaceId, std::string dekId,
                                        std::int64_t priority) {
  auto steps = [this, &scope, &workspaceId, &dekId, priority] {
    return enqueueSteps(scope, workspaceId, dekId, priority);
  };
  co_return co_await database_.transaction(steps);
}

Task<bool> DekPrefetchQueueDao::enqueueSteps(std::string scope, std::optional<std::string> workspaceId,
                                             std::string dekId, std::int64_t priority) {
  const Address address = addressOf(scope, workspaceId, dekId);
  std::string sql = "SELECT 1 FROM dek_prefetch_queue WHERE " + address.condition + " LIMIT 1";
  const sqlite::Rows existing = co_await database_.select(std::move(sql), address.args);
  if (!existing.empty()) co_return false;

  DekPrefetchQueueCompanion entry;
  entry.scope = std::move(scope);
  entry.workspaceId = std::move(workspaceId);
  entry.dekId = std::move(dekId);
  entry.priority = priority;
  entry.enqueuedAt = nowMillis();
  const schema::WriteStatement insert = table_.insertStatement(entry);
  co_await database_.insert(insert.sql, insert.args);
  co_return true;
}

Task<std::optional<DekPrefetchQueueData>> DekPrefetchQueueDao::getEntry(std::string dekId) {
  // GCC 12 rejects braced argument lists inside co_await: build them first.
  std::string sql = "SELECT * FROM dek_prefetch_queue WHERE scope = ? AND workspace_id IS NULL AND dek_id = ? LIMIT 1";
  sqlite::Args args{std::string(kPersonal), std::move(dekId)};
  const sqlite::Rows rows = co_await database_.select(std::move(sql), std::move(args));
  if (rows.empty()) co_return std::nullopt;
  co_return table_.map(rows.front());
}

Task<std::vector<DekPrefetchQueueData>> DekPrefetchQueueDao::dequeueReady(std::int64_t nowMillis,
                                                                          bool includePersonal) {
  std::string sql = "SELECT * FROM dek_prefetch_queue WHERE (next_attempt_at IS NULL OR next_attempt_at <= ?)";
  sqlite::Args args{nowMillis};
  if (!includePersonal) {
    sql += " AND scope != ?";
    args.emplace_back(std::string(kPersonal));
  }
  sql += " ORDER BY priority DESC, enqueued_at ASC LIMIT ?";
  args.emplace_back(kReadyBatchLimit);
  co_return table_.mapAll(co_await database_.select(std::move(sql), std::move(args)));
}

Task<void> DekPrefetchQueueDao::markAttempt(std::string scope, std::optional<std::string> workspaceId,
                                            std::string dekId, std::int64_t failureCount,
                                            std::optional<std::int64_t> nextAttemptAt,
                                            std::optional<std::string> lastError) {
  const Address address = addressOf(scope, workspaceId, dekId);
  std::string sql =
      "UPDATE dek_prefetch_queue SET last_attempt_at = ?, next_attempt_at = ?, failure_count = ?, last_error = ? "
      "WHERE " + address.condition;
  sqlite::Args args = joined({nowMillis(), query::toSqlValue(nextAttemptAt), failureCount, query::toSqlValue(lastError)},
                             address.args);
  co_await database_.update(std::move(sql), std::move(args));
}

Task<void> DekPrefetchQueueDao::markResolved(std::string scope, std::optional<std::string> workspaceId,
                                             std::string dekId) {
  const Address address = addressOf(scope, workspaceId, dekId);
  std::string sql = "DELETE FROM dek_prefetch_queue WHERE " + address.condition;
  co_await database_.remove(std::move(sql), address.args);
}

Task<void> DekPrefetchQueueDao::wakePersonal() {
  std::string sql = "UPDATE dek_prefetch_queue SET next_attempt_at = NULL WHERE scope = ?";
  sqlite::Args args{std::string(kPersonal)};
  co_await database_.update(std::move(sql), std::move(args));
}

Task<void> DekPrefetchQueueDao::clearScope() {
  std::string sql = "DELETE FROM dek_prefetch_queue WHERE scope = ?";
  sqlite::Args args{std::string(kPersonal)};
  co_await database_.remove(std::move(sql), std::move(args));
}

}  // namespace qv
