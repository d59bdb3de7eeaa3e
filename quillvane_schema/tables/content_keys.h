// Table `content_keys`: one row per data key (DEK) the profile seals payloads
// with, and its domain ("personal" or "workspace"); never the key material.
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
#include "quillvane_schema/tables/table.h"

namespace qv::schema {

struct ContentKey {
  std::string id = {};
  std::string domain = {};
  std::optional<std::string> scopeId = {};
  Instant createdAt = {};
  std::optional<std::string> workspaceId = {};
  std::optional<std::string> userId = {};

  query::ColumnValues toColumns(bool nullToAbsent = false) const;
  nlohmann::ordered_json toJson() const;
  std::string toString() const;
  std::size_t hash() const;

  friend bool operator==(const ContentKey&, const ContentKey&) = default;
};

struct ContentKeysCompanion {
  query::Slot<std::string> id = {};
  query::Slot<std::string> domain = {};
  query::Slot<std::optional<std::string>> scopeId = {};
  query::Slot<Instant> createdAt = {};
  query::Slot<std::optional<std::string>> workspaceId = {};
  query::Slot<std::optional<std::string>> userId = {};
  query::Slot<std::int64_t> rowid = {};  // the layer's row id; never filled here

  query::ColumnValues toColumns() const;
  std::string toString() const;

  friend bool operator==(const ContentKeysCompanion&, const ContentKeysCompanion&) = default;
};

class ContentKeys final : public Table<ContentKey> {
 public:
  static constexpr std::string_view kName = "content_keys";

  ContentKeys();
  ContentKeys createAlias(std::string alias) const;

  using Table<ContentKey>::validateIntegrity;
  using Table<ContentKey>::insertStatement;
  void validateIntegrity(const ContentKeysCompanion& insertable, bool isInserting) const;
  void validateIntegrity(const ContentKey& insertable, bool isInserting) const;
  WriteStatement insertStatement(const ContentKeysCompanion& insertable) const;

 private:
  explicit ContentKeys(std::optional<std::string> alias);
  ContentKey read(const query::RowReader& reader) const override;
};

}  // namespace qv::schema

template <>
struct std::hash<qv::schema::ContentKey> {
  std::size_t operator()(const qv::schema::ContentKey& row) const { return row.hash(); }
};
