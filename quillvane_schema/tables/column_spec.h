// Terse declarations of table columns: ColumnSpec("project_key",
// "projectKey", SqlType::Text).nullable() reads like the table it declares.
// Also the client-side defaults the entry tables share.
#pragma once

#include <functional>
#include <string>
#include <utility>

#include "crdt/query/table_description.h"

namespace qv::schema {

class ColumnSpec {
 public:
  ColumnSpec(std::string name, std::string fieldName, query::SqlType type) {
    column_.name = std::move(name);
    column_.fieldName = std::move(fieldName);
    column_.type = type;
  }

  ColumnSpec& nullable() {
    column_.nullable = true;
    return *this;
  }
  ColumnSpec& sqlDefault(std::string sql) {
    column_.sqlDefault = std::move(sql);
    return *this;
  }
  ColumnSpec& clientDefault(std::function<sql::Value()> make) {
    column_.clientDefault = std::move(make);
    return *this;
  }
  ColumnSpec& constraint(std::string sql) {
    column_.constraint = std::move(sql);
    return *this;
  }
  // Written through a converter (booleans, enumerations): verification
  // before writes leaves the column to SQLite.
  ColumnSpec& converted() {
    column_.verified = false;
    return *this;
  }

  operator query::ColumnDescription() const { return column_; }  // NOLINT: implicit on purpose

 private:
  query::ColumnDescription column_;
};

// A fresh 22-character short id.
sql::Value shortIdDefault();
// The current wall-clock time in whole seconds since 1970.
sql::Value currentTimeDefault();

}  // namespace qv::schema
