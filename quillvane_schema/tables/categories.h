// Table `categories`: categories of older databases, kept in the schema and
// carried by sync; nothing of this version writes it, so it has no companion.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "crdt/query/column_values.h"
#include "quillvane_schema/tables/table.h"

namespace qv::schema {

struct Category {
  std::string id = {};
  std::string description = {};

  Category copyWith(std::optional<std::string> newId) const;
  query::ColumnValues toColumns(bool nullToAbsent = false) const;
  nlohmann::ordered_json toJson() const;
  std::string toString() const;
  std::size_t hash() const;

  friend bool operator==(const Category&, const Category&) = default;
};

class Categories final : public Table<Category> {
 public:
  static constexpr std::string_view kName = "categories";

  Categories();
  Categories createAlias(std::string alias) const;

  using Table<Category>::validateIntegrity;
  void validateIntegrity(const Category& insertable, bool isInserting) const;

 private:
  explicit Categories(std::optional<std::string> alias);
  Category read(const query::RowReader& reader) const override;
};

}  // namespace qv::schema

template <>
struct std::hash<qv::schema::Category> {
  std::size_t operator()(const qv::schema::Category& row) const { return row.hash(); }
};
