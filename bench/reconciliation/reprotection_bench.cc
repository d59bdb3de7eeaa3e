// Reprotection: the access reconciliation moving 10k private Epochs (half in
// the entry database "local.sqlite", half in its "local-debug.sqlite"
// sibling) from a local-only Personal data key to the account's, the whole
// resume with its plan, re-encryption in batches of 50 (pause 0), read-back
// verification and obsolete-reference checks, against a same-process
// baseline over the same two files: raw AES-256-GCM opening and re-sealing
// each row's payload, plus raw SQLite updates of the same rows in
// transactions of 50. Both run on the same loop thread, the same files and
// a warm page cache (the baseline runs second, after ours); the keys live
// in memory and the backend is a loopback stand-in in both cases.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/async/run.h"
#include "quillvane/services/access/personal_access_reconciliation_coordinator.h"
#include "quillvane/services/access/testing/portal_api_world.h"
#include "quillvane/services/epochs/epoch_privacy_service.h"
#include "quillvane/services/keys/testing/key_manager_world.h"
#include "quillvane_schema/dao/epochs_dao.h"
#include "quillvane_schema/database/autotracking_native_config.h"
#include "testing/fakes/temp_dir.h"

namespace {

using Clock = std::chrono::steady_clock;
using qv::schema::EpochEntity;

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

std::shared_ptr<qv::schema::Database> openDatabase(const std::filesystem::path& path) {
  return qv::schema::Database::withConfig(std::make_shared<qv::schema::AutotrackingNativeSqliteConfig>(path));
}

EpochEntity privateEpoch(int i) {
  EpochEntity epoch;
  epoch.id = "e" + std::to_string(1'000'000 + i);
  epoch.start = qv::Instant::fromSeconds(1'760'000'000) + std::chrono::minutes(10 * i);
  epoch.end = epoch.start + std::chrono::minutes(5);
  epoch.title = "PROJ-" + std::to_string(i % 50) + "@Task number " + std::to_string(i);
  epoch.body = "Notes for the task";
  epoch.category = "Development";
  epoch.userId = "bench-user";
  return epoch;
}

// One AES-256-GCM pass over `data` (seal when `encrypt`, else a decrypt
// whose tag is not checked, as the raw baseline only pays for the work).
std::vector<unsigned char> gcm(const std::vector<unsigned char>& key, const std::vector<unsigned char>& nonce,
                               const std::vector<unsigned char>& data, bool encrypt) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  std::vector<unsigned char> out(data.size() + 16);
  int length = 0;
  int total = 0;
  if (encrypt) {
    EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key.data(), nonce.data());
    EVP_EncryptUpdate(ctx, out.data(), &length, data.data(), static_cast<int>(data.size()));
    total = length;
    EVP_EncryptFinal_ex(ctx, out.data() + total, &length);
    total += length;
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, out.data() + total);
    total += 16;
  } else {
    EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key.data(), nonce.data());
    EVP_DecryptUpdate(ctx, out.data(), &length, data.data(), static_cast<int>(data.size()));
    total = length;
  }
  EVP_CIPHER_CTX_free(ctx);
  out.resize(static_cast<std::size_t>(total));
  return out;
}

class World {
 public:
  static constexpr char kPrincipal[] = "bench-user";

  explicit World(int rows) : rows_(rows) {
    database_ = openDatabase(dir_.path() / "local.sqlite");
    manager_ = std::make_shared<qv::keys::EpochKeyManager>(storage_, log_,
                                                          qv::keys::EpochKeyManagerOptions{.database = database_});
    privacy_ = qv::epochs::EpochPrivacyService::overKeyManager(manager_);
    const qv::keys::ResolvedKey umk = qv::runTask(manager_->ensureUmk());
    const std::string local = pendingPersonalDek();
    const std::string account = qv::runTask(manager_->createPersonalDek(true))->keyId;
    for (const auto& wrap : qv::runTask(manager_->getStoredPersonalDekWraps(account))) {
      qv::runTask(manager_->markDekWrapUploadedToServer(wrap.wrapId(), "personal"));
    }
    portal_.backend().enablePortalKeys(kPrincipal);
    portal_.backend().seedUmkWrap({{"wrap_id", "3b8f2c52-1d1e-4b7f-9a53-6c0d3c1f2a10"},
                                   {"key_id", umk.keyId},
                                   {"scope", "umk"},
                                   {"wrap_type", "recovery"},
                                   {"ciphertext", "sealed"},
                                   {"metadata", nlohmann::ordered_json::object()}});
    for (const auto& wrap : qv::runTask(manager_->getStoredPersonalDekWraps(account))) {
      portal_.backend().seedPersonalDekWrap({{"dek_id", account},
                                             {"umk_key_id", wrap.accessKeyId},
                                             {"ciphertext", wrap.ciphertext},
                                             {"metadata", nlohmann::ordered_json::object()}});
    }
    portal_.backend().setActivePersonalDek(account, 1);
    const qv::crypto::SecretKey key = *qv::runTask(manager_->resolvePersonalDekById(local)).key;
    auto sibling = openDatabase(dir_.path() / "local-debug.sqlite");
    seal(*database_, 0, rows_ / 2, local, key);
    seal(*sibling, rows_ / 2, rows_, local, key);
    qv::runTask(sibling->close());
  }
  ~World() { qv::runTask(database_->close()); }

  double reprotect() {
    auto journals = std::make_shared<qv::journals::PersonalAccessReconciliationJournalStore>(kProfile, kPrincipal,
                                                                                           storage_);
    auto gate = std::make_shared<qv::access::PersonalAccessReconciliationGate>(journals);
    qv::epochs::EpochReencryptionCollaborators reencryption;
    reencryption.database = database_;
    reencryption.keyManager = manager_;
    reencryption.log = log_;
    reencryption.personalMutationGuard = [gate]() { return gate->assertOrdinaryMutationAllowed(); };
    reencryption.privacyService = privacy_;
    reencryption.batchDelay = qv::Duration(0);
    qv::access::PersonalAccessReconciliationCollaborators with;
    with.canonicalPrincipalId = kPrincipal;
    with.databases = std::make_shared<qv::access::PersonalReconciliationDatabases>(
        database_, dir_.path() / "local.sqlite", [](const std::filesystem::path& path) { return openDatabase(path); });
    with.keyManager = manager_;
    with.remote = std::make_shared<qv::KeyWrapRemoteService>(portal_.api(), log_);
    with.dataAccess = std::make_shared<qv::PersonalDataAccessStateClient>(portal_.api(), kPrincipal);
    with.journals = journals;
    with.gate = gate;
    with.reencryption = std::make_shared<qv::epochs::EpochReencryptionService>(std::move(reencryption));
    qv::access::PersonalAccessReconciliationCoordinator coordinator(std::move(with));
    const auto start = Clock::now();
    const auto journal = qv::runTask(coordinator.resume());
    const double took = secondsSince(start);
    if (!journal || journal->phase() != qv::journals::PersonalAccessReconciliationPhase::completed ||
        static_cast<int>(journal->fields().epochIds.size()) != rows_) {
      throw std::runtime_error("the reprotection did not complete");
    }
    return took;
  }

  // The same rows of both files: each payload opened and sealed again with
  // raw AES-256-GCM, then written back with raw SQLite, 50 per transaction.
  double rawReseal() {
    std::vector<unsigned char> oldKey(32), newKey(32), nonce(12);
    RAND_bytes(oldKey.data(), 32);
    RAND_bytes(newKey.data(), 32);
    const auto start = Clock::now();
    for (const char* name : {"local.sqlite", "local-debug.sqlite"}) {
      sqlite3* db = nullptr;
      sqlite3_open_v2((dir_.path() / name).c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
      sqlite3_stmt* select = nullptr;
      sqlite3_prepare_v2(db, "SELECT id, encrypted_payload FROM epochs WHERE visibility = 'private'", -1, &select,
                         nullptr);
      std::vector<std::pair<std::string, std::string>> rows;
      while (sqlite3_step(select) == SQLITE_ROW) {
        rows.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(select, 0)),
                          reinterpret_cast<const char*>(sqlite3_column_text(select, 1)));
      }
      sqlite3_finalize(select);
      sqlite3_stmt* update = nullptr;
      sqlite3_prepare_v2(db, "UPDATE epochs SET encrypted_payload = ?, dek_id = 'raw' WHERE id = ?", -1, &update,
                         nullptr);
      for (std::size_t i = 0; i < rows.size(); ++i) {
        if (i % 50 == 0) sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
        const std::vector<unsigned char> sealed(rows[i].second.begin(), rows[i].second.end());
        RAND_bytes(nonce.data(), 12);
        const std::vector<unsigned char> opened = gcm(oldKey, nonce, sealed, false);
        const std::vector<unsigned char> resealed = gcm(newKey, nonce, opened, true);
        sqlite3_bind_blob(update, 1, resealed.data(), static_cast<int>(resealed.size()), SQLITE_TRANSIENT);
        sqlite3_bind_text(update, 2, rows[i].first.c_str(), -1, SQLITE_TRANSIENT);
        if (sqlite3_step(update) != SQLITE_DONE) throw std::runtime_error(sqlite3_errmsg(db));
        sqlite3_reset(update);
        if (i % 50 == 49 || i + 1 == rows.size()) sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
      }
      sqlite3_finalize(update);
      sqlite3_close(db);
    }
    return secondsSince(start);
  }

 private:
  static constexpr char kProfile[] = "p_6d1f0a52-9c4e-4b8a-9f3e-2a7c5b8d1e40";

  std::string pendingPersonalDek() {
    for (const auto& wrap : qv::runTask(manager_->getDekWrapsNeedingServerUpload())) {
      if (wrap.domain == "personal") return wrap.dekId;
    }
    throw std::runtime_error("no local-only key");
  }
  void seal(qv::schema::Database& database, int from, int to, const std::string& dekId,
            const qv::crypto::SecretKey& key) {
    std::function<qv::Task<void>()> fill = [&]() -> qv::Task<void> {
      for (int i = from; i < to; ++i) {
        EpochEntity sealed = co_await privacy_->encrypt(dekId, privateEpoch(i), key);
        co_await database.epochsDao().addEpoch(std::move(sealed));
      }
    };
    qv::runTask(database.connection().transaction(fill));
  }

  int rows_;
  qv::test::TempDir dir_;
  std::shared_ptr<qv::SecureStorage> storage_ = std::make_shared<qv::ProfileScopedSecureStorage>(
      kProfile, std::make_shared<qv::test::InMemorySecureStorage>());
  std::shared_ptr<qv::AppLogger> log_ =
      std::make_shared<qv::AppLogger>(qv::LogLevel::error, std::make_shared<qv::keys::test::LinesSink>());
  std::shared_ptr<qv::schema::Database> database_;
  std::shared_ptr<qv::keys::EpochKeyManager> manager_;
  std::shared_ptr<qv::epochs::EpochPrivacyService> privacy_;
  qv::access::test::PortalApiWorld portal_{kPrincipal};
};

void BM_Reprotection(benchmark::State& state) {
  const int rows = static_cast<int>(state.range(0));
  double ours = 0;
  double raw = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto world = std::make_unique<World>(rows);
    state.ResumeTiming();
    const double took = world->reprotect();
    state.PauseTiming();
    ours += took;
    raw += world->rawReseal();
    state.SetIterationTime(took);
    world.reset();
    state.ResumeTiming();
  }
  const double runs = static_cast<double>(state.iterations());
  state.counters["seconds"] = ours / runs;
  state.counters["us_per_row"] = ours / runs / rows * 1e6;
  state.counters["raw_us_per_row"] = raw / runs / rows * 1e6;
  state.counters["ratio_to_raw"] = ours / raw;
}
BENCHMARK(BM_Reprotection)->Arg(10'000)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
