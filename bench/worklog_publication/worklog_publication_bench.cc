// WorklogPublication: 1,000 pending worklog records, sealed by the worklog
// privacy service in a real entry database file, published by the Jira
// worklog queue to the Atlassian stand-in on loopback (the gate, the record
// reads and decryption, one authenticated POST and one record update each),
// beside 1,000 bare libcurl POSTs of the bodies the publication sent, to the
// same routes with the same bearer. Timed in pairs in one run; reported:
// "x_plain_posts" (the median ratio), "publication_ms", "plain_posts_ms" and
// "longest_loop_stall_ms", the longest stretch the loop went without a turn
// while the publication ran (the screen stays live meanwhile).
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/async/run.h"
#include "base/time/iso8601.h"
#include "bench/common/paired_ratio.h"
#include "quillvane/bloc/account_test_support.h"
#include "quillvane/di/service_container.h"
#include "quillvane/integrations/atlassian/atlassian_auth_service.h"
#include "quillvane/integrations/atlassian/jira_bloc.h"
#include "quillvane/integrations/atlassian/testing/jira_world.h"
#include "quillvane/integrations/atlassian/testing/worklog_keys.h"
#include "quillvane/integrations/integration_data_repository.h"
#include "quillvane/services/epochs/epoch_worklog_privacy_service.h"
#include "quillvane_schema/dao/epoch_worklog_sync_dao.h"
#include "quillvane_schema/dao/epochs_dao.h"
#include "testing/fakes/fake_atlassian.h"
#include "testing/loop_stall_watch.h"

namespace {

using Clock = std::chrono::steady_clock;
using Wrapper = qv::jira::JiraIntegrationAPIWrapper;
using qv::schema::EpochEntity;

constexpr int kRecords = 1000;
constexpr char kAccount[] = "dev@example.test";

double msSince(Clock::time_point start) { return std::chrono::duration<double, std::milli>(Clock::now() - start).count(); }

struct Post {
  std::string url;
  std::string body;
};

size_t discardBody(char*, size_t size, size_t count, void*) { return size * count; }

// One fresh handle per POST, as the client's requests are made.
double plainPostsMs(const std::vector<Post>& posts, const std::string& bearer) {
  const std::string authorization = "Authorization: " + bearer;
  const auto start = Clock::now();
  for (const Post& post : posts) {
    CURL* curl = curl_easy_init();
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
    headers = curl_slist_append(headers, "Accept: application/json");
    headers = curl_slist_append(headers, authorization.c_str());
    curl_easy_setopt(curl, CURLOPT_URL, post.url.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, post.body.c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(post.body.size()));
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &discardBody);
    curl_easy_setopt(curl, CURLOPT_PROXY, "");
    const CURLcode code = curl_easy_perform(curl);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    if (code != CURLE_OK || status != 201) throw std::runtime_error("a plain POST was refused");
  }
  return msSince(start);
}

// A signed-in Jira account with its site's projects, Jira on, and an entry
// database whose worklog records are sealed under a UMK in the keyring.
class World {
 public:
  World() {
    qv::ServiceContainer::instance().registerInstance<qv::AppLogger>(jira.log);
    qv::ServiceContainer::instance().registerInstance(privacy);
    bloc = std::make_shared<qv::jira::JiraBloc>(database.get(), repository);
    qv::runTask(bloc->addIntegrationUser(kAccount));
    Wrapper::initAuthenticatedClient(kAccount);
    qv::runTask(qv::jira::runInteractively(Wrapper::updateSitesConfig(kAccount)));
    qv::jira::JiraIntegrationConfig config = *Wrapper::jiraConfig();
    config.enabled = true;
    qv::runTask(Wrapper::setJiraConfig(config));
    qv::runTask(Wrapper::updateProjectConfig(qv::test::FakeAtlassian::kDefaultSite));
    if (!bloc->isConfigValid()) throw std::runtime_error("the Jira configuration is not valid");
  }
  ~World() { qv::ServiceContainer::instance().clear(); }

  // kRecords completed Epochs on ABC issues, queued (sealed, pending).
  void queue(int round) {
    const qv::Instant base = qv::parseIso8601("2024-03-05T08:00:00.000Z") + std::chrono::hours(24 * round);
    std::vector<EpochEntity> epochs;
    epochs.reserve(kRecords);
    for (int i = 0; i < kRecords; ++i) {
      EpochEntity epoch;
      epoch.start = base + std::chrono::seconds(70 * i);
      epoch.end = epoch.start + std::chrono::seconds(61);
      epoch.title = "ABC-" + std::to_string(i + 1) + "@Bench worklog " + std::to_string(i);
      epoch.body = i % 2 == 0 ? "a note to book beside the time" : "";
      epoch.userId = "u1";
      epochs.push_back(qv::runTask(database.get()->epochsDao().addEpoch(epoch)));
    }
    qv::runTask(bloc->queueEpochsForSync(epochs));
  }

  // The worklog POSTs the stand-in got after the first `skip` requests.
  std::vector<Post> postsSince(std::size_t skip, std::string& bearer) const {
    std::vector<Post> posts;
    const std::vector<qv::test::FakeHttpRequest> requests = jira.fake.requests();
    for (std::size_t i = skip; i < requests.size(); ++i) {
      const qv::test::FakeHttpRequest& request = requests[i];
      if (request.method != "POST" || request.path.find("/worklog") == std::string::npos) continue;
      posts.push_back({jira.fake.baseUrl() + request.path, request.body});
      bearer = request.header("Authorization").value_or("");
    }
    return posts;
  }

  qv::jira::test::JiraWorld jira;
  qv::test::TempEntryDatabase database;
  qv::jira::test::WorklogKeys keys{jira.device, true};
  std::shared_ptr<qv::epochs::EpochWorklogPrivacyService> privacy =
      std::make_shared<qv::epochs::EpochWorklogPrivacyService>(keys.manager);
  std::shared_ptr<qv::IntegrationDataRepository> repository = std::make_shared<qv::IntegrationDataRepository>();
  std::shared_ptr<qv::jira::JiraBloc> bloc;
};

void WorklogPublication(benchmark::State& state) {
  World world;
  qv::bench::PairedRatio ratio;
  double publication_ms = 0, plain_ms = 0, stall_ms = 0;
  int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    world.queue(round++);
    const std::size_t seen = world.jira.fake.requests().size();
    state.ResumeTiming();

    double ours = 0;
    {
      qv::testing::LoopStallWatch watch;
      const auto start = Clock::now();
      qv::runTask(world.bloc->syncQueuedWorklogs());
      ours = msSince(start);
      stall_ms = std::max(stall_ms, watch.longestMs());
    }

    state.PauseTiming();
    std::string bearer;
    const std::vector<Post> posts = world.postsSince(seen, bearer);
    if (posts.size() != static_cast<std::size_t>(kRecords)) {
      state.SkipWithError(("published " + std::to_string(posts.size()) + " of the records").c_str());
      break;
    }
    const double raw = plainPostsMs(posts, bearer);
    state.ResumeTiming();
    ratio.add(ours, raw);
    publication_ms += ours;
    plain_ms += raw;
  }
  const double rounds = static_cast<double>(state.iterations());
  ratio.report(state, "x_plain_posts", 0);
  state.counters.erase("floor");
  state.counters["publication_ms"] = publication_ms / rounds;
  state.counters["plain_posts_ms"] = plain_ms / rounds;
  state.counters["longest_loop_stall_ms"] = stall_ms;
}

BENCHMARK(WorklogPublication)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
BENCHMARK_MAIN();
