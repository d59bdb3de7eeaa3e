#include "crdt/query/query_database.h"

#include <string>
#include <vector>

#include "base/async/context.h"
#include "crdt/query/deleted_rows_mode.h"
#include "crdt/query/statement_tables.h"

namespace qv::query {

namespace detail {

// The transaction a flow runs in. Bindings of transactions on other
// databases stay reachable through `outer`, so a flow may hold one on each.
struct TransactionScope {
  const QueryDatabase* database = nullptr;
  QueryDelegate* delegate = nullptr;
  bool active = true;
  std::set<std::string> written;
  std::shared_ptr<TransactionScope> outer;
};

struct OpeningScope {
  const QueryDatabase* database = nullptr;
  std::shared_ptr<const OpeningScope> outer;
};

}  // namespace detail

namespace {

const ContextKey<std::shared_ptr<detail::TransactionScope>> kTransactionKey{"qv.query.transaction"};
const ContextKey<std::shared_ptr<const detail::OpeningScope>> kOpeningKey{"qv.query.opening"};

template <class T>
std::shared_ptr<T> boundIn(const ContextKey<std::shared_ptr<T>>& key) {
  const std::shared_ptr<T>* bound = Context::current().find(key);
  return bound == nullptr ? nullptr : *bound;
}

// A transaction whose task ended, also by cancellation, takes no statements.
struct ScopeEnd {
  std::shared_ptr<detail::TransactionScope> scope;
  ~ScopeEnd() { scope->active = false; }
};

}  // namespace

QueryDatabase::QueryDatabase(std::shared_ptr<QueryExecutor> executor, int schemaVersion, MigrationStrategy migration)
    : executor_(std::move(executor)), schemaVersion_(schemaVersion), migration_(std::move(migration)) {
  if (!executor_) throw std::invalid_argument("A database needs an executor.");
}

QueryDatabase::~QueryDatabase() = default;

// --- Flows

std::shared_ptr<detail::TransactionScope> QueryDatabase::activeScope() const {
  for (auto scope = boundIn(kTransactionKey); scope; scope = scope->outer) {
    if (scope->database == this && scope->active && scope->delegate != nullptr) return scope;
  }
  return nullptr;
}

QueryDelegate* QueryDatabase::currentTransaction() const {
  std::shared_ptr<detail::TransactionScope> scope = activeScope();
  return scope ? scope->delegate : nullptr;
}

bool QueryDatabase::inOpeningFlow() const {
  for (auto scope = boundIn(kOpeningKey); scope; scope = scope->outer) {
    if (scope->database == this) return true;
  }
  return false;
}

void QueryDatabase::requireUsable() const {
  if (closed_) throw std::logic_error("The database was closed.");
}

// --- Opening

Task<void> QueryDatabase::ensureOpen() {
  requireUsable();
  if (opened_ || inOpeningFlow()) co_return;
  auto start = [this] { return open(); };
  co_await opening_.run(0, start);
}

// The open runs as its own flow: it neither joins the first caller's
// transaction nor reads in its deleted-rows mode, and its statements skip the
// wait for the open they belong to.
Task<void> QueryDatabase::open() {
  auto scope = std::make_shared<const detail::OpeningScope>(detail::OpeningScope{this, boundIn(kOpeningKey)});
  return withContext(kOpeningKey, std::move(scope),
                     withContext(kTransactionKey, std::shared_ptr<detail::TransactionScope>(), hidingDeleted(openSteps())));
}

Task<void> QueryDatabase::openSteps() {
  co_await executor_->ensureOpen(*this);
  const int stored = co_await readSchemaVersion();
  if (stored == 0) {
    if (migration_.onCreate) co_await migration_.onCreate(*this);
  } else if (stored != schemaVersion_) {
    if (!migration_.onUpgrade) throw SchemaVersionError(stored, schemaVersion_);
    co_await migration_.onUpgrade(*this, stored, schemaVersion_);
  }
  if (migration_.beforeOpen) {
    const OpeningDetails details{stored == 0 ? std::nullopt : std::optional<int>(stored), schemaVersion_};
    co_await migration_.beforeOpen(*this, details);
  }
  if (stored != schemaVersion_) co_await writeSchemaVersion(schemaVersion_);
  opened_ = true;
}

Task<void> QueryDatabase::close() {
  if (closed_) co_return;
  if (activeScope()) throw std::logic_error("A database cannot be closed from inside its own transaction.");
  SerialGate::Guard guard = co_await gate_.acquire();
  if (closed_) co_return;
  closed_ = true;
  opened_ = false;
  co_await executor_->close();
}

// --- Statements

QueryDatabase::Outcome QueryDatabase::runOn(QueryDelegate& delegate, Kind kind, const std::string& sql,
                                            const sqlite::Args& args) {
  Outcome outcome;
  switch (kind) {
    case Kind::Select: outcome.rows = delegate.runSelect(sql, args); break;
    case Kind::Insert: outcome.number = delegate.runInsert(sql, args); break;
    case Kind::Update: outcome.number = delegate.runUpdate(sql, args); break;
    case Kind::Custom: delegate.runCustom(sql, args); break;
  }
  return outcome;
}

Task<QueryDatabase::Outcome> QueryDatabase::run(Kind kind, std::string sql, sqlite::Args args) {
  requireUsable();
  const std::set<std::string> written =
      kind == Kind::Select && !mayWrite(sql) ? std::set<std::string>() : writtenTables(sql);
  if (std::shared_ptr<detail::TransactionScope> scope = activeScope()) {
    Outcome outcome = runOn(*scope->delegate, kind, sql, args);
    scope->written.insert(written.begin(), written.end());
    co_return outcome;
  }
  co_await ensureOpen();
  SerialGate::Guard guard = co_await gate_.acquire();
  requireUsable();
  Outcome outcome = runOn(executor_->delegate(), kind, sql, args);
  guard.release();
  notifyTablesUpdated(written);
  co_return outcome;
}

Task<sqlite::Rows> QueryDatabase::select(std::string sql, sqlite::Args args) {
  Outcome outcome = co_await run(Kind::Select, std::move(sql), std::move(args));
  co_return std::move(outcome.rows);
}

Task<std::int64_t> QueryDatabase::insert(std::string sql, sqlite::Args args) {
  Outcome outcome = co_await run(Kind::Insert, std::move(sql), std::move(args));
  co_return outcome.number;
}

Task<std::int64_t> QueryDatabase::update(std::string sql, sqlite::Args args) {
  Outcome outcome = co_await run(Kind::Update, std::move(sql), std::move(args));
  co_return outcome.number;
}

Task<std::int64_t> QueryDatabase::remove(std::string sql, sqlite::Args args) {
  Outcome outcome = co_await run(Kind::Update, std::move(sql), std::move(args));
  co_return outcome.number;
}

Task<void> QueryDatabase::customStatement(std::string sql, sqlite::Args args) {
  co_await run(Kind::Custom, std::move(sql), std::move(args));
}

Task<void> QueryDatabase::createTable(const TableDescription& table) {
  co_await customStatement(table.createTableStatement());
}

Task<void> QueryDatabase::batch(BatchedStatements statements) {
  requireUsable();
  std::set<std::string> written;
  for (const std::string& text : statements.statements) {
    const std::set<std::string> tables = writtenTables(text);
    written.insert(tables.begin(), tables.end());
  }
  if (std::shared_ptr<detail::TransactionScope> scope = activeScope()) {
    scope->delegate->runBatched(statements);
    scope->written.insert(written.begin(), written.end());
    co_return;
  }
  co_await ensureOpen();
  SerialGate::Guard guard = co_await gate_.acquire();
  requireUsable();
  executor_->delegate().runBatched(statements);
  guard.release();
  notifyTablesUpdated(written);
}

Task<void> QueryDatabase::runExclusive(std::function<void()> work) {
  requireUsable();
  if (activeScope()) {
    work();
    co_return;
  }
  co_await ensureOpen();
  SerialGate::Guard guard = co_await gate_.acquire();
  requireUsable();
  work();
}

// --- Transactions

Task<void> QueryDatabase::runScoped(std::shared_ptr<detail::TransactionScope> scope, QueryDelegate& delegate,
                                    std::function<Task<void>()>& body) {
  scope->delegate = &delegate;
  co_await withContext(kTransactionKey, scope, body());
}

Task<void> QueryDatabase::runTransactionBody(std::function<Task<void>()> body) {
  requireUsable();
  if (activeScope()) {
    co_await body();
    co_return;
  }
  co_await ensureOpen();
  SerialGate::Guard guard = co_await gate_.acquire();
  requireUsable();
  auto scope = std::make_shared<detail::TransactionScope>();
  scope->database = this;
  scope->outer = boundIn(kTransactionKey);
  {
    ScopeEnd end{scope};
    std::function<Task<void>(QueryDelegate&)> inTransaction = [scope, &body](QueryDelegate& delegate) {
      return runScoped(scope, delegate, body);
    };
    co_await executor_->runTransaction(std::move(inTransaction));
  }
  guard.release();
  notifyTablesUpdated(scope->written);
}

// --- Schema version

Task<int> QueryDatabase::readSchemaVersion() {
  sqlite::Rows rows = co_await select("PRAGMA user_version;");
  if (rows.empty() || rows.front().size() == 0) co_return 0;
  co_return static_cast<int>(std::get<std::int64_t>(rows.front()[0]));
}

Task<void> QueryDatabase::writeSchemaVersion(int version) {
  co_await customStatement("PRAGMA user_version = " + std::to_string(version) + ";");
}

// --- Notifications

void QueryDatabase::notifyTablesUpdated(const std::set<std::string>& tables) {
  if (tables.empty()) return;
  std::set<std::string> lower;
  for (const std::string& table : tables) lower.insert(lowerTableName(table));
  tableUpdates_.add(std::move(lower));
}

}  // namespace qv::query
