// The backend client's own costs, against the loopback fake backend:
// - 100 concurrent token requests with an expired token while the refresh
//   takes 200 ms: the wall time in refresh times (about 1) and the number of
//   refreshes per burst (exactly 1);
// - one authenticated GET (token check, bearer headers, the client's worker
//   thread and loop hop) as a ratio to a bare libcurl GET of the same URL in
//   the same run;
// - a 1 MiB JSON answer through the client (with its answer limit watched
//   on every piece) against the same bytes gathered by bare libcurl, timed
//   in pairs (the floor is 1).
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/async/combinators.h"
#include "base/async/run.h"
#include "base/http/http_client.h"
#include "bench/common/paired_ratio.h"
#include "quillvane/services/api/quillvane_api_service.h"
#include "quillvane/utils/app_logger.h"
#include "testing/fakes/fake_backend.h"
#include "testing/fakes/in_memory_secure_storage.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kRefreshDelay = std::chrono::milliseconds(200);
constexpr int kBurst = 100;

class NullSink final : public qv::LogSink {
 public:
  void write(qv::LogLevel, std::string_view) override {}
};

std::int64_t nowSeconds() { return qv::SystemClock::instance().now().seconds(); }

std::shared_ptr<qv::QuillvaneApiService> serviceFor(const qv::test::FakeBackend& backend,
                                                    std::shared_ptr<qv::SecureStorage> store) {
  qv::QuillvaneApiServiceSettings settings;
  settings.authenticated = true;
  settings.accountBaseUrl = backend.accountBaseUrl();
  settings.portalBaseUrl = backend.portalBaseUrl();
  settings.syncBaseUrl = backend.syncBaseUrl();
  auto logger = std::make_shared<qv::AppLogger>(qv::LogLevel::error, std::make_shared<NullSink>());
  return std::make_shared<qv::QuillvaneApiService>(settings, std::move(store), logger,
                                                   qv::sendThrough(std::make_shared<qv::HttpClient>()));
}

void BM_BurstOfTokenRequestsSharesOneRefresh(benchmark::State& state) {
  qv::test::FakeBackend backend("bench");
  backend.setRefreshDelay(kRefreshDelay);
  double seconds = 0;
  for (auto _ : state) {
    auto store = std::make_shared<qv::test::InMemorySecureStorage>(std::map<std::string, std::string>{
        {"access_token", qv::test::FakeBackend::mintAccessToken("bench", nowSeconds() - 60)},
        {"refresh_token", "r"}});
    auto api = serviceFor(backend, store);
    std::vector<qv::Task<std::optional<std::string>>> requests;
    for (int i = 0; i < kBurst; ++i) requests.push_back(api->getValidAccessToken());
    const auto start = Clock::now();
    const auto tokens = qv::runTask(qv::whenAll(std::move(requests)));
    seconds += std::chrono::duration<double>(Clock::now() - start).count();
    benchmark::DoNotOptimize(tokens);
  }
  const double refreshes = static_cast<double>(backend.countOf("POST", "/token/refresh/"));
  state.counters["refreshes_per_burst"] = refreshes / static_cast<double>(state.iterations());
  state.counters["wall_in_refresh_times"] =
      seconds / static_cast<double>(state.iterations()) / std::chrono::duration<double>(kRefreshDelay).count();
}
BENCHMARK(BM_BurstOfTokenRequestsSharesOneRefresh)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);

size_t discardBody(char*, size_t size, size_t count, void*) { return size * count; }

double bareCurlSecondsPerGet(const std::string& url, int count) {
  const auto start = Clock::now();
  for (int i = 0; i < count; ++i) {
    CURL* curl = curl_easy_init();
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &discardBody);
    curl_easy_setopt(curl, CURLOPT_PROXY, "");
    curl_easy_perform(curl);
    curl_easy_cleanup(curl);
  }
  return std::chrono::duration<double>(Clock::now() - start).count() / count;
}

void BM_AuthenticatedGetAgainstBareCurl(benchmark::State& state) {
  qv::test::FakeBackend backend("bench");
  backend.always("GET", "/portal/ping/", qv::test::FakeHttpResponse::json(200, {{"ok", true}}));
  auto store = std::make_shared<qv::test::InMemorySecureStorage>(std::map<std::string, std::string>{
      {"access_token", qv::test::FakeBackend::mintAccessToken("bench", nowSeconds() + 3600)},
      {"refresh_token", "r"}});
  auto api = serviceFor(backend, store);
  const std::string url = backend.portalBaseUrl() + "/portal/ping/";
  const double baseline = bareCurlSecondsPerGet(url, 200);
  double seconds = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    const auto response = qv::runTask(api->authenticatedPortalGet("/portal/ping/"));
    seconds += std::chrono::duration<double>(Clock::now() - start).count();
    benchmark::DoNotOptimize(response);
  }
  const double perCall = seconds / static_cast<double>(state.iterations());
  state.counters["bare_curl_us"] = baseline * 1e6;
  state.counters["ratio_to_bare_curl"] = perCall / baseline;
}
BENCHMARK(BM_AuthenticatedGetAgainstBareCurl)->Iterations(500)->UseRealTime()->Unit(benchmark::kMicrosecond);

size_t keepBody(char* data, size_t size, size_t count, void* body) {
  static_cast<std::string*>(body)->append(data, size * count);
  return size * count;
}

double bareCurlSecondsForBody(const std::string& url, std::size_t expected) {
  std::string body;
  const auto start = Clock::now();
  CURL* curl = curl_easy_init();
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &keepBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(curl, CURLOPT_PROXY, "");
  curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_perform(curl);
  curl_easy_cleanup(curl);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (body.size() != expected) throw std::runtime_error("bare libcurl got a short body");
  return seconds;
}

void BM_MegabyteJsonAnswerAgainstBareCurl(benchmark::State& state) {
  qv::test::FakeBackend backend("bench");
  nlohmann::json rows = nlohmann::json::array();
  while (rows.dump().size() < (std::size_t{1} << 20)) rows.push_back({{"id", rows.size()}, {"note", std::string(200, 'n')}});
  const qv::test::FakeHttpResponse answer = qv::test::FakeHttpResponse::json(200, {{"rows", rows}});
  backend.always("GET", "/portal/rows/", answer);
  auto store = std::make_shared<qv::test::InMemorySecureStorage>(std::map<std::string, std::string>{
      {"access_token", qv::test::FakeBackend::mintAccessToken("bench", nowSeconds() + 3600)},
      {"refresh_token", "r"}});
  auto api = serviceFor(backend, store);
  const std::string url = backend.portalBaseUrl() + "/portal/rows/";
  qv::bench::PairedRatio ratio;
  for (auto _ : state) {
    const double raw = bareCurlSecondsForBody(url, answer.body.size());
    const auto start = Clock::now();
    const auto response = qv::runTask(api->authenticatedPortalGet("/portal/rows/"));
    const double ours = std::chrono::duration<double>(Clock::now() - start).count();
    if (response.body.size() != answer.body.size()) state.SkipWithError("the client got a short body");
    ratio.add(ours, raw);
    benchmark::DoNotOptimize(response);
  }
  state.counters["answer_bytes"] = static_cast<double>(answer.body.size());
  ratio.report(state, "ratio_to_bare_curl", 1.0);
}
BENCHMARK(BM_MegabyteJsonAnswerAgainstBareCurl)->Iterations(60)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
