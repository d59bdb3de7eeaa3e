// One result row: the values in the statement's column order, reachable by
// index or by column name. Rows of one query share their column list; when two
// columns share a name, lookup by name finds the first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "sql/value.h"

namespace qv::sqlite {

using qv::sql::Blob;
using qv::sql::Value;

using Args = std::vector<Value>;

class Row {
 public:
  Row(std::shared_ptr<const std::vector<std::string>> columns, std::vector<Value> values);

  std::size_t size() const { return values_.size(); }
  const std::vector<std::string>& columns() const { return *columns_; }
  const std::vector<Value>& values() const { return values_; }

  // Throws std::out_of_range for an index past the end or an unknown name.
  const Value& operator[](std::size_t index) const;
  const Value& operator[](std::string_view name) const;
  const Value* find(std::string_view name) const;
  bool contains(std::string_view name) const { return find(name) != nullptr; }

  // Typed reads; throw std::bad_variant_access when the stored type differs
  // (an INTEGER is not read as a real, nor NULL as anything).
  std::int64_t getInt(std::string_view name) const;
  double getDouble(std::string_view name) const;
  const std::string& getText(std::string_view name) const;
  const Blob& getBlob(std::string_view name) const;
  bool isNull(std::string_view name) const;

  friend bool operator==(const Row& a, const Row& b);

 private:
  std::shared_ptr<const std::vector<std::string>> columns_;
  std::vector<Value> values_;
};

using Rows = std::vector<Row>;

}  // namespace qv::sqlite
