#include "quillvane_schema/database/database.h"

#include <iostream>

#include <utility>

#include "quillvane_schema/dao/content_key_dao.h"
#include "quillvane_schema/dao/epoch_worklog_sync_dao.h"
#include "quillvane_schema/dao/epochs_dao.h"
#include "quillvane_schema/dao/user_personal_information_dao.h"
#include "quillvane_schema/dao/users_dao.h"
#include "quillvane_schema/migrations/open_procedure.h"

namespace qv::schema {
namespace {

const std::string kNotOpenMessage =
    "The entry database is not open yet; issue a statement or withDeletedRecords first.";

Task<std::shared_ptr<query::QueryExecutor>> openCrdtExecutor(std::shared_ptr<QuillvaneDatabaseExecutorFactory> factory) {
  std::shared_ptr<query::QueryExecutor> executor = co_await factory->create();
  if (!std::dynamic_pointer_cast<query::CrdtQueryExecutor>(executor)) throw StateError(kCrdtNotProvidedMessage);
  co_return executor;
}

query::CrdtLazyDatabase::Opener openerOf(const QuillvaneDatabaseConfig& config) {
  std::shared_ptr<QuillvaneDatabaseExecutorFactory> factory = config.executorFactory();
  if (!factory) throw std::invalid_argument("The entry database configuration has no executor factory.");
  return [factory]() { return openCrdtExecutor(factory); };
}

}  // namespace

SchemaDowngradeError::SchemaDowngradeError(int stored, int supported)
    : std::runtime_error("The entry database has schema version " + std::to_string(stored) +
                         ", newer than version " + std::to_string(supported) +
                         " of this application; downgrades are not supported and the file was left unchanged."),
      stored_(stored) {}

// Runs the schema open inside the typed layer's open and keeps its outcome:
// once an open failed, every later open fails with that same error.
class Database::OpeningExecutor final : public query::QueryExecutor {
 public:
  OpeningExecutor(std::shared_ptr<query::CrdtLazyDatabase> inner, Database& database)
      : inner_(std::move(inner)), database_(database) {}

  Task<void> ensureOpen(query::DatabaseUser& user) override {
    if (failure_) std::rethrow_exception(failure_);
    if (schemaOpened_) {
      co_await inner_->ensureOpen(user);
      co_return;
    }
    try {
      co_await inner_->ensureOpen(user);
      co_await migrations::openEntrySchema(database_);
      schemaOpened_ = true;
    } catch (...) {
      failure_ = std::current_exception();
      throw;
    }
  }
  bool isOpen() const override { return schemaOpened_ && inner_->isOpen(); }
  query::QueryDelegate& delegate() override { return inner_->delegate(); }
  Task<void> runTransaction(std::function<Task<void>(query::QueryDelegate&)> body) override {
    return inner_->runTransaction(std::move(body));
  }
  Task<void> close() override { return inner_->close(); }

 private:
  std::shared_ptr<query::CrdtLazyDatabase> inner_;
  Database& database_;
  bool schemaOpened_ = false;
  std::exception_ptr failure_;
};

std::unique_ptr<Database> Database::withConfig(std::shared_ptr<const QuillvaneDatabaseConfig> config) {
  return std::make_unique<Database>(std::move(config));
}

Database::Database(std::shared_ptr<const QuillvaneDatabaseConfig> config)
    : config_(config ? std::move(config) : throw std::invalid_argument("The entry database needs a configuration.")),
      lazy_(std::make_shared<query::CrdtLazyDatabase>(openerOf(*config_))),
      opening_(std::make_shared<OpeningExecutor>(lazy_, *this)),
      connection_(opening_, kSchemaVersion) {}

Database::~Database() = default;

const SchemaIndex& Database::idxUsersCanonicalId() {
  static const SchemaIndex index{"idx_users_canonical_id",
                                 "CREATE INDEX IF NOT EXISTS idx_users_canonical_id ON users (canonical_id)"};
  return index;
}

namespace {

template <class Dao, class... Extra>
Dao& madeOnce(std::unique_ptr<Dao>& slot, query::QueryDatabase& connection, Extra&&... extra) {
  if (!slot) slot = std::make_unique<Dao>(connection, std::forward<Extra>(extra)...);
  return *slot;
}

void warnOnStderr(const std::string& line) { std::cerr << line << std::endl; }

}  // namespace

std::function<void(const std::string&)> Database::daoWarnings() const { return daoWarningSink_ ? daoWarningSink_ : std::function<void(const std::string&)>(warnOnStderr); }

ContentKeyDao& Database::contentKeyDao() {
  return madeOnce(contentKeyDao_, connection_, SystemClock::instance(), daoWarnings());
}
EpochsDao& Database::epochsDao() { return madeOnce(epochsDao_, connection_, daoWarnings()); }
UsersDao& Database::usersDao() { return madeOnce(usersDao_, connection_, daoWarnings()); }
EpochWorklogSyncDao& Database::epochWorklogSyncDao() { return madeOnce(epochWorklogSyncDao_, connection_, daoWarnings()); }
UserPersonalInformationDao& Database::userPersonalInformationDao() {
  return madeOnce(userPersonalInformationDao_, connection_, daoWarnings());
}

query::CrdtQueryExecutor& Database::crdtExecutor() const {
  const std::shared_ptr<query::QueryExecutor>& opened = lazy_->openedExecutor();
  if (!opened) throw std::logic_error(kNotOpenMessage);
  auto* crdt = dynamic_cast<query::CrdtQueryExecutor*>(opened.get());
  if (crdt == nullptr) throw UnsupportedOperationError("CRDT helpers require a CRDT-enabled executor");
  if (crdt->sqliteDb() == nullptr) throw std::logic_error(kNotOpenMessage);
  return *crdt;
}

std::string Database::nodeId() const {
  const std::shared_ptr<query::QueryExecutor>& opened = lazy_->openedExecutor();
  if (opened && !dynamic_cast<query::CrdtQueryExecutor*>(opened.get())) {
    throw UnsupportedOperationError("nodeId is only available for CRDT-enabled executors");
  }
  return crdtExecutor().sqliteDb()->nodeId();
}

Task<crdt::Changeset> Database::getChangeset(crdt::ChangesetFilter filter) {
  co_return co_await crdtExecutor().getChangeset(std::move(filter));
}

Task<crdt::Hlc> Database::getLastModified(std::optional<std::string> onlyNodeId) {
  co_return co_await crdtExecutor().getLastModified(std::move(onlyNodeId));
}

Task<void> Database::merge(crdt::Changeset changeset) {
  co_await crdtExecutor().merge(std::move(changeset));
  co_await repairEpochPrivacyDefaults(connection_);
}

// --- Privacy defaults

namespace {

Task<std::int64_t> countOf(query::QueryDatabase& database, std::string sql) {
  sqlite::Rows rows = co_await database.select(std::move(sql));
  if (rows.empty() || rows.front().size() == 0) co_return 0;
  const auto* count = std::get_if<std::int64_t>(&rows.front()[0]);
  co_return count == nullptr ? 0 : *count;
}

Task<void> backfillSteps(query::QueryDatabase& database) {
  co_await database.update("UPDATE epochs SET visibility = 'private' WHERE visibility IS NULL");
  co_await database.update("UPDATE epochs SET visibility = 'private' WHERE visibility = ''");
  co_await database.update("UPDATE epochs SET is_encrypted = 0 WHERE is_encrypted IS NULL");
  co_await database.update("UPDATE epoch_worklog_syncs SET is_encrypted = 0 WHERE is_encrypted IS NULL");
}

}  // namespace

Task<bool> needsEpochPrivacyBackfill(query::QueryDatabase& database) {
  const std::int64_t epochs = co_await countOf(
      database, "SELECT COUNT(*) FROM epochs WHERE (visibility IS NULL OR visibility = '' OR is_encrypted IS NULL)");
  const std::int64_t worklogs =
      co_await countOf(database, "SELECT COUNT(*) FROM epoch_worklog_syncs WHERE (is_encrypted IS NULL)");
  co_return epochs > 0 || worklogs > 0;
}

Task<void> backfillEpochPrivacyDefaults(query::QueryDatabase& database) {
  auto body = [&database]() -> Task<void> { return backfillSteps(database); };
  co_await database.transaction(body);
}

Task<void> repairEpochPrivacyDefaults(query::QueryDatabase& database) {
  const bool needed = co_await needsEpochPrivacyBackfill(database);
  if (needed) co_await backfillEpochPrivacyDefaults(database);
}

}  // namespace qv::schema
