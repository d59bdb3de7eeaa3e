// Warm-up of the key manager holding 1 UMK, 20 team keys and 500 data-key
// wraps (loading the key ids and device wraps, opening every device wrap,
// then reading the data-key wraps of one key), as a ratio to parsing the
// same three documents with nlohmann::json alone in the same run.
// Resolution of a private Epoch's data key per call: one already cached, and
// one whose wrap is stored but not yet opened (the latter as a ratio to the
// bare unwrap of that wrap).
// Secure-storage calls (each a D-Bus round trip on a desktop) of 1k
// resolutions of a data key already in memory, as a ratio to the calls a new
// manager makes to warm up and resolve that key the first time.
// One Access Password wrap of a UMK and its unwrap (each one Argon2id at
// 64 MiB, 3 passes, 4 lanes), as a ratio to two bare libargon2 runs with the
// same parameters, password and salt size.
#include <argon2.h>
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/async/run.h"
#include "quillvane/services/keys/testing/key_manager_world.h"
#include "quillvane_crypto/dek_wrap.h"
#include "quillvane_crypto/wrap_ciphertext.h"
#include "quillvane_schema/dao/content_key_dao.h"
#include "quillvane_schema/database/database.h"
#include "quillvane_schema/database/database_config.h"

namespace {

using Clock = std::chrono::steady_clock;
using json = nlohmann::ordered_json;
using qv::keys::EpochKeyManagerTestAccess;
using qv::keys::test::KeyManagerWorld;

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

constexpr int kTeamKeys = 20;
constexpr int kDekWraps = 500;

// Device wraps made by a manager, as a first session would leave them, and a
// data-key document of realistic wraps.
void fill(KeyManagerWorld& world) {
  world.signIn("bench-user");
  auto manager = world.newManager();
  EpochKeyManagerTestAccess access(*manager);
  auto& random = qv::crypto::SecureRandom::instance();
  const qv::crypto::SecretKey umk = random.nextKey(32);
  qv::runTask(access.persistDeviceWrap(umk, "umk-1", "umk"));
  for (int i = 0; i < kTeamKeys; ++i) {
    qv::runTask(access.persistDeviceWrap(random.nextKey(32), "tk-" + std::to_string(i), "tk",
                                         "workspace-" + std::to_string(i)));
  }
  access.latestUmkKid() = "umk-1";
  qv::runTask(access.persistLatestKids());

  qv::crypto::DekWrap dekWrap(random, {});
  json personal = json::object();
  for (int i = 0; i < kDekWraps; ++i) {
    const std::string id = "dek-" + std::to_string(i);
    const qv::crypto::PersonalDekAadParams aad{
        .wrapId = id, .dekId = id, .accessKeyId = "umk-1", .userId = std::nullopt};
    qv::crypto::DekWrapRecord record;
    record.storedWrapId = id;
    record.dekId = id;
    record.accessKeyId = "umk-1";
    record.ciphertext = qv::crypto::encodeWrapCiphertext(dekWrap.wrapPersonalDek(random.nextKey(32), aad, umk));
    record.metadata = {{"wrap_id", id}, {"uploaded_to_server", true}};
    personal[id] = record.toJson();
  }
  world.store("epoch_dek_wraps_v1", json({{"personal", personal}}).dump());
}

void BM_KeyManagerWarmup(benchmark::State& state) {
  // Plain memory, without the loop turn a keyring round trip costs: only the
  // manager's own work is measured.
  KeyManagerWorld world({}, std::make_shared<qv::test::InMemorySecureStorage>());
  fill(world);
  const std::string documents[] = {*world.stored("epoch_latest_kids_v1"), *world.stored("epoch_device_wraps_v1"),
                                   *world.stored("epoch_dek_wraps_v1")};
  double ours = 0;
  double raw = 0;
  for (auto _ : state) {
    auto start = Clock::now();
    auto manager = world.newManager();
    qv::runTask(manager->warmup());
    benchmark::DoNotOptimize(qv::runTask(manager->getStoredPersonalDekWraps("dek-250")));
    ours += secondsSince(start);
    state.SetIterationTime(secondsSince(start));

    start = Clock::now();
    for (const std::string& text : documents) benchmark::DoNotOptimize(nlohmann::json::parse(text));
    raw += secondsSince(start);
  }
  state.counters["document_bytes"] =
      static_cast<double>(documents[0].size() + documents[1].size() + documents[2].size());
  state.counters["ratio_to_json_parse"] = ours / raw;
}
BENCHMARK(BM_KeyManagerWarmup)->UseManualTime()->Unit(benchmark::kMillisecond);

// A manager over plain memory and an entry database whose content-key rows
// already name the account, so resolution never needs to hydrate them.
struct ResolutionWorld {
  ResolutionWorld() {
    world.signIn("bench-user");
    fill(world);
    for (const char* id : {"dek-0", "dek-250"}) {
      qv::runTask(database->contentKeyDao().addContentKey("personal", id, {.userId = "bench-user"}));
    }
  }
  std::unique_ptr<qv::keys::EpochKeyManager> warmManager() {
    auto manager = world.newManager();
    qv::runTask(manager->warmup());
    return manager;
  }

  std::shared_ptr<qv::schema::Database> database =
      qv::schema::Database::withConfig(std::make_shared<qv::schema::InMemoryQuillvaneDatabaseConfig>());
  std::shared_ptr<qv::test::InMemorySecureStorage> device = std::make_shared<qv::test::InMemorySecureStorage>();
  KeyManagerWorld world{{.database = database}, device};
};

qv::schema::EpochEntity privateEpoch(const std::string& dekId) {
  qv::schema::EpochEntity epoch;
  epoch.id = "e1";
  epoch.isEncrypted = true;
  epoch.dekId = dekId;
  return epoch;
}

void BM_ResolveCachedPersonalDek(benchmark::State& state) {
  ResolutionWorld resolution;
  auto manager = resolution.warmManager();
  const qv::schema::EpochEntity epoch = privateEpoch("dek-250");
  if (!qv::runTask(manager->resolveDekForEpoch(epoch)).key) state.SkipWithError("the key did not resolve");
  for (auto _ : state) benchmark::DoNotOptimize(qv::runTask(manager->resolveDekForEpoch(epoch)));
}
BENCHMARK(BM_ResolveCachedPersonalDek)->Unit(benchmark::kMicrosecond);

void BM_ResolveStoredPersonalDek(benchmark::State& state) {
  ResolutionWorld resolution;
  const qv::schema::EpochEntity epoch = privateEpoch("dek-250");
  const std::string stored = *resolution.world.stored("epoch_dek_wraps_v1");
  const json wrap = json::parse(stored)["personal"]["dek-250"];
  const std::string envelope = qv::crypto::keyManagerDecodeWrapCiphertext(wrap["ciphertext"].get<std::string>());
  const qv::crypto::PersonalDekAadParams aad{
      .wrapId = "dek-250", .dekId = "dek-250", .accessKeyId = "umk-1", .userId = std::nullopt};
  qv::crypto::DekWrap dekWrap(qv::crypto::SecureRandom::instance(), {});
  double ours = 0;
  double raw = 0;
  for (auto _ : state) {
    auto manager = resolution.warmManager();  // not timed: every call finds the key uncached
    qv::keys::EpochKeyManagerTestAccess access(*manager);
    const qv::crypto::SecretKey umk = access.umkKeysById().at("umk-1");
    auto start = Clock::now();
    const qv::crypto::DekResolutionResult result = qv::runTask(manager->resolveDekForEpoch(epoch));
    const double took = secondsSince(start);
    if (!result.key) state.SkipWithError("the key did not resolve");
    ours += took;
    state.SetIterationTime(took);
    start = Clock::now();
    benchmark::DoNotOptimize(dekWrap.unwrapPersonalDek(envelope, aad, umk));
    raw += secondsSince(start);
  }
  state.counters["ratio_to_bare_unwrap"] = ours / raw;
}
BENCHMARK(BM_ResolveStoredPersonalDek)->UseManualTime()->Unit(benchmark::kMicrosecond);

void BM_ResolveInMemoryPersonalDekKeyringCalls(benchmark::State& state) {
  ResolutionWorld resolution;
  const qv::schema::EpochEntity epoch = privateEpoch("dek-250");
  std::size_t before = resolution.device->callCount();
  auto manager = resolution.warmManager();
  if (!qv::runTask(manager->resolveDekForEpoch(epoch)).key) state.SkipWithError("the key did not resolve");
  const std::size_t firstCalls = resolution.device->callCount() - before;
  std::size_t inMemoryCalls = 0;
  for (auto _ : state) {
    before = resolution.device->callCount();
    for (int i = 0; i < 1000; ++i) benchmark::DoNotOptimize(qv::runTask(manager->resolveDekForEpoch(epoch)));
    inMemoryCalls = resolution.device->callCount() - before;
  }
  state.counters["keyring_calls_warmup_and_first"] = static_cast<double>(firstCalls);
  state.counters["keyring_calls_per_1k_in_memory"] = static_cast<double>(inMemoryCalls);
  state.counters["ratio_to_warmup_and_first"] =
      static_cast<double>(inMemoryCalls) / static_cast<double>(std::max<std::size_t>(firstCalls, 1));
}
BENCHMARK(BM_ResolveInMemoryPersonalDekKeyringCalls)->Unit(benchmark::kMillisecond);

void BM_AccessPasswordWrapAndUnwrap(benchmark::State& state) {
  KeyManagerWorld world({}, std::make_shared<qv::test::InMemorySecureStorage>());
  world.signIn("bench-user");
  auto manager = world.newManager();
  const qv::crypto::SecretKey umk = qv::crypto::SecureRandom::instance().nextKey(32);
  const std::string password = "correct horse battery staple";
  const std::string label = "quillvane:recovery-password:v1:umk";
  std::vector<std::uint8_t> salt(label.begin(), label.end());
  const qv::crypto::Bytes random = qv::crypto::SecureRandom::instance().nextBytes(32);
  salt.insert(salt.end(), random.begin(), random.end());
  std::uint8_t out[32];
  double ours = 0;
  double raw = 0;
  for (auto _ : state) {
    auto start = Clock::now();
    const qv::crypto::KeyWrapRecord record =
        qv::runTask(manager->createRecoveryPasswordWrapForUmk(umk, "umk-1", password));
    const auto opened = qv::runTask(manager->unwrapRecoveryCandidateUmkExact(record, "umk-1", password, std::nullopt));
    const double took = secondsSince(start);
    if (!opened || !(*opened == umk)) state.SkipWithError("the wrap did not open");
    ours += took;
    state.SetIterationTime(took);

    start = Clock::now();
    for (int run = 0; run < 2; ++run) {
      if (argon2id_hash_raw(3, 65536, 4, password.data(), password.size(), salt.data(), salt.size(), out,
                            sizeof out) != ARGON2_OK) {
        state.SkipWithError("libargon2 failed");
      }
      benchmark::DoNotOptimize(out);
    }
    raw += secondsSince(start);
  }
  state.counters["ratio_to_raw_argon2id"] = ours / raw;
}
BENCHMARK(BM_AccessPasswordWrapAndUnwrap)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace

BENCHMARK_MAIN();
