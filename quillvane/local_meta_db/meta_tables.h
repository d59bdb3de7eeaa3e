// The two tables of the meta database, which never leaves the device (no
// CRDT columns, no stamping, no soft delete): `wrap_cursors`, key-wrap
// cursors per scope, and `dek_prefetch_queue`, the data keys the prefetch
// worker still has to fetch. Row values, the queue's companion and the table
// objects, in the same shape as the entry tables.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "crdt/query/column_values.h"
#include "crdt/query/slot.h"
#include "quillvane_schema/tables/table.h"

namespace qv {

struct WrapCursor {
  std::string scope = {};
  std::optional<std::string> workspaceId = {};
  std::string cursor = {};
  std::int64_t updatedAt = 0;

  query::ColumnValues toColumns(bool nullToAbsent = false) const;
  nlohmann::ordered_json toJson() const;
  std::string toString() const;
  std::size_t hash() const;

  friend bool operator==(const WrapCursor&, const WrapCursor&) = default;
};

class WrapCursors final : public schema::Table<WrapCursor> {
 public:
  static constexpr std::string_view kName = "wrap_cursors";

  WrapCursors();

  using schema::Table<WrapCursor>::validateIntegrity;
  void validateIntegrity(const WrapCursor& insertable, bool isInserting) const;

 private:
  WrapCursor read(const query::RowReader& reader) const override;
};

// One queued data key. Times are milliseconds since 1970; a NULL next
// attempt means due now.
struct DekPrefetchQueueData {
  std::string scope = {};  // "personal" or "workspace"
  std::optional<std::string> workspaceId = {};
  std::string dekId = {};
  std::int64_t priority = 0;  // higher is fetched first
  std::int64_t enqueuedAt = 0;
  std::optional<std::int64_t> lastAttemptAt = {};
  std::optional<std::int64_t> nextAttemptAt = {};
  std::int64_t failureCount = 0;
  std::optional<std::string> lastError = {};

  query::ColumnValues toColumns(bool nullToAbsent = false) const;
  nlohmann::ordered_json toJson() const;
  std::string toString() const;
  std::size_t hash() const;

  friend bool operator==(const DekPrefetchQueueData&, const DekPrefetchQueueData&) = default;
};

struct DekPrefetchQueueCompanion {
  query::Slot<std::string> scope = {};
  query::Slot<std::optional<std::string>> workspaceId = {};
  query::Slot<std::string> dekId = {};
  query::Slot<std::int64_t> priority = {};
  query::Slot<std::int64_t> enqueuedAt = {};
  query::Slot<std::optional<std::int64_t>> lastAttemptAt = {};
  query::Slot<std::optional<std::int64_t>> nextAttemptAt = {};
  query::Slot<std::int64_t> failureCount = {};
  query::Slot<std::optional<std::string>> lastError = {};

  query::ColumnValues toColumns() const;
  std::string toString() const;

  friend bool operator==(const DekPrefetchQueueCompanion&, const DekPrefetchQueueCompanion&) = default;
};

class DekPrefetchQueue final : public schema::Table<DekPrefetchQueueData> {
 public:
  static constexpr std::string_view kName = "dek_prefetch_queue";

  DekPrefetchQueue();

  using schema::Table<DekPrefetchQueueData>::validateIntegrity;
  using schema::Table<DekPrefetchQueueData>::insertStatement;
  void validateIntegrity(const DekPrefetchQueueCompanion& insertable, bool isInserting) const;
  void validateIntegrity(const DekPrefetchQueueData& insertable, bool isInserting) const;
  schema::WriteStatement insertStatement(const DekPrefetchQueueCompanion& insertable) const;

 private:
  DekPrefetchQueueData read(const query::RowReader& reader) const override;
};

}  // namespace qv

template <>
struct std::hash<qv::WrapCursor> {
  std::size_t operator()(const qv::WrapCursor& row) const { return row.hash(); }
};

template <>
struct std::hash<qv::DekPrefetchQueueData> {
  std::size_t operator()(const qv::DekPrefetchQueueData& row) const { return row.hash(); }
};
