// The entry database against raw SQLite doing the same work in the same run:
// opening (and so migrating) a version-2 file of 20k Epochs, as a ratio to
// copying those rows into the version-6 shape with plain SQL; and 10k
// encrypted Epochs written through the data access, as a ratio to plain
// prepared inserts of the same rows.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/common/paired_ratio.h"
#include "base/async/run.h"
#include "base/async/virtual_scheduler.h"
#include "base/ids/short_id.h"
#include "quillvane_crypto/bytes.h"
#include "quillvane_schema/dao/epochs_dao.h"
#include "quillvane_schema/database/autotracking_native_config.h"
#include "quillvane_schema/database/database.h"
#include "quillvane_schema/encryption/epoch_crypto_adapter.h"
#include "quillvane_schema/testing/migration_fixtures.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using qv::schema::Database;

constexpr std::size_t kMigratedEpochs = 20000;
constexpr int kWrittenEpochs = 10000;

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

void check(int rc, sqlite3* db) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) throw std::runtime_error(sqlite3_errmsg(db));
}

void exec(sqlite3* db, const std::string& sql) { check(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), db); }

fs::path makeScratchDir() {
  std::string pattern = (fs::temp_directory_path() / "qv-schema-bench-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  return pattern;
}

template <class T>
T run(qv::Task<T> task) {
  qv::VirtualScheduler scheduler;
  return qv::runTaskVirtual(scheduler, std::move(task));
}

std::unique_ptr<Database> databaseOn(const fs::path& file) {
  return Database::withConfig(std::make_shared<qv::schema::AutotrackingNativeSqliteConfig>(file));
}

struct Version2Template {
  fs::path dir = makeScratchDir();
  fs::path file = dir / "v2-template.db";

  Version2Template() {
    qv::schema::migrations::createSchemaFile(file, 2, qv::SystemClock::instance());
    auto store = qv::schema::migrations::openFixtureStore(file, qv::SystemClock::instance());
    qv::schema::migrations::fillVersion2Epochs(*store, kMigratedEpochs);
    store->close();
  }
  ~Version2Template() { fs::remove_all(dir); }

  fs::path copy(const std::string& name) const {
    const fs::path target = dir / name;
    fs::remove(target);
    fs::copy_file(file, target);
    return target;
  }
};

double openAndMigrate(const fs::path& file) {
  std::unique_ptr<Database> database = databaseOn(file);
  const auto start = Clock::now();
  run(database->ensureOpen());
  const double elapsed = secondsSince(start);
  run(database->close());
  return elapsed;
}

// The same rows into the version-6 shape of `epochs`, by hand.
double rawCopy(const fs::path& file) {
  sqlite3* db = nullptr;
  check(sqlite3_open(file.c_str(), &db), db);
  const auto start = Clock::now();
  exec(db, "BEGIN");
  exec(db,
       "CREATE TABLE epochs_copy (id TEXT NOT NULL, start INTEGER NOT NULL, \"end\" INTEGER, title TEXT NOT NULL, "
       "body TEXT, category TEXT, project_key TEXT, project_key_canonical TEXT, user_id TEXT NOT NULL, "
       "is_encrypted INTEGER NOT NULL DEFAULT 0, encrypted_payload TEXT, dek_id TEXT, payload_hash TEXT, "
       "visibility TEXT NOT NULL DEFAULT 'private', workspace_id TEXT, is_billable INTEGER, is_deleted INTEGER, "
       "hlc TEXT NOT NULL, node_id TEXT NOT NULL, modified TEXT NOT NULL, PRIMARY KEY (id))");
  exec(db,
       "INSERT INTO epochs_copy (id, start, \"end\", title, body, category, user_id, is_deleted, hlc, node_id, "
       "modified) SELECT id, start, \"end\", title, body, category, '', is_deleted, hlc, node_id, modified FROM epochs");
  exec(db, "DROP TABLE epochs");
  exec(db, "ALTER TABLE epochs_copy RENAME TO epochs");
  exec(db, "COMMIT");
  const double elapsed = secondsSince(start);
  sqlite3_close(db);
  return elapsed;
}

void BM_OpenVersion2FileOf20kEpochs(benchmark::State& state) {
  const Version2Template fixture;
  qv::bench::PairedRatio ratio;
  for (auto _ : state) {
    const double elapsed = openAndMigrate(fixture.copy("ours.db"));
    state.SetIterationTime(elapsed);
    ratio.add(elapsed, rawCopy(fixture.copy("raw.db")));
  }
  ratio.report(state, "ratio_to_raw_sqlite_copy", 4);
}
BENCHMARK(BM_OpenVersion2FileOf20kEpochs)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(7);

qv::schema::EpochEntity epochNumber(int i) {
  qv::schema::EpochEntity entity;
  entity.id = qv::generateShortId();
  entity.start = qv::Instant::fromMillis(1709629621000 + std::int64_t{i} * 60000);
  entity.end = entity.start + std::chrono::minutes(30);
  entity.title = "PROJ-" + std::to_string(i % 40) + "@ review of the quarterly numbers";
  entity.body = std::string(120, 'n');
  entity.userId = "user";
  return entity;
}

qv::Task<void> writeEncrypted(Database& database, const qv::schema::EpochCryptoAdapter& adapter,
                              const qv::crypto::SecretKey& key) {
  for (int i = 0; i < kWrittenEpochs; ++i) {
    qv::schema::EpochEntity entity = epochNumber(i);
    const nlohmann::ordered_json extra = adapter.buildBindingExtra(entity);
    const qv::schema::EncryptedEpochPayload sealed = co_await adapter.encryptPayload(entity, extra, key);
    entity.isEncrypted = true;
    entity.encryptedPayload = sealed.encryptedPayload;
    entity.payloadHash = sealed.payloadHash;
    entity.dekId = "dek";
    co_await database.epochsDao().addEpoch(std::move(entity));
  }
}

qv::Task<void> writeAllInOneTransaction(Database& database, const qv::schema::EpochCryptoAdapter& adapter,
                                        const qv::crypto::SecretKey& key) {
  auto body = [&database, &adapter, &key]() -> qv::Task<void> { return writeEncrypted(database, adapter, key); };
  co_await database.connection().transaction(body);
}

double rawInserts(const fs::path& file) {
  sqlite3* db = nullptr;
  check(sqlite3_open(file.c_str(), &db), db);
  exec(db,
       "CREATE TABLE epochs (id TEXT NOT NULL PRIMARY KEY, start INTEGER NOT NULL, \"end\" INTEGER, title TEXT NOT "
       "NULL, body TEXT, category TEXT, user_id TEXT NOT NULL)");
  const auto start = Clock::now();
  exec(db, "BEGIN");
  sqlite3_stmt* insert = nullptr;
  check(sqlite3_prepare_v2(db, "INSERT INTO epochs (id, start, \"end\", title, body, category, user_id) "
                               "VALUES (?, ?, ?, ?, ?, '', ?)",
                           -1, &insert, nullptr),
        db);
  for (int i = 0; i < kWrittenEpochs; ++i) {
    const qv::schema::EpochEntity entity = epochNumber(i);
    sqlite3_bind_text(insert, 1, entity.id->c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(insert, 2, entity.start.seconds());
    sqlite3_bind_int64(insert, 3, entity.end->seconds());
    sqlite3_bind_text(insert, 4, entity.title.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(insert, 5, entity.body.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(insert, 6, entity.userId.c_str(), -1, SQLITE_TRANSIENT);
    check(sqlite3_step(insert), db);
    sqlite3_reset(insert);
  }
  sqlite3_finalize(insert);
  exec(db, "COMMIT");
  const double elapsed = secondsSince(start);
  sqlite3_close(db);
  return elapsed;
}

void BM_Write10kEncryptedEpochsThroughTheDao(benchmark::State& state) {
  const fs::path dir = makeScratchDir();
  const qv::schema::EpochCryptoAdapter adapter;
  const qv::crypto::SecretKey key(qv::crypto::Bytes(32, 7));
  qv::bench::PairedRatio ratio;
  int round = 0;
  for (auto _ : state) {
    const std::string name = std::to_string(round++);
    std::unique_ptr<Database> database = databaseOn(dir / ("ours-" + name + ".db"));
    run(database->ensureOpen());
    const auto start = Clock::now();
    run(writeAllInOneTransaction(*database, adapter, key));
    const double elapsed = secondsSince(start);
    run(database->close());
    state.SetIterationTime(elapsed);
    ratio.add(elapsed, rawInserts(dir / ("raw-" + name + ".db")));
  }
  ratio.report(state, "ratio_to_raw_sqlite_inserts", 3);
  fs::remove_all(dir);
}
BENCHMARK(BM_Write10kEncryptedEpochsThroughTheDao)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
