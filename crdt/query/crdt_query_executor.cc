#include "crdt/query/crdt_query_executor.h"

#include <map>
#include <mutex>
#include <unordered_map>
#include <stdexcept>
#include <utility>

#include "crdt/query/crdt_query_utils.h"
#include "crdt/query/deleted_rows_mode.h"

namespace qv::query {
namespace {

std::int64_t firstInteger(const crdt::Rows& rows) {
  if (rows.empty() || rows.front().size() == 0) throw std::logic_error("SQLite answered no row.");
  return std::get<std::int64_t>(rows.front()[0]);
}

crdt::Rows rowsOf(crdt::ExecuteResult result) {
  if (auto* query = std::get_if<crdt::QueryResult>(&result)) return std::move(query->rows);
  return {};
}

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\n' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\n' || text.back() == '\t' || text.back() == ';')) {
    text.remove_suffix(1);
  }
  return text;
}

// The two mode texts switch the sending flow's mode and never reach SQLite.
bool switchDeletedRows(std::string_view sql) {
  const std::string_view text = trimmed(sql);
  if (text != kQueryDeletedOn && text != kQueryDeletedOff) return false;
  const std::shared_ptr<DeletedRowsSwitch>* bound = Context::current().find(kDeletedRowsKey);
  const bool on = text == kQueryDeletedOn;
  if (bound == nullptr || !*bound) {
    // A mode without a flow of its own would leak into every interleaved read.
    if (on) throw std::logic_error("CRDT QUERY DELETED ON must run inside queryDeleted.");
    return true;
  }
  (*bound)->visible = on;
  return true;
}

std::set<std::string> tablesWithRows(const crdt::Changeset& changeset) {
  std::set<std::string> tables;
  for (const auto& [table, rows] : changeset) {
    if (!rows.empty()) tables.insert(table);
  }
  return tables;
}

}  // namespace

// The statement mapping shared outside and inside transactions; subclasses
// say where writes and reads go.
class CrdtStatements : public QueryDelegate {
 public:
  explicit CrdtStatements(const crdt::TrackedTables& tracked) : tracked_(tracked) {}

  crdt::Rows runSelect(std::string_view sql, const crdt::Args& args) override {
    const CrdtQueryUtils::PreparedRead read = preparedRead(sql, currentDeletedRowsMode());
    if (read.writes) return rowsOf(write(sql, args));
    return read.numbered ? readNumbered(read.sql, args) : this->read(read.sql, args);
  }

  std::int64_t runInsert(std::string_view sql, const crdt::Args& args) override {
    write(sql, args);
    return lastInsertRowId();
  }

  std::int64_t runUpdate(std::string_view sql, const crdt::Args& args) override {
    write(sql, args);
    return changes();
  }

  void runCustom(std::string_view sql, const crdt::Args& args) override {
    if (switchDeletedRows(sql)) return;
    write(CrdtQueryUtils::prepareCustomStatement(sql, tracked_), args);
  }

 protected:
  virtual crdt::ExecuteResult write(std::string_view sql, const crdt::Args& args) = 0;
  // Numbers bare placeholders, then runs the read.
  virtual crdt::Rows read(std::string_view sql, const crdt::Args& args) = 0;
  // A read whose placeholders are numbered already.
  virtual crdt::Rows readNumbered(std::string_view sql, const crdt::Args& args) { return read(sql, args); }
  // Of the connection the last write ran on.
  virtual std::int64_t lastInsertRowId() { return firstInteger(readNumbered("SELECT last_insert_rowid()", {})); }
  virtual std::int64_t changes() { return firstInteger(readNumbered("SELECT changes()", {})); }

  // Each distinct text prepared once.
  std::vector<std::string> preparedTexts(const BatchedStatements& batch) const {
    std::vector<std::string> texts;
    texts.reserve(batch.statements.size());
    for (const std::string& text : batch.statements) texts.push_back(CrdtQueryUtils::prepareCustomStatement(text, tracked_));
    return texts;
  }

  const crdt::TrackedTables& tracked_;

 private:
  // A read is parsed, filtered and printed again once per text and mode: the
  // same few texts run over and over, and preparing one cost more than
  // running it on a small table.
  CrdtQueryUtils::PreparedRead preparedRead(std::string_view sql, DeletedRows mode) {
    std::string key;
    key.reserve(sql.size() + 1);
    key += mode == DeletedRows::Visible ? 'v' : 'h';
    key += sql;
    const std::lock_guard<std::mutex> lock(preparedMutex_);
    if (auto found = prepared_.find(key); found != prepared_.end()) return found->second;
    CrdtQueryUtils::PreparedRead read = CrdtQueryUtils::prepareRead(sql, mode, tracked_);
    // Texts built with their values inline would grow it without end.
    if (prepared_.size() >= kPreparedReads) prepared_.clear();
    prepared_.emplace(std::move(key), read);
    return read;
  }

  static constexpr std::size_t kPreparedReads = 512;
  std::mutex preparedMutex_;
  std::unordered_map<std::string, CrdtQueryUtils::PreparedRead> prepared_;
};

class CrdtQueryExecutor::DatabaseDelegate final : public CrdtStatements {
 public:
  DatabaseDelegate(crdt::SqliteCrdt& store, const crdt::TrackedTables& tracked) : CrdtStatements(tracked), store_(store) {}

  void runBatched(const BatchedStatements& batch) override {
    const std::vector<std::string> texts = preparedTexts(batch);
    crdt::CrdtBatch recorded = store_.batch();
    for (const BatchedStatements::Entry& entry : batch.entries) recorded.execute(texts.at(entry.statementIndex), entry.args);
    recorded.commit();
  }

 protected:
  crdt::ExecuteResult write(std::string_view sql, const crdt::Args& args) override { return store_.execute(sql, args); }
  crdt::Rows read(std::string_view sql, const crdt::Args& args) override { return store_.query(sql, args); }

 private:
  crdt::SqliteCrdt& store_;
};

class CrdtQueryExecutor::TransactionDelegate final : public CrdtStatements {
 public:
  TransactionDelegate(const CrdtQueryExecutor& owner, crdt::SqliteCrdt& store,
                      crdt::SqlCrdtTransactionExecutor& transaction)
      : CrdtStatements(owner.tracked_), owner_(owner), store_(store), transaction_(transaction) {}

  // Inside a transaction the batch's statements simply join it.
  void runBatched(const BatchedStatements& batch) override {
    const std::vector<std::string> texts = preparedTexts(batch);
    for (const BatchedStatements::Entry& entry : batch.entries) {
      transaction_.execute(texts.at(entry.statementIndex), entry.args);
    }
  }

  void merge(const crdt::Changeset& changeset) {
    store_.mergeIncoming(transaction_, changeset);
    const std::set<std::string> tables = tablesWithRows(changeset);
    mergedTables_.insert(tables.begin(), tables.end());
  }

  bool belongsTo(const CrdtQueryExecutor& executor) const { return &owner_ == &executor; }
  const std::set<std::string>& mergedTables() const { return mergedTables_; }

 protected:
  crdt::ExecuteResult write(std::string_view sql, const crdt::Args& args) override {
    return transaction_.execute(sql, args);
  }
  crdt::Rows read(std::string_view sql, const crdt::Args& args) override { return transaction_.query(sql, args); }
  crdt::Rows readNumbered(std::string_view sql, const crdt::Args& args) override {
    return transaction_.transaction().query(sql, args);
  }
  std::int64_t lastInsertRowId() override { return transaction_.transaction().lastInsertRowId(); }
  std::int64_t changes() override { return transaction_.transaction().changes(); }

 private:
  const CrdtQueryExecutor& owner_;
  crdt::SqliteCrdt& store_;
  crdt::SqlCrdtTransactionExecutor& transaction_;
  std::set<std::string> mergedTables_;
};

CrdtQueryExecutor::CrdtQueryExecutor(crdt::ExcludedTables excluded, std::filesystem::path path, const Clock& clock)
    : CrdtQueryExecutor(std::move(excluded), std::optional<std::filesystem::path>(std::move(path)), clock) {}

CrdtQueryExecutor::CrdtQueryExecutor(crdt::ExcludedTables excluded, std::optional<std::filesystem::path> path,
                                     const Clock& clock)
    : excluded_(excluded), tracked_(std::move(excluded)), path_(std::move(path)), clock_(clock) {}

std::shared_ptr<CrdtQueryExecutor> CrdtQueryExecutor::inMemory(const Clock& clock) {
  return std::shared_ptr<CrdtQueryExecutor>(new CrdtQueryExecutor(std::nullopt, std::nullopt, clock));
}

CrdtQueryExecutor::~CrdtQueryExecutor() = default;

Task<void> CrdtQueryExecutor::ensureOpen(DatabaseUser& user) {
  if (user_ == nullptr) user_ = &user;
  if (!store_) {
    store_ = path_ ? crdt::SqliteCrdt::open(*path_, excluded_, clock_) : crdt::SqliteCrdt::openInMemory(std::nullopt, clock_);
    delegate_ = std::make_unique<DatabaseDelegate>(*store_, tracked_);
  }
  co_return;
}

bool CrdtQueryExecutor::isOpen() const { return store_ != nullptr; }

crdt::SqliteCrdt& CrdtQueryExecutor::store() const {
  if (!store_) throw std::logic_error("The CRDT query executor is not open.");
  return *store_;
}

DatabaseUser& CrdtQueryExecutor::user() const {
  if (user_ == nullptr || !store_) throw std::logic_error("The CRDT query executor is not open.");
  return *user_;
}

QueryDelegate& CrdtQueryExecutor::delegate() {
  store();
  return *delegate_;
}

Task<void> CrdtQueryExecutor::runTransaction(std::function<Task<void>(QueryDelegate&)> body) {
  crdt::SqliteCrdt& database = store();
  std::set<std::string> merged;
  auto inTransaction = [this, &database, &body, &merged](crdt::SqlCrdtTransactionExecutor& transaction) -> Task<void> {
    return runInTransaction(*this, database, transaction, body, merged);
  };
  co_await database.transactionAsync(inTransaction);
  if (!merged.empty() && user_ != nullptr) user_->notifyTablesUpdated(merged);
}

Task<void> CrdtQueryExecutor::runInTransaction(const CrdtQueryExecutor& owner, crdt::SqliteCrdt& store,
                                               crdt::SqlCrdtTransactionExecutor& transaction,
                                               std::function<Task<void>(QueryDelegate&)>& body,
                                               std::set<std::string>& merged) {
  TransactionDelegate delegate(owner, store, transaction);
  co_await body(delegate);
  merged = delegate.mergedTables();
}

Task<void> CrdtQueryExecutor::close() {
  if (store_) {
    delegate_.reset();
    std::unique_ptr<crdt::SqliteCrdt> store = std::move(store_);
    store->close();
  }
  co_return;
}

Task<crdt::Hlc> CrdtQueryExecutor::getLastModified(std::optional<std::string> onlyNodeId) {
  std::optional<crdt::Hlc> newest;
  std::function<void()> read = [this, &newest, &onlyNodeId] { newest = store().getLastModified(onlyNodeId); };
  co_await user().runExclusive(std::move(read));
  co_return std::move(*newest);
}

Task<crdt::Changeset> CrdtQueryExecutor::getChangeset(crdt::ChangesetFilter filter) {
  crdt::Changeset changeset;
  std::function<void()> read = [this, &changeset, &filter] { changeset = store().getChangeset(filter); };
  co_await user().runExclusive(std::move(read));
  co_return changeset;
}

Task<void> CrdtQueryExecutor::merge(crdt::Changeset changeset) {
  DatabaseUser& layer = user();
  if (QueryDelegate* running = layer.currentTransaction()) {
    auto* transaction = dynamic_cast<TransactionDelegate*>(running);
    if (transaction == nullptr || !transaction->belongsTo(*this)) {
      throw std::logic_error("This SQL CRDT backend cannot merge within an active transaction.");
    }
    transaction->merge(changeset);
    co_return;
  }
  std::function<void()> write = [this, &changeset] { store().merge(changeset); };
  co_await layer.runExclusive(std::move(write));
  const std::set<std::string> tables = tablesWithRows(changeset);
  if (!tables.empty()) layer.notifyTablesUpdated(tables);
}

}  // namespace qv::query
