#include "sql/sqlite/row.h"

#include <stdexcept>
#include <utility>
#include <variant>

namespace qv::sqlite {

Row::Row(std::shared_ptr<const std::vector<std::string>> columns, std::vector<Value> values)
    : columns_(std::move(columns)), values_(std::move(values)) {
  if (!columns_ || columns_->size() != values_.size()) {
    throw std::invalid_argument("A row needs one column name per value.");
  }
}

const Value& Row::operator[](std::size_t index) const { return values_.at(index); }

const Value& Row::operator[](std::string_view name) const {
  if (const Value* value = find(name)) return *value;
  throw std::out_of_range("No column named " + std::string(name) + " in the row.");
}

const Value* Row::find(std::string_view name) const {
  for (std::size_t i = 0; i < columns_->size(); ++i) {
    if ((*columns_)[i] == name) return &values_[i];
  }
  return nullptr;
}

std::int64_t Row::getInt(std::string_view name) const {
  return std::get<std::int64_t>((*this)[name]);
}

double Row::getDouble(std::string_view name) const { return std::get<double>((*this)[name]); }

const std::string& Row::getText(std::string_view name) const {
  return std::get<std::string>((*this)[name]);
}

const Blob& Row::getBlob(std::string_view name) const { return std::get<Blob>((*this)[name]); }

bool Row::isNull(std::string_view name) const { return qv::sql::isNull((*this)[name]); }

bool operator==(const Row& a, const Row& b) {
  return a.columns() == b.columns() && a.values_ == b.values_;
}

}  // namespace qv::sqlite
