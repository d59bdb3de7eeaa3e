// Warm-up of the key manager holding 1 UMK, 20 team keys and 500 data-key
// wraps (loading the key ids and device wraps, opening every device wrap,
// then reading the data-key wraps of one key), as a ratio to parsing the
// same three documents with nlohmann::json alone in the same run.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>

#include "base/async/run.h"
#include "quillvane/services/keys/testing/key_manager_world.h"
#include "quillvane_crypto/dek_wrap.h"
#include "quillvane_crypto/wrap_ciphertext.h"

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

}  // namespace

BENCHMARK_MAIN();
