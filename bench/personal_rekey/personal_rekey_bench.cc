// The local Personal re-key of a profile with 10k private Epochs: prepare
// (open every record, copy both databases, one PBKDF2 backup, read-back)
// and complete (hold, candidate keys, re-seal with read-back, one
// transaction), over real files and the session's real keyring.
// Its floor is the raw work the re-key cannot avoid, timed in the same run
// on the same profile: VACUUM INTO copies of the entry and meta databases,
// one PBKDF2-HMAC-SHA256 at 310,000 iterations, raw AES-256-GCM of each
// row's private fields, and one raw SQLite transaction that rewrites every
// row of the entry copy.
// Counters: "raw_ms" the raw side's mean time; "prepare_ms" the mean time
// of the preparation alone (the rest of the time is the completion);
// "ratio_to_raw" the median of the per-pair ratios (pair_min and
// pair_max their spread); "rekey_peak_MiB" and "raw_peak_MiB" the growth of
// the process's peak resident memory over its resident memory before each
// side (reset through /proc/self/clear_refs first).
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/async/run.h"
#include "bench/common/paired_ratio.h"
#include "quillvane/services/recovery/testing/rekey_world.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using qv::recovery::LocalPersonalRekeyPreparation;
using qv::recovery::LocalPersonalRekeyResult;
using qv::recovery::test::RekeyWorld;

constexpr int kPrivateEpochs = 10000;
constexpr int kBackupIterations = 310000;

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Freed memory goes back to the system first, so neither side's peak holds
// what the allocator kept from the other.
void resetPeakMemory() {
  malloc_trim(0);
  std::ofstream("/proc/self/clear_refs") << "5";
}

double statusMiB(const std::string& field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::stod(line.substr(field.size() + 1)) / 1024.0;
  }
  return 0;
}

void check(int rc, sqlite3* db) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) {
    throw std::runtime_error(db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
  }
}

// The handle is read only after the open has set it.
sqlite3* open(const fs::path& file, int flags) {
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(file.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    const std::string message = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    sqlite3_close(db);
    throw std::runtime_error(file.string() + ": " + message);
  }
  return db;
}

void exec(sqlite3* db, const char* sql) { check(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), db); }

qv::Task<void> addAll(qv::schema::Database& database, const std::vector<qv::schema::EpochEntity>& epochs) {
  for (const qv::schema::EpochEntity& epoch : epochs) co_await database.epochsDao().addEpoch(epoch);
}

// A signed-in, unlocked profile with kPrivateEpochs sealed private Epochs
// (one in a hundred soft-deleted) and a few team Epochs it cannot open.
void seed(RekeyWorld& world) {
  const std::string dekId = world.unlock();
  const qv::crypto::DekResolutionResult resolved = qv::runTask(world.keyManager->resolvePersonalDekById(dekId));
  if (!resolved.key) throw std::runtime_error("the active data key did not resolve");
  std::vector<qv::schema::EpochEntity> sealed;
  sealed.reserve(kPrivateEpochs);
  for (int i = 0; i < kPrivateEpochs; ++i) {
    sealed.push_back(qv::runTask(
        world.privacy->encrypt(dekId, RekeyWorld::plainEpoch("p-" + std::to_string(i), i), *resolved.key)));
  }
  qv::schema::Database* database = world.database.get();
  qv::runTask(world.database->connection().transaction([database, &sealed] { return addAll(*database, sealed); }));
  for (int i = 0; i < kPrivateEpochs; i += 100) qv::runTask(world.database->epochsDao().remove(sealed[i]));
  for (int i = 0; i < 20; ++i) world.addTeamSealed("t-" + std::to_string(i), kPrivateEpochs + i);
  // A session's meta database exists on disk from its first use; the world
  // opens it lazily, so the raw copy would find no file.
  qv::runTask(world.meta->ensureOpen());
}

struct RawRow {
  std::string id;
  std::string fields;
};

// What the re-key reads of each private row: its id and its private fields
// as the plaintext a seal covers.
std::vector<RawRow> privateFields() {
  std::vector<RawRow> rows;
  rows.reserve(kPrivateEpochs);
  for (int i = 0; i < kPrivateEpochs; ++i) {
    const qv::schema::EpochEntity epoch = RekeyWorld::plainEpoch("p-" + std::to_string(i), i);
    nlohmann::json fields = {{"title", epoch.title},
                             {"body", epoch.body},
                             {"category", epoch.category},
                             {"is_billable", epoch.isBillable.value_or(false)}};
    rows.push_back({*epoch.id, fields.dump()});
  }
  return rows;
}

void vacuumInto(const fs::path& source, const fs::path& target) {
  sqlite3* db = open(source, SQLITE_OPEN_READONLY);
  sqlite3_stmt* statement = nullptr;
  check(sqlite3_prepare_v2(db, "VACUUM INTO ?1", -1, &statement, nullptr), db);
  sqlite3_bind_text(statement, 1, target.c_str(), -1, SQLITE_TRANSIENT);
  const int rc = sqlite3_step(statement);
  sqlite3_finalize(statement);
  check(rc, db);
  sqlite3_close(db);
}

std::string sealRaw(const unsigned char* key, const std::string& plaintext) {
  unsigned char nonce[12];
  RAND_bytes(nonce, sizeof nonce);
  std::string out(sizeof nonce + plaintext.size() + 16, '\0');
  std::copy(nonce, nonce + sizeof nonce, out.begin());
  EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
  int length = 0;
  auto* cipher = reinterpret_cast<unsigned char*>(out.data()) + sizeof nonce;
  EVP_EncryptInit_ex(context, EVP_aes_256_gcm(), nullptr, key, nonce);
  EVP_EncryptUpdate(context, cipher, &length, reinterpret_cast<const unsigned char*>(plaintext.data()),
                    static_cast<int>(plaintext.size()));
  EVP_EncryptFinal_ex(context, cipher + length, &length);
  EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_GCM_GET_TAG, 16, cipher + plaintext.size());
  EVP_CIPHER_CTX_free(context);
  return out;
}

// The raw work in `scratch`: both copies, one PBKDF2, a seal of every row,
// and one transaction rewriting every row of the entry copy.
void rawRekey(const RekeyWorld& world, const std::vector<RawRow>& rows, const fs::path& scratch) {
  fs::remove_all(scratch);
  fs::create_directories(scratch);
  const fs::path entryCopy = scratch / "local.sqlite";
  vacuumInto(world.profileDir() / "local.sqlite", entryCopy);
  vacuumInto(world.profileDir() / "meta.sqlite", scratch / "meta.sqlite");

  const std::string passphrase = "ABCD-EFGH-JKLM-NPQR-STUV-WXYZ";
  unsigned char salt[16];
  unsigned char backupKey[32];
  RAND_bytes(salt, sizeof salt);
  PKCS5_PBKDF2_HMAC(passphrase.data(), static_cast<int>(passphrase.size()), salt, sizeof salt, kBackupIterations,
                    EVP_sha256(), sizeof backupKey, backupKey);
  benchmark::DoNotOptimize(backupKey);

  unsigned char dek[32];
  RAND_bytes(dek, sizeof dek);
  std::vector<std::string> sealed;
  sealed.reserve(rows.size());
  for (const RawRow& row : rows) sealed.push_back(sealRaw(dek, row.fields));

  sqlite3* db = open(entryCopy, SQLITE_OPEN_READWRITE);
  exec(db, "PRAGMA journal_mode = WAL");
  exec(db, "BEGIN IMMEDIATE");
  sqlite3_stmt* update = nullptr;
  check(sqlite3_prepare_v2(db, "UPDATE epochs SET encrypted_payload = ?1, dek_id = ?2 WHERE id = ?3", -1, &update,
                           nullptr),
        db);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    sqlite3_bind_blob(update, 1, sealed[i].data(), static_cast<int>(sealed[i].size()), SQLITE_STATIC);
    sqlite3_bind_text(update, 2, "candidate-dek", -1, SQLITE_STATIC);
    sqlite3_bind_text(update, 3, rows[i].id.c_str(), -1, SQLITE_STATIC);
    check(sqlite3_step(update), db);
    sqlite3_reset(update);
  }
  sqlite3_finalize(update);
  exec(db, "COMMIT");
  sqlite3_close(db);
  fs::remove_all(scratch);
}

void BM_PersonalRekey(benchmark::State& state) {
  qv::bench::PairedRatio ratio;
  double rekeyPeak = 0;
  double rawPeak = 0;
  std::int64_t reencrypted = 0;
  double rawSeconds = 0;
  double prepareSeconds = 0;
  int pairs = 0;
  for (auto _ : state) {
    // A fresh profile each time: a completed re-key leaves its hold standing.
    auto world = std::make_unique<RekeyWorld>();
    seed(*world);
    const std::vector<RawRow> rows = privateFields();

    // The raw side first, on the profile as it is before the re-key.
    resetPeakMemory();
    double before = statusMiB("VmRSS");
    auto start = Clock::now();
    rawRekey(*world, rows, world->temporary() / "raw");
    const double raw = secondsSince(start);
    rawPeak = std::max(rawPeak, statusMiB("VmHWM") - before);

    resetPeakMemory();
    before = statusMiB("VmRSS");
    start = Clock::now();
    LocalPersonalRekeyPreparation preparation = qv::runTask(world->orchestrator->preparePersonalRekey());
    prepareSeconds += secondsSince(start);
    const LocalPersonalRekeyResult result =
        qv::runTask(world->orchestrator->completePersonalRekey(std::move(preparation)));
    const double ours = secondsSince(start);
    rekeyPeak = std::max(rekeyPeak, statusMiB("VmHWM") - before);
    reencrypted = result.reencryptedPersonalRecords;
    state.SetIterationTime(ours);
    if (reencrypted != kPrivateEpochs) {
      state.SkipWithError("not every private Epoch was re-encrypted");
      break;
    }
    ratio.add(ours, raw);
    rawSeconds += raw;
    ++pairs;
  }
  if (pairs > 0) {
    state.counters["raw_ms"] = rawSeconds / static_cast<double>(pairs) * 1000.0;
    state.counters["prepare_ms"] = prepareSeconds / static_cast<double>(pairs) * 1000.0;
  }
  state.counters["reencrypted"] = static_cast<double>(reencrypted);
  state.counters["rekey_peak_MiB"] = rekeyPeak;
  state.counters["raw_peak_MiB"] = rawPeak;
  // The spread of the pairs, as the other ratio benchmarks print it.
  ratio.report(state, "ratio_to_raw", 0);
  state.counters.erase("floor");
}
BENCHMARK(BM_PersonalRekey)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
