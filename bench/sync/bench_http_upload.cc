// The first HTTP upload of an entry database of 10k encrypted Epochs: one
// pass of the transport (handshake, capture, filters, encryption guard,
// payload encoding, updates, lease, upload and cursors) against the
// loopback sync service in this process, which decodes and stores what it
// receives. Reported beside its time:
// - ratio_to_raw_gzip_base64: the pass against raw zlib gzip and base64 of
//   the same container JSON, timed in the same run on the same bytes;
// - max_loop_stall_ms: the longest gap between ticks of a 1 ms timer on the
//   event loop while the pass runs (encoding runs off the loop);
// - ratio_peak_rss_growth_to_payload: the process's peak resident growth
//   during the pass (client and in-process service together), as a multiple
//   of the payload's size.
// Each round syncs a scope the service has not seen, so every round is a
// first upload of all rows.
#include <benchmark/benchmark.h>
#include <glib.h>
#include <openssl/evp.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <string>

#include "bench/common/raw_zlib.h"
#include "quillvane/synchronization/http/http_sync_test_support.h"

namespace {

using Clock = std::chrono::steady_clock;
using qv::sync::http::test::HttpSyncDevice;

constexpr int kEpochs = 10000;

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// VmRSS or VmHWM of this process, in bytes.
long long statusBytes(const std::string& field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind(field + ":", 0) == 0) return std::stoll(line.substr(field.size() + 1)) * 1024;
  return 0;
}

void resetPeakRss() { std::ofstream("/proc/self/clear_refs") << "5"; }

std::string rawGzipBase64(const std::string& json) {
  const std::string gzip = qv::bench::rawGzip(json);
  std::string base64((gzip.size() + 2) / 3 * 4, '\0');
  EVP_EncodeBlock(reinterpret_cast<unsigned char*>(base64.data()), reinterpret_cast<const unsigned char*>(gzip.data()),
                  static_cast<int>(gzip.size()));
  return base64;
}

struct LoopTicks {
  Clock::time_point last = Clock::now();
  double longest = 0;
};

gboolean tick(gpointer data) {
  auto* ticks = static_cast<LoopTicks*>(data);
  const auto now = Clock::now();
  ticks->longest = std::max(ticks->longest, std::chrono::duration<double, std::milli>(now - ticks->last).count());
  ticks->last = now;
  return G_SOURCE_CONTINUE;
}

// 160 characters of base64 that compress as ciphertext does: hardly at all.
std::string sealedLooking(int seed) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::uint64_t state = 0x9E3779B97F4A7C15ull * static_cast<std::uint64_t>(seed + 1);
  std::string text(160, 'A');
  for (char& c : text) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    c = kAlphabet[state % 64];
  }
  return text;
}

void BM_FirstHttpUpload(benchmark::State& state) {
  qv::test::FakeBackend backend("alice");
  backend.enableSyncService();
  HttpSyncDevice device(backend.baseUrl(), {}, {}, {}, qv::LogLevel::warning);
  std::function<qv::Task<void>()> fill = [&device]() -> qv::Task<void> {
    for (int i = 0; i < kEpochs; ++i) {
      qv::schema::EpochEntity epoch;
      epoch.id = "epoch-" + std::to_string(i);
      epoch.start = qv::Instant::fromSeconds(1'760'000'000 + 600 * i);
      epoch.userId = "alice";
      epoch.isEncrypted = true;
      epoch.encryptedPayload = sealedLooking(i);
      epoch.dekId = qv::sync::http::test::kPersonalDek;
      co_await device.database->epochsDao().addEpoch(epoch);
    }
  };
  qv::runTask(device.database->connection().transaction(fill));
  // The JSON the raw baseline encodes: the same rows as one container.
  const auto captureStart = Clock::now();
  const auto captured = qv::runTask(device.operations->getIncrementalChangeset(std::nullopt));
  const double captureMs = secondsSince(captureStart) * 1000;
  const std::string json =
      qv::schema::SyncDataStructure(qv::schema::kSyncSchemaVersion, captured.changeset).toJson().dump();

  double ours = 0, raw = 0, stall = 0, growth = 0;
  long long payloadBytes = 0;
  int round = 0;
  for (auto _ : state) {
    device.scopes = {"alice-" + std::to_string(round++)};
    auto& transport = device.transport();
    LoopTicks ticks;
    const guint timer = g_timeout_add(1, tick, &ticks);
    const long long before = statusBytes("VmRSS");
    resetPeakRss();
    const auto start = Clock::now();
    qv::runTask(transport.sync());
    const double seconds = secondsSince(start);
    g_source_remove(timer);
    const auto uploads = backend.syncUploads();
    payloadBytes = static_cast<long long>(uploads.back().changeset.size());
    growth = std::max(growth, static_cast<double>(statusBytes("VmHWM") - before) / static_cast<double>(payloadBytes));
    stall = std::max(stall, ticks.longest);

    const auto rawStart = Clock::now();
    benchmark::DoNotOptimize(rawGzipBase64(json));
    raw += secondsSince(rawStart);
    ours += seconds;
    state.SetIterationTime(seconds);
  }
  state.counters["ratio_to_raw_gzip_base64"] = ours / raw;
  state.counters["max_loop_stall_ms"] = stall;
  state.counters["ratio_peak_rss_growth_to_payload"] = growth;
  // The capture alone runs on the loop: the floor of the stall.
  state.counters["capture_ms"] = captureMs;
  state.counters["payload_mib"] = static_cast<double>(payloadBytes) / (1024.0 * 1024.0);
}
BENCHMARK(BM_FirstHttpUpload)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
