// Table `epoch_worklog_syncs`: for an Epoch, the record of its worklog in an
// issue tracker (tracker id, last sync, the title and comment sent, time
// spent, tracker kind) and the fields that protect title and comment.
// `EpochWorklogSync` is the stored row, `EpochWorklogSyncsCompanion` a
// partial row, `EpochWorklogSyncs` the table object.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/time/instant.h"
#include "crdt/query/column_values.h"
#include "crdt/query/slot.h"
#include "quillvane_schema/tables/converters.h"
#include "quillvane_schema/tables/table.h"

namespace qv::schema {

struct EpochWorklogSync {
  std::string id = {};
  std::string epochId = {};
  std::optional<std::string> worklogId = {};
  std::optional<Instant> syncTimestamp = {};  // none while a sync is due
  std::string title = {};
  std::string comment = {};
  std::int64_t timeSpent = 0;  // whole seconds
  SyncType syncType = SyncType::jira;
  bool isEncrypted = false;
  std::optional<std::string> encryptedPayload = {};
  std::optional<std::string> dekId = {};
  std::optional<std::string> payloadHash = {};

  query::ColumnValues toColumns(bool nullToAbsent = false) const;
  nlohmann::ordered_json toJson() const;
  std::string toString() const;
  std::size_t hash() const;

  friend bool operator==(const EpochWorklogSync&, const EpochWorklogSync&) = default;
};

struct EpochWorklogSyncsCompanion {
  query::Slot<std::string> id = {};
  query::Slot<std::string> epochId = {};
  query::Slot<std::optional<std::string>> worklogId = {};
  query::Slot<std::optional<Instant>> syncTimestamp = {};
  query::Slot<std::string> title = {};
  query::Slot<std::string> comment = {};
  query::Slot<std::int64_t> timeSpent = {};
  query::Slot<SyncType> syncType = {};
  query::Slot<bool> isEncrypted = {};
  query::Slot<std::optional<std::string>> encryptedPayload = {};
  query::Slot<std::optional<std::string>> dekId = {};
  query::Slot<std::optional<std::string>> payloadHash = {};
  query::Slot<std::int64_t> rowid = {};  // the layer's row id; never filled here

  query::ColumnValues toColumns() const;
  std::string toString() const;

  friend bool operator==(const EpochWorklogSyncsCompanion&, const EpochWorklogSyncsCompanion&) = default;
};

class EpochWorklogSyncs final : public Table<EpochWorklogSync> {
 public:
  static constexpr std::string_view kName = "epoch_worklog_syncs";

  EpochWorklogSyncs();
  EpochWorklogSyncs createAlias(std::string alias) const;

  using Table<EpochWorklogSync>::validateIntegrity;
  using Table<EpochWorklogSync>::insertStatement;
  void validateIntegrity(const EpochWorklogSyncsCompanion& insertable, bool isInserting) const;
  void validateIntegrity(const EpochWorklogSync& insertable, bool isInserting) const;
  WriteStatement insertStatement(const EpochWorklogSyncsCompanion& insertable) const;

 private:
  explicit EpochWorklogSyncs(std::optional<std::string> alias);
  EpochWorklogSync read(const query::RowReader& reader) const override;
};

// The plaintext sealed into `encrypted_payload` of a protected record.
struct EpochWorklogSyncPayload {
  std::string title = {};
  std::string comment = {};

  // {"v": 1, "title": ..., "comment": ...} in this order.
  nlohmann::ordered_json toJson() const;
  // A missing or null member gives empty text; "v" is not read. Throws
  // crypto::FormatError when "title" or "comment" holds something else.
  static EpochWorklogSyncPayload fromJson(const nlohmann::json& json);

  friend bool operator==(const EpochWorklogSyncPayload&, const EpochWorklogSyncPayload&) = default;
};

// A worklog record as the data access, the worklog crypto adapter and the
// issue-tracker integration pass it around: the row's fields, changeable in
// place; no id until the record is inserted.
struct EpochWorklogSyncEntity {
  std::optional<std::string> id = {};
  std::string epochId = {};
  std::optional<std::string> worklogId = {};
  std::optional<Instant> syncTimestamp = {};
  std::string title = {};
  std::string comment = {};
  std::int64_t timeSpent = 0;
  SyncType syncType = SyncType::jira;
  bool isEncrypted = false;
  std::optional<std::string> encryptedPayload = {};
  std::optional<std::string> dekId = {};
  std::optional<std::string> payloadHash = {};
};

}  // namespace qv::schema

template <>
struct std::hash<qv::schema::EpochWorklogSync> {
  std::size_t operator()(const qv::schema::EpochWorklogSync& row) const { return row.hash(); }
};
