// The entry database against raw SQLite doing the same work in the same run:
// opening (and so migrating) a version-2 file of 20k Epochs, as a ratio to
// copying those rows into the version-6 shape with plain SQL; and 10k
// encrypted Epochs written through the data access (sealed by the bench, as
// the callers do), as a ratio to plain prepared inserts of the same stored
// rows, every column of them, into a file of the same schema.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/common/paired_ratio.h"
#include "base/async/run.h"
#include "base/async/virtual_scheduler.h"
#include "base/ids/short_id.h"
#include "crdt/hlc.h"
#include "quillvane_crypto/bytes.h"
#include "quillvane_schema/dao/epochs_dao.h"
#include "quillvane_schema/dao/project_key.h"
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

// What the data access stores for Epoch number i apart from its id and
// stamps, by i % 40 (the titles repeat every 40): the same project keys, and
// a payload and hash of the lengths it seals (the bytes themselves do not
// change what SQLite does).
struct StoredRowValues {
  std::vector<std::string> projectKeys;
  std::vector<std::string> canonicalKeys;
  std::vector<std::string> encryptedPayloads;
  std::vector<std::string> payloadHashes;

  StoredRowValues(const qv::schema::EpochCryptoAdapter& adapter, const qv::crypto::SecretKey& key) {
    for (int i = 0; i < 40; ++i) {
      const std::optional<std::string> project = qv::schema::extractProjectKey(epochNumber(i).title);
      if (!project) throw std::logic_error("The bench titles carry a project key.");
      projectKeys.push_back(*project);
      canonicalKeys.push_back(qv::schema::canonicalizeProjectKey(*project));
      const qv::schema::EpochEntity entity = epochNumber(i);
      const qv::schema::EncryptedEpochPayload sealed =
          run(adapter.encryptPayload(entity, adapter.buildBindingExtra(entity), key));
      encryptedPayloads.push_back(sealed.encryptedPayload);
      payloadHashes.push_back(sealed.payloadHash);
    }
  }
};

// The same rows as the data access writes, every column of them (the
// stamps of one clock read for the transaction), into a file made by the
// same schema code, so with the same indexes, in one BEGIN IMMEDIATE.
double rawInserts(const fs::path& file, const StoredRowValues& stored) {
  {
    std::unique_ptr<Database> database = databaseOn(file);
    run(database->ensureOpen());
    run(database->close());
  }
  sqlite3* db = nullptr;
  check(sqlite3_open(file.c_str(), &db), db);
  const std::string nodeId = qv::crdt::generateNodeId();
  const auto start = Clock::now();
  exec(db, "BEGIN IMMEDIATE");
  const std::string hlc = qv::crdt::Hlc(qv::SystemClock::instance().now(), 0, nodeId).toString();
  sqlite3_stmt* insert = nullptr;
  check(sqlite3_prepare_v2(db,
                           "INSERT INTO epochs (id, start, \"end\", title, body, category, project_key, "
                           "project_key_canonical, user_id, is_encrypted, encrypted_payload, dek_id, payload_hash, "
                           "visibility, workspace_id, is_billable, is_deleted, hlc, node_id, modified) "
                           "VALUES (?, ?, ?, '', '', '', ?, ?, ?, 1, ?, ?, ?, 'private', NULL, NULL, 0, ?, ?, ?)",
                           -1, &insert, nullptr),
        db);
  for (int i = 0; i < kWrittenEpochs; ++i) {
    const qv::schema::EpochEntity entity = epochNumber(i);
    sqlite3_bind_text(insert, 1, entity.id->c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(insert, 2, entity.start.seconds());
    sqlite3_bind_int64(insert, 3, entity.end->seconds());
    sqlite3_bind_text(insert, 4, stored.projectKeys[i % 40].c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(insert, 5, stored.canonicalKeys[i % 40].c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(insert, 6, entity.userId.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(insert, 7, stored.encryptedPayloads[i % 40].c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(insert, 8, "dek", -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(insert, 9, stored.payloadHashes[i % 40].c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(insert, 10, hlc.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(insert, 11, nodeId.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(insert, 12, hlc.c_str(), -1, SQLITE_TRANSIENT);
    check(sqlite3_step(insert), db);
    sqlite3_reset(insert);
  }
  sqlite3_finalize(insert);
  exec(db, "COMMIT");
  const double elapsed = secondsSince(start);
  sqlite3_close(db);
  return elapsed;
}

// Every stored value of `epochs` by column, as one text: the two files must
// differ in ids, clock values and ciphertexts only, never in what is stored
// where or how much of it.
std::string storedShape(const fs::path& file) {
  sqlite3* db = nullptr;
  check(sqlite3_open(file.c_str(), &db), db);
  std::string shape;
  sqlite3_stmt* columns = nullptr;
  check(sqlite3_prepare_v2(db, "SELECT name FROM pragma_table_info('epochs') ORDER BY cid", -1, &columns, nullptr), db);
  std::string sums = "SELECT count(*)";
  while (sqlite3_step(columns) == SQLITE_ROW) {
    const std::string name = reinterpret_cast<const char*>(sqlite3_column_text(columns, 0));
    const bool varies = name == "id" || name == "encrypted_payload" || name == "payload_hash" || name == "hlc" ||
                        name == "node_id" || name == "modified";
    const std::string column = "\"" + name + "\"";
    sums += varies ? ", sum(length(" + column + ")), count(" + column + ")"
                   : ", group_concat(typeof(" + column + ") || ':' || quote(" + column + "), ',')";
  }
  sqlite3_finalize(columns);
  sqlite3_stmt* values = nullptr;
  check(sqlite3_prepare_v2(db, (sums + " FROM (SELECT * FROM epochs ORDER BY start)").c_str(), -1, &values, nullptr),
        db);
  check(sqlite3_step(values), db);
  for (int i = 0; i < sqlite3_column_count(values); ++i) {
    const unsigned char* text = sqlite3_column_text(values, i);
    shape += text == nullptr ? "NULL" : reinterpret_cast<const char*>(text);
    shape += '|';
  }
  sqlite3_finalize(values);
  sqlite3_close(db);
  return shape;
}

void BM_Write10kEncryptedEpochsThroughTheDao(benchmark::State& state) {
  const fs::path dir = makeScratchDir();
  const qv::schema::EpochCryptoAdapter adapter;
  const qv::crypto::SecretKey key(qv::crypto::Bytes(32, 7));
  const StoredRowValues stored(adapter, key);
  qv::bench::PairedRatio ratio;
  int round = 0;
  for (auto _ : state) {
    const std::string name = std::to_string(round++);
    const fs::path ours = dir / ("ours-" + name + ".db");
    const fs::path raw = dir / ("raw-" + name + ".db");
    std::unique_ptr<Database> database = databaseOn(ours);
    run(database->ensureOpen());
    const auto start = Clock::now();
    run(writeAllInOneTransaction(*database, adapter, key));
    const double elapsed = secondsSince(start);
    run(database->close());
    state.SetIterationTime(elapsed);
    ratio.add(elapsed, rawInserts(raw, stored));
    if (storedShape(ours) != storedShape(raw)) {
      state.SkipWithError("The raw inserts stored other rows than the data access.");
      break;
    }
    fs::remove(ours);
    fs::remove(raw);
  }
  ratio.report(state, "ratio_to_raw_sqlite_inserts", 3);
  fs::remove_all(dir);
}
BENCHMARK(BM_Write10kEncryptedEpochsThroughTheDao)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
