#include "crdt/store/changeset_merge.h"

#include <algorithm>
#include <exception>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <utility>

#include "base/ids/uuid.h"
#include "crdt/crdt_errors.h"
#include "crdt/sql_util.h"
#include "crdt/statement_rewriter.h"
#include "crdt/store/hlc_collation.h"
#include "crdt/store/store_errors.h"

namespace qv::crdt {
namespace {

using ColumnSet = std::set<std::string, std::less<>>;

const ChangesetValue* findValue(const ChangesetRow& row, std::string_view column) {
  for (const auto& [name, value] : row) {
    if (name == column) return &value;
  }
  return nullptr;
}

Hlc clockOf(const ChangesetRow& row) {
  const ChangesetValue* value = findValue(row, kHlcColumn);
  if (value != nullptr) {
    // A value built in memory may spell its node id in any case; the merge
    // checks and stores the one spelling that text reads back as.
    if (const auto* hlc = std::get_if<Hlc>(value)) return hlc->apply(normalizeNodeId(hlc->nodeId()));
    if (const auto* text = std::get_if<std::string>(value)) return Hlc::parse(*text);
  }
  throw InvalidChangesetError("The row has no clock value under \"hlc\".");
}

bool sameColumns(const ChangesetRow& a, const ChangesetRow& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [](const auto& x, const auto& y) { return x.first == y.first; });
}

// One table of the changeset as this database knows it.
class TableCheck {
 public:
  TableCheck(sqlite::Connection& connection, const std::vector<std::string>& tracked, const std::string& table)
      : table_(table) {
    if (std::find(tracked.begin(), tracked.end(), table) == tracked.end()) {
      throw InvalidChangesetError("The table is not replicated by this database: " + table);
    }
    for (const sqlite::ColumnInfo& column : connection.columnsOf(table)) {
      columns_.insert(column.name);
      if (column.primaryKeyIndex > 0) keys_.push_back(column.name);
    }
    for (std::string_view hidden : {kHlcColumn, kNodeIdColumn, kModifiedColumn}) {
      if (!columns_.contains(hidden)) {
        throw InvalidChangesetError("The table has no column " + std::string(hidden) + ": " + table);
      }
    }
    if (keys_.empty()) throw InvalidChangesetError("The table has no primary key: " + table);
  }

  const std::vector<std::string>& keys() const { return keys_; }

  // Rows of one table nearly always share their columns; those are checked
  // once.
  void checkColumns(const ChangesetRow& row) {
    if (lastChecked_ != nullptr && sameColumns(row, *lastChecked_)) return;
    ColumnSet seen;
    for (const auto& [name, value] : row) {
      if (!columns_.contains(name)) throw InvalidChangesetError("The table " + table_ + " has no column " + name + ".");
      if (!seen.insert(name).second) throw InvalidChangesetError("The row gives the column " + name + " twice.");
    }
    for (const std::string& key : keys_) {
      if (!seen.contains(key)) throw InvalidChangesetError("The row lacks its primary-key column " + key + ".");
    }
    lastChecked_ = &row;
  }

 private:
  std::string table_;
  ColumnSet columns_;
  std::vector<std::string> keys_;
  const ChangesetRow* lastChecked_ = nullptr;
};

const ChangesetRow& emptyRow() {
  static const ChangesetRow row;
  return row;
}

sql::Value boundValue(const ChangesetValue& value) {
  return std::visit(
      [](const auto& v) -> sql::Value {
        if constexpr (std::is_same_v<std::decay_t<decltype(v)>, Hlc>) {
          return v.toString();
        } else {
          return v;
        }
      },
      value);
}

// The row's columns and bound values, with the hidden columns set; columns
// the row lacked are appended in the order node_id, hlc, modified.
struct UpsertRow {
  std::vector<std::string_view> columns;
  sqlite::Args args;
};

UpsertRow upsertRowOf(const ChangesetRow& row, const std::string& mergeValue) {
  const Hlc hlc = clockOf(row);
  UpsertRow result;
  result.columns.reserve(row.size() + 3);
  result.args.reserve(row.size() + 3);
  bool hasNode = false;
  bool hasHlc = false;
  bool hasModified = false;
  for (const auto& [name, value] : row) {
    result.columns.push_back(name);
    if (name == kNodeIdColumn) {
      result.args.emplace_back(hlc.nodeId());
      hasNode = true;
    } else if (name == kHlcColumn) {
      result.args.emplace_back(hlc.toString());
      hasHlc = true;
    } else if (name == kModifiedColumn) {
      result.args.emplace_back(mergeValue);
      hasModified = true;
    } else {
      result.args.push_back(boundValue(value));
    }
  }
  if (!hasNode) {
    result.columns.push_back(kNodeIdColumn);
    result.args.emplace_back(hlc.nodeId());
  }
  if (!hasHlc) {
    result.columns.push_back(kHlcColumn);
    result.args.emplace_back(hlc.toString());
  }
  if (!hasModified) {
    result.columns.push_back(kModifiedColumn);
    result.args.emplace_back(mergeValue);
  }
  return result;
}

std::string joinColumns(const std::vector<std::string_view>& columns) {
  std::string joined;
  for (std::string_view column : columns) {
    joined += column;
    joined += '\0';
  }
  return joined;
}

// INSERT INTO "t" ("c1", ...) VALUES (?1, ...) ON CONFLICT ("k1", ...)
// DO UPDATE SET "c1" = ?1, ... WHERE excluded."hlc" COLLATE hlc_order > "t"."hlc"
std::string upsertSql(const std::string& table, const std::vector<std::string_view>& columns,
                      const std::vector<std::string>& keys) {
  const std::string quotedTable = SqlUtil::quoteIdentifier(table);
  std::string names;
  std::string values;
  std::string assignments;
  for (std::size_t i = 0; i < columns.size(); ++i) {
    const std::string separator = i == 0 ? "" : ", ";
    const std::string placeholder = "?" + std::to_string(i + 1);
    const std::string quoted = SqlUtil::quoteIdentifier(columns[i]);
    names += separator + quoted;
    values += separator + placeholder;
    assignments += separator + quoted + " = " + placeholder;
  }
  std::string conflict;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    conflict += (i == 0 ? "" : ", ") + SqlUtil::quoteIdentifier(keys[i]);
  }
  const std::string hlc = SqlUtil::quoteIdentifier(kHlcColumn);
  return "INSERT INTO " + quotedTable + " (" + names + ") VALUES (" + values + ") ON CONFLICT (" + conflict +
         ") DO UPDATE SET " + assignments + " WHERE excluded." + hlc + " COLLATE " + std::string(kHlcCollation) +
         " > " + quotedTable + "." + hlc;
}

}  // namespace

MergePlan planMerge(sqlite::Connection& connection, const std::vector<std::string>& tracked,
                    const Changeset& changeset, const Hlc& start, const Clock& clock) {
  MergePlan plan{start, {}};
  plan.tables.reserve(changeset.size());
  for (const auto& [table, rows] : changeset) {
    std::optional<TableCheck> check;
    try {
      check.emplace(connection, tracked, table);
    } catch (const std::exception&) {
      throw MergeError(std::current_exception(), table, rows.empty() ? emptyRow() : rows.front());
    }
    for (const ChangesetRow& row : rows) {
      try {
        check->checkColumns(row);
        const Hlc hlc = clockOf(row);
        if (!isUuid(hlc.nodeId())) throw InvalidChangesetError("The node id is not a UUID: " + hlc.nodeId());
        plan.mergeValue = plan.mergeValue.merge(hlc, clock);
      } catch (const std::exception&) {
        throw MergeError(std::current_exception(), table, row);
      }
    }
    plan.tables.push_back(MergeTable{table, check->keys()});
  }
  return plan;
}

void writeMerge(sqlite::Connection& connection, const Changeset& changeset, const MergePlan& plan) {
  const std::string mergeValue = plan.mergeValue.toString();
  for (std::size_t t = 0; t < changeset.size(); ++t) {
    const auto& [table, rows] = changeset[t];
    std::map<std::string, sqlite::Statement> statements;
    for (const ChangesetRow& row : rows) {
      UpsertRow upsert = upsertRowOf(row, mergeValue);
      const std::string shape = joinColumns(upsert.columns);
      auto found = statements.find(shape);
      if (found == statements.end()) {
        found = statements.emplace(shape, connection.prepare(upsertSql(table, upsert.columns, plan.tables[t].keys)))
                    .first;
      }
      found->second.bindAll(upsert.args);
      found->second.run();
    }
  }
}

}  // namespace qv::crdt
