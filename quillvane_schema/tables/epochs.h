// Table `epochs`: one row per Epoch (time entry) of the profile. `Epoch` is
// the stored row as a value, `EpochsCompanion` a partial row for inserts and
// updates (absent slots stay out of the statement), `Epochs` the table
// object. An encrypted row keeps its title, note and category only inside
// `encrypted_payload`; that invariant belongs to the write path, not here.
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

struct Epoch {
  std::string id = {};
  Instant start = {};
  std::optional<Instant> end = {};  // none while the Epoch runs
  std::string title = {};
  std::optional<std::string> body = {};
  std::optional<std::string> category = {};
  std::optional<std::string> projectKey = {};
  std::optional<std::string> projectKeyCanonical = {};
  std::string userId = {};
  bool isEncrypted = false;
  std::optional<std::string> encryptedPayload = {};
  std::optional<std::string> dekId = {};
  std::optional<std::string> payloadHash = {};
  std::string visibility = "private";
  std::optional<std::string> workspaceId = {};
  std::optional<bool> isBillable = {};

  // What copyWith replaces; the category through a slot so it can be set
  // to NULL.
  struct Changes {
    std::optional<std::string> id = std::nullopt;
    std::optional<std::string> userId = std::nullopt;
    query::Slot<std::optional<std::string>> category = {};
  };
  Epoch copyWith(const Changes& changes) const;

  // All 16 columns; with `nullToAbsent` the null optional fields are left
  // out.
  query::ColumnValues toColumns(bool nullToAbsent = false) const;
  nlohmann::ordered_json toJson() const;
  std::string toString() const;
  std::size_t hash() const;

  friend bool operator==(const Epoch&, const Epoch&) = default;
};

struct EpochsCompanion {
  query::Slot<std::string> id = {};
  query::Slot<Instant> start = {};
  query::Slot<std::optional<Instant>> end = {};
  query::Slot<std::string> title = {};
  query::Slot<std::optional<std::string>> body = {};
  query::Slot<std::optional<std::string>> category = {};
  query::Slot<std::optional<std::string>> projectKey = {};
  query::Slot<std::optional<std::string>> projectKeyCanonical = {};
  query::Slot<std::string> userId = {};
  query::Slot<bool> isEncrypted = {};
  query::Slot<std::optional<std::string>> encryptedPayload = {};
  query::Slot<std::optional<std::string>> dekId = {};
  query::Slot<std::optional<std::string>> payloadHash = {};
  query::Slot<std::string> visibility = {};
  query::Slot<std::optional<std::string>> workspaceId = {};
  query::Slot<std::optional<bool>> isBillable = {};
  query::Slot<std::int64_t> rowid = {};  // the layer's row id; never filled here

  // The present slots only.
  query::ColumnValues toColumns() const;
  std::string toString() const;

  friend bool operator==(const EpochsCompanion&, const EpochsCompanion&) = default;
};

class Epochs final : public Table<Epoch> {
 public:
  static constexpr std::string_view kName = "epochs";

  Epochs();
  // The same table under another name (the "excluded" row of an upsert).
  Epochs createAlias(std::string alias) const;

  using Table<Epoch>::validateIntegrity;
  using Table<Epoch>::insertStatement;
  void validateIntegrity(const EpochsCompanion& insertable, bool isInserting) const;
  void validateIntegrity(const Epoch& insertable, bool isInserting) const;
  WriteStatement insertStatement(const EpochsCompanion& insertable) const;

 private:
  explicit Epochs(std::optional<std::string> alias);
  Epoch read(const query::RowReader& reader) const override;
};

}  // namespace qv::schema

template <>
struct std::hash<qv::schema::Epoch> {
  std::size_t operator()(const qv::schema::Epoch& epoch) const { return epoch.hash(); }
};
