// The Epoch store's CSV export (toCSV) of 10k encrypted Epochs in an entry
// database file, beside `timew export` of 10k intervals in a timewarrior
// database filled by bench/csv/fill-timew, timed in pairs in the same run and
// reported as the median ratio ("x_timew"). timew runs as a child process, so
// its figure includes its start-up; ours is the call on a running store.
// Cold, the figure: a new store each time, its first window published before
// the clock starts, as a person's export after a start. Warm, for reference
// only: one store asked again and again, its decrypt cache already holding
// the rows, so it has no floor. Without timewarrior (`make bench-deps` installs it) the export is
// still timed and the comparison is skipped. Beside them, the local-zone
// lookup that every formatted stamp makes, against asking GLib each time.
#include <benchmark/benchmark.h>
#include <glib.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>

#include "base/async/run.h"
#include "base/async/sleep.h"
#include "base/time/time_zone.h"
#include "quillvane/bloc/epochs_bloc.h"
#include "quillvane/bloc/workspace_filter_bloc.h"
#include "quillvane/services/keys/testing/key_manager_world.h"
#include "quillvane_schema/dao/content_key_dao.h"
#include "quillvane_schema/dao/epochs_dao.h"
#include "quillvane_schema/database/autotracking_native_config.h"
#include "testing/fakes/in_memory_secure_storage.h"
#include "testing/fakes/temp_dir.h"
#include "bench/common/paired_ratio.h"
#include "testing/test_paths.h"

namespace {

using Clock = std::chrono::steady_clock;
using qv::schema::EpochEntity;

constexpr int kEpochs = 10000;
constexpr char kDekId[] = "dek-1";

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Runs argv with TIMEWARRIORDB set to `folder`; its standard output.
std::string runTimew(const std::string& folder, const char* const* argv) {
  gchar** env = g_environ_setenv(g_get_environ(), "TIMEWARRIORDB", folder.c_str(), TRUE);
  gchar* out = nullptr;
  gchar* err = nullptr;
  gint status = 0;
  GError* error = nullptr;
  const gboolean spawned = g_spawn_sync(nullptr, const_cast<gchar**>(argv), env, G_SPAWN_SEARCH_PATH, nullptr, nullptr,
                                        &out, &err, &status, &error);
  g_strfreev(env);
  std::string text = out ? out : "";
  std::string problem = spawned ? (err ? err : "") : error->message;
  g_free(out);
  g_free(err);
  if (error) g_error_free(error);
  if (!spawned || !g_spawn_check_wait_status(status, nullptr)) {
    throw std::runtime_error(std::string(argv[0]) + " failed: " + problem);
  }
  return text;
}

// 10k encrypted private Epochs under one data key, a key manager holding
// it, and (when timew is on the PATH) a timewarrior database of 10k intervals
// with the same categories and titles.
class World {
 public:
  World() {
    keys_.signIn("bench-user");
    manager_ = std::shared_ptr<qv::keys::EpochKeyManager>(keys_.newManager());
    const qv::crypto::SecretKey dek = qv::crypto::SecureRandom::instance().nextKey(32);
    manager_->addPersonalDek(kDekId, dek);
    privacy_ = qv::epochs::EpochPrivacyService::overKeyManager(manager_);
    qv::runTask(database_->contentKeyDao().addContentKey("personal", kDekId, {.userId = "bench-user"}));
    std::function<qv::Task<void>()> fill = [this, dek]() -> qv::Task<void> {
      const qv::Instant base = qv::Instant::fromSeconds(1'760'000'000);
      for (int i = 0; i < kEpochs; ++i) {
        EpochEntity epoch;
        epoch.id = "e" + std::to_string(i);
        epoch.start = base + std::chrono::minutes(10 * i);
        epoch.end = epoch.start + std::chrono::minutes(5);
        epoch.title = "PROJ-" + std::to_string(i % 50) + "@Task number " + std::to_string(i);
        epoch.userId = "bench-user";
        EpochEntity sealed = co_await privacy_->encrypt(kDekId, epoch, dek);
        co_await database_->epochsDao().addEpoch(std::move(sealed));
      }
    };
    qv::runTask(database_->connection().transaction(fill));

    gchar* timew = g_find_program_in_path("timew");
    hasTimew_ = timew != nullptr;
    g_free(timew);
    if (hasTimew_) {
      const std::string script = qv::testing::sourceDirectory().string() + "/bench/csv/fill-timew";
      const std::string count = std::to_string(kEpochs);
      const char* const fill[] = {script.c_str(), timewFolder_.c_str(), count.c_str(), nullptr};
      runTimew(timewFolder_, fill);
    }
  }
  ~World() { qv::runTask(database_->close()); }

  bool hasTimew() const { return hasTimew_; }

  // A store with its first window published.
  std::shared_ptr<qv::EpochsBloc> newStore() {
    qv::EpochsBlocCollaborators collaborators;
    collaborators.database = database_;
    collaborators.workspaceFilterBloc = std::make_shared<qv::WorkspaceFilterBloc>();
    collaborators.keyManager = manager_;
    collaborators.privacyService = privacy_;
    collaborators.log = log_;
    auto store = qv::EpochsBloc::create(std::move(collaborators));
    while (!store->epochs().hasValue()) qv::runTask(qv::sleepFor(qv::Duration(0)));
    return store;
  }

  // Seconds one `timew export` of the whole database took, spawn to exit.
  double timeTimewExport() {
    const char* const exportAll[] = {"timew", "export", nullptr};
    const auto start = Clock::now();
    const std::string json = runTimew(timewFolder_, exportAll);
    const double took = secondsSince(start);
    benchmark::DoNotOptimize(json.data());
    if (json.find("Task number " + std::to_string(kEpochs - 1) + "\"") == std::string::npos) {
      throw std::runtime_error("timew export is missing intervals");
    }
    return took;
  }

 private:
  qv::test::TempDir dir_;
  std::string timewFolder_ = dir_.file("timewarrior").string();
  std::shared_ptr<qv::schema::Database> database_ = qv::schema::Database::withConfig(
      std::make_shared<qv::schema::AutotrackingNativeSqliteConfig>(dir_.file("entries.sqlite")));
  qv::keys::test::KeyManagerWorld keys_{{.database = database_}, std::make_shared<qv::test::InMemorySecureStorage>()};
  std::shared_ptr<qv::keys::EpochKeyManager> manager_;
  std::shared_ptr<qv::epochs::EpochPrivacyService> privacy_;
  std::shared_ptr<qv::AppLogger> log_ =
      std::make_shared<qv::AppLogger>(qv::LogLevel::error, std::make_shared<qv::keys::test::LinesSink>());
  bool hasTimew_ = false;
};

World& world() {
  static World built;
  return built;
}

// Seconds one toCSV took; throws unless every Epoch is in it.
double timeToCsv(qv::EpochsBloc& store) {
  const auto start = Clock::now();
  const std::string csv = qv::runTask(store.toCSV());
  const double took = secondsSince(start);
  std::size_t lines = 1;
  for (std::size_t at = csv.find("\r\n"); at != std::string::npos; at = csv.find("\r\n", at + 2)) ++lines;
  if (lines != kEpochs + 1) throw std::runtime_error("toCSV wrote " + std::to_string(lines) + " lines");
  return took;
}

// Times `csv` against timew export in pairs, when timew is there.
template <class Csv>
void compare(benchmark::State& state, Csv csv, bool theFigure) {
  World& shared = world();
  qv::bench::PairedRatio ratio;
  double ours = 0;
  double theirs = 0;
  for (auto _ : state) {
    const double took = csv();
    state.SetIterationTime(took);
    ours += took;
    if (shared.hasTimew()) {
      const double timew = shared.timeTimewExport();
      theirs += timew;
      ratio.add(took, timew);
    }
  }
  const auto iterations = static_cast<double>(state.iterations());
  state.counters["ms_csv"] = ours * 1e3 / iterations;
  if (shared.hasTimew()) {
    state.counters["ms_timew"] = theirs * 1e3 / iterations;
    if (theFigure) {
      // Asked: at most as long as timew export.
      ratio.report(state, "x_timew", 1.0);
    } else {
      state.counters["x_timew_reference"] = ratio.median();
    }
  } else {
    state.SetLabel("timew is missing (make bench-deps installs it): comparison skipped");
  }
}

void BM_CsvExportWarm(benchmark::State& state) {
  auto store = world().newStore();
  timeToCsv(*store);
  compare(state, [&] { return timeToCsv(*store); }, false);
  qv::runTask(store->dispose());
}
BENCHMARK(BM_CsvExportWarm)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_CsvExportCold(benchmark::State& state) {
  compare(state, [] {
    auto store = world().newStore();
    const double took = timeToCsv(*store);
    qv::runTask(store->dispose());
    return took;
  }, true);
}
BENCHMARK(BM_CsvExportCold)->UseManualTime()->Unit(benchmark::kMillisecond);

// The local zone as every formatted instant asks for it, against asking
// GLib each time: 20k lookups, the count of a 10k-Epoch export's start and
// end stamps. Meant without TZ, as on a desktop, where GLib resolves
// /etc/localtime on every call.
void BM_LocalZoneLookups(benchmark::State& state) {
  constexpr int kLookups = 20000;
  qv::bench::PairedRatio ratio;
  for (auto _ : state) {
    auto start = Clock::now();
    for (int i = 0; i < kLookups; ++i) benchmark::DoNotOptimize(qv::TimeZone::local().get());
    const double ours = secondsSince(start);
    start = Clock::now();
    for (int i = 0; i < kLookups; ++i) {
      GTimeZone* zone = g_time_zone_new_local();
      benchmark::DoNotOptimize(zone);
      g_time_zone_unref(zone);
    }
    const double glib = secondsSince(start);
    state.SetIterationTime(ours);
    ratio.add(ours, glib);
  }
  state.counters["x_glib_each_time"] = ratio.median();
  state.SetLabel(g_getenv("TZ") ? "TZ is set: GLib keeps a named zone too; unset it for the desktop case" : "TZ unset");
}
BENCHMARK(BM_LocalZoneLookups)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
