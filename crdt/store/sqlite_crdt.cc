#include "crdt/store/sqlite_crdt.h"

#include <algorithm>
#include <cctype>
#include <exception>

#include "crdt/sql_util.h"
#include "crdt/sqlite_write_target.h"
#include "crdt/statement_rewriter.h"
#include "crdt/store/changeset_clauses.h"
#include "crdt/store/changeset_merge.h"
#include "crdt/store/hlc_collation.h"
#include "sql/sqlite/transaction.h"

namespace qv::crdt {
namespace {

std::string lowerAscii(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// After a failed COMMIT: make sure no transaction stays open, so the
// connection serves the next one. Answers normally when the commit failure
// should propagate.
void recoverFromFailedCommit(sqlite::Connection& connection, const std::exception& commitError) {
  try {
    connection.execute("ROLLBACK");
  } catch (const sqlite::SqliteError& rollbackError) {
    if (lowerAscii(rollbackError.what()).find("no transaction is active") != std::string::npos) return;
    throw TransactionRecoveryException(commitError.what(), rollbackError.what());
  }
}

void commitRecovering(sqlite::Connection& connection, sqlite::Transaction& transaction) {
  try {
    transaction.commit();
  } catch (const sqlite::SqliteError& commitError) {
    if (!commitError.transactionClosed()) recoverFromFailedCommit(connection, commitError);
    throw;
  } catch (const std::exception& commitError) {
    recoverFromFailedCommit(connection, commitError);
    throw;
  }
}

ChangesetValue changesetValueOf(const sql::Value& value) {
  return std::visit([](const auto& v) -> ChangesetValue { return v; }, value);
}

ChangesetRow changesetRowOf(const sqlite::Row& row) {
  ChangesetRow result;
  result.reserve(row.size());
  for (std::size_t i = 0; i < row.size(); ++i) {
    result.emplace_back(row.columns()[i], changesetValueOf(row.values()[i]));
  }
  return result;
}

std::string textOf(const sql::Value& value) {
  if (const auto* text = std::get_if<std::string>(&value)) return *text;
  throw std::runtime_error("The catalogue answered a name that is not text.");
}

// Records statements and runs them in one transaction at commit.
class RecoveringBatchTarget final : public BatchApi {
 public:
  explicit RecoveringBatchTarget(sqlite::Connection& connection) : connection_(&connection) {}

  ExecuteResult execute(std::string_view sql, const Args& args) override {
    statements_.push_back(sqlite::BatchStatement{std::string(sql), args});
    return VoidResult{};
  }

  void commit() override {
    std::vector<sqlite::BatchStatement> statements = std::move(statements_);
    statements_.clear();
    sqlite::Transaction transaction(*connection_);
    for (const sqlite::BatchStatement& statement : statements) connection_->execute(statement.sql, statement.args);
    commitRecovering(*connection_, transaction);
  }

 private:
  sqlite::Connection* connection_;
  std::vector<sqlite::BatchStatement> statements_;
};

}  // namespace

// ---------------------------------------------------------------------------
// Transactions

class SqliteCrdt::OpenTransaction {
 public:
  OpenTransaction(SqliteCrdt& store, Hlc hlc)
      : store_(store),
        target_(store.connection_),
        executor_(target_, store.tables_, std::move(hlc)),
        transaction_(store.connection_) {
    store_.openTransaction_ = &executor_;
  }
  OpenTransaction(const OpenTransaction&) = delete;
  OpenTransaction& operator=(const OpenTransaction&) = delete;
  ~OpenTransaction() { store_.openTransaction_ = nullptr; }

  SqlCrdtTransactionExecutor& executor() { return executor_; }
  sqlite::Transaction& transaction() { return transaction_; }

 private:
  SqliteCrdt& store_;
  SqliteWriteTarget target_;
  SqlCrdtTransactionExecutor executor_;
  // Last, so an unfinished transaction is rolled back first.
  sqlite::Transaction transaction_;
};

void SqliteCrdt::OpenTransactionDeleter::operator()(OpenTransaction* transaction) const { delete transaction; }

SqliteCrdt::OpenTransactionPtr SqliteCrdt::beginTransaction() {
  requireNoOpenTransaction();
  Hlc hlc = canonical_.increment(clock_);
  return OpenTransactionPtr(new OpenTransaction(*this, std::move(hlc)));
}

SqlCrdtTransactionExecutor& SqliteCrdt::executorOf(OpenTransaction& transaction) { return transaction.executor(); }

void SqliteCrdt::commitTransaction(OpenTransactionPtr transaction) {
  commitRecovering(connection_, transaction->transaction());
  const Hlc hlc = transaction->executor().hlc();
  const bool changed = !transaction->executor().changedTables().empty();
  transaction.reset();
  if (changed) onDatasetChanged(hlc);
}

// ---------------------------------------------------------------------------
// Batches

struct CrdtBatch::State {
  State(SqliteCrdt& store, Hlc hlc)
      : store(store), target(store.connection_), executor(target, store.tables_, std::move(hlc)) {}

  SqliteCrdt& store;
  RecoveringBatchTarget target;
  BatchExecutor executor;
};

CrdtBatch::CrdtBatch(std::unique_ptr<State> state) : state_(std::move(state)) {}
CrdtBatch::CrdtBatch(CrdtBatch&&) noexcept = default;
CrdtBatch& CrdtBatch::operator=(CrdtBatch&&) noexcept = default;
CrdtBatch::~CrdtBatch() = default;

ExecuteResult CrdtBatch::execute(std::string_view sql, const Args& args) { return state_->executor.execute(sql, args); }

void CrdtBatch::commit() {
  state_->store.requireNoOpenTransaction();
  state_->executor.commit();
  if (!state_->executor.changedTables().empty()) state_->store.onDatasetChanged(state_->executor.hlc());
}

const Hlc& CrdtBatch::hlc() const { return state_->executor.hlc(); }
const std::set<std::string>& CrdtBatch::changedTables() const { return state_->executor.changedTables(); }

CrdtBatch SqliteCrdt::batch() {
  requireNoOpenTransaction();
  return CrdtBatch(std::make_unique<CrdtBatch::State>(*this, canonical_.increment(clock_)));
}

// ---------------------------------------------------------------------------
// Opening

std::unique_ptr<SqliteCrdt> SqliteCrdt::open(const std::filesystem::path& path, ExcludedTables excluded,
                                             const Clock& clock) {
  const std::string text = path.string();
  const bool asGiven = text == ":memory:" || text.starts_with("file:");
  sqlite::Connection connection = sqlite::Connection::open(asGiven ? path : std::filesystem::absolute(path));
  std::unique_ptr<SqliteCrdt> store(new SqliteCrdt(std::move(connection), TrackedTables(std::move(excluded)), clock));
  store->init();
  return store;
}

std::unique_ptr<SqliteCrdt> SqliteCrdt::openInMemory(ExcludedTables excluded, const Clock& clock) {
  return open(":memory:", std::move(excluded), clock);
}

SqliteCrdt::SqliteCrdt(sqlite::Connection connection, TrackedTables tables, const Clock& clock)
    : connection_(std::move(connection)), tables_(std::move(tables)), clock_(clock), canonical_(Hlc::zero("")) {
  registerHlcCollation(connection_);
}

SqliteCrdt::~SqliteCrdt() = default;

void SqliteCrdt::init() {
  // Drawn before reading: a database without stamped rows gets a new node id
  // at every open.
  std::string node = generateNodeId();
  std::optional<Hlc> last = lastModified(std::nullopt);
  canonical_ = last ? std::move(*last) : Hlc::zero(std::move(node));
}

void SqliteCrdt::close() { connection_.close(); }

bool SqliteCrdt::isOpen() const { return connection_.isOpen(); }

// ---------------------------------------------------------------------------
// Catalogue and reads

std::vector<std::string> SqliteCrdt::getTables() {
  std::vector<std::string> names;
  for (const sqlite::Row& row :
       connection_.query("SELECT name FROM sqlite_schema WHERE type ='table' AND name NOT LIKE 'sqlite_%'")) {
    names.push_back(textOf(row[0]));
  }
  return names;
}

std::vector<std::string> SqliteCrdt::getTrackedTables() {
  std::vector<std::string> names = getTables();
  std::erase_if(names, [&](const std::string& name) { return !tables_.tracksTable(name); });
  return names;
}

std::vector<std::string> SqliteCrdt::getTableKeys(std::string_view table) {
  std::vector<std::string> keys;
  for (const sqlite::Row& row :
       connection_.query("SELECT name FROM pragma_table_info(?1) WHERE pk > 0", {std::string(table)})) {
    keys.push_back(textOf(row[0]));
  }
  return keys;
}

Rows SqliteCrdt::query(std::string_view sql, const Args& args) { return connection_.query(prepareQueryText(sql), args); }

std::optional<Hlc> SqliteCrdt::lastModified(const std::optional<std::string>& onlyNodeId) {
  const std::vector<std::string> tables = getTrackedTables();
  if (tables.empty()) return std::nullopt;
  const std::string newest = "max(" + std::string(kModifiedColumn) + " COLLATE " + std::string(kHlcCollation) +
                             ") AS " + std::string(kModifiedColumn);
  const std::string modified(kModifiedColumn);
  std::string unions;
  for (const std::string& table : tables) {
    const std::string name = SqlUtil::quoteIdentifier(table);
    if (!unions.empty()) unions += " UNION ALL ";
    unions += "SELECT " + newest + " FROM " + name;
    if (onlyNodeId) {
      unions += " WHERE " + std::string(kNodeIdColumn) + " = ?1";
    } else {
      // The newest clock lies in the newest millisecond, which the greatest
      // text names in its first 23 characters: an index on `modified` finds
      // both, so only that millisecond's rows are compared in clock order.
      unions += " WHERE " + modified + " >= (SELECT substr(max(" + modified + "), 1, 23) FROM " + name + " WHERE " +
                modified + " >= '0' AND " + modified + " < ':')";
    }
  }
  Args args;
  if (onlyNodeId) args.emplace_back(*onlyNodeId);
  std::optional<sqlite::Row> row =
      connection_.queryOne("SELECT " + newest + " FROM (" + unions + ") all_tables", args);
  if (!row) return std::nullopt;
  const auto* text = std::get_if<std::string>(&(*row)[0]);
  if (text == nullptr) return std::nullopt;
  return Hlc::parse(*text);
}

Hlc SqliteCrdt::getLastModified(const std::optional<std::string>& onlyNodeId) {
  std::optional<Hlc> last = lastModified(onlyNodeId);
  return last ? std::move(*last) : Hlc::zero(nodeId());
}

Changeset SqliteCrdt::getChangeset(const BaseQueries& baseQueries, const ChangesetFilter& filter) {
  std::vector<std::string> tables = filter.onlyTables ? *filter.onlyTables : getTrackedTables();
  std::optional<std::string> after;
  if (filter.modifiedAfter) after = filter.modifiedAfter->apply(nodeId()).toString();
  Changeset changeset;
  for (const std::string& table : tables) {
    // An untracked table has no stamps to filter by and no peer would take it.
    if (!tables_.tracksTable(table)) continue;
    auto base = baseQueries.find(table);
    if (base == baseQueries.end()) continue;
    const BaseQuery statement = addChangesetClauses(base->second, filter.onlyNodeId, after);
    std::vector<ChangesetRow> rows;
    for (const sqlite::Row& row : connection_.query(statement.sql, statement.args)) {
      rows.push_back(changesetRowOf(row));
    }
    changeset.emplace_back(table, std::move(rows));
  }
  return changeset;
}

Changeset SqliteCrdt::getChangeset(const ChangesetFilter& filter) {
  BaseQueries queries;
  for (const std::string& table : filter.onlyTables ? *filter.onlyTables : getTrackedTables()) {
    queries.emplace(table, wholeTableQuery(table, getTableKeys(table), filter.modifiedAfter.has_value()));
  }
  return getChangeset(queries, filter);
}

// ---------------------------------------------------------------------------
// Writes

void SqliteCrdt::requireNoOpenTransaction() const {
  if (openTransaction_ != nullptr) {
    throw CrdtStateError(
        "A transaction of this CRDT database is open; write through its executor instead of the database.");
  }
}

void SqliteCrdt::onDatasetChanged(const Hlc& hlc) {
  if (hlc > canonical_) canonical_ = hlc;
}

ExecuteResult SqliteCrdt::execute(std::string_view sql, const Args& args) {
  requireNoOpenTransaction();
  const Hlc hlc = canonical_.increment(clock_);
  SqliteWriteTarget target(connection_);
  CrdtExecutor executor(target, tables_, hlc);
  ExecuteResult result = executor.execute(sql, args);
  if (!executor.changedTables().empty()) onDatasetChanged(hlc);
  return result;
}

// ---------------------------------------------------------------------------
// Merging

Hlc SqliteCrdt::validateChangeset(const Changeset& changeset) {
  return planMerge(connection_, getTrackedTables(), changeset, canonical_, clock_).mergeValue;
}

void SqliteCrdt::merge(const Changeset& changeset) {
  requireNoOpenTransaction();
  if (recordCount(changeset) == 0) return;
  const MergePlan plan = planMerge(connection_, getTrackedTables(), changeset, canonical_, clock_);
  sqlite::Transaction transaction(connection_);
  writeMerge(connection_, changeset, plan);
  commitRecovering(connection_, transaction);
  onDatasetChanged(plan.mergeValue);
}

void SqliteCrdt::mergeIncoming(SqlCrdtTransactionExecutor& transaction, const Changeset& changeset) {
  if (openTransaction_ != &transaction) {
    throw CrdtStateError("Merge transaction belongs to another CRDT database.");
  }
  if (recordCount(changeset) == 0) return;
  const MergePlan plan = planMerge(connection_, getTrackedTables(), changeset, transaction.hlc(), clock_);
  // Fails here, before any row is written, when the clock cannot move past.
  (void)(plan.mergeValue > transaction.hlc() ? plan.mergeValue : transaction.hlc()).increment(clock_);
  // A savepoint, so a merge that fails half-way leaves the transaction as it was.
  sqlite::Transaction savepoint(connection_);
  writeMerge(connection_, changeset, plan);
  savepoint.commit();
  std::set<std::string> tables;
  for (const auto& [table, rows] : changeset) tables.insert(table);
  transaction.addChangedTables(tables);
  transaction.advancePast(plan.mergeValue, clock_);
}

}  // namespace qv::crdt
