#include "crdt/query/sqlite_query_executor.h"

#include <stdexcept>
#include <utility>

#include "sql/sqlite/transaction.h"

namespace qv::query {

class SqliteQueryExecutor::Statements final : public QueryDelegate {
 public:
  explicit Statements(sqlite::Connection& connection) : connection_(connection) {}

  sqlite::Rows runSelect(std::string_view sql, const sqlite::Args& args) override {
    return connection_.query(sql, args);
  }
  std::int64_t runInsert(std::string_view sql, const sqlite::Args& args) override {
    connection_.execute(sql, args);
    return connection_.lastInsertRowId();
  }
  std::int64_t runUpdate(std::string_view sql, const sqlite::Args& args) override {
    connection_.execute(sql, args);
    return connection_.changes();
  }
  void runCustom(std::string_view sql, const sqlite::Args& args) override { connection_.execute(sql, args); }
  void runBatched(const BatchedStatements& batch) override {
    std::vector<sqlite::BatchStatement> statements;
    statements.reserve(batch.entries.size());
    for (const BatchedStatements::Entry& entry : batch.entries) {
      statements.push_back({batch.statements.at(entry.statementIndex), entry.args});
    }
    connection_.executeBatch(statements);
  }

 private:
  sqlite::Connection& connection_;
};

SqliteQueryExecutor::SqliteQueryExecutor(std::filesystem::path path)
    : SqliteQueryExecutor(std::optional<std::filesystem::path>(std::move(path))) {}

SqliteQueryExecutor::SqliteQueryExecutor(std::optional<std::filesystem::path> path) : path_(std::move(path)) {}

std::shared_ptr<SqliteQueryExecutor> SqliteQueryExecutor::inMemory() {
  return std::shared_ptr<SqliteQueryExecutor>(new SqliteQueryExecutor(std::nullopt));
}

SqliteQueryExecutor::~SqliteQueryExecutor() = default;

Task<void> SqliteQueryExecutor::ensureOpen(DatabaseUser&) {
  if (!connection_) {
    auto connection = std::make_unique<sqlite::Connection>(path_ ? sqlite::Connection::open(*path_)
                                                                 : sqlite::Connection::openInMemory());
    statements_ = std::make_unique<Statements>(*connection);
    connection_ = std::move(connection);
  }
  co_return;
}

bool SqliteQueryExecutor::isOpen() const { return connection_ != nullptr; }

QueryDelegate& SqliteQueryExecutor::delegate() {
  if (!statements_) throw std::logic_error("The SQLite query executor is not open.");
  return *statements_;
}

Task<void> SqliteQueryExecutor::runTransaction(std::function<Task<void>(QueryDelegate&)> body) {
  QueryDelegate& statements = delegate();
  sqlite::Transaction transaction(*connection_);
  co_await body(statements);
  transaction.commit();
}

Task<void> SqliteQueryExecutor::close() {
  statements_.reset();
  if (connection_) {
    std::unique_ptr<sqlite::Connection> connection = std::move(connection_);
    connection->close();
  }
  co_return;
}

}  // namespace qv::query
