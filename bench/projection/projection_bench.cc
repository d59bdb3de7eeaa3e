// A heavy day (bench/common/heavy_day.h) through the whole projection, as a
// review materializes it, under each review preset. Counters give each stage's
// time per run in milliseconds, and "x_growth_per_event" the cost per event
// of this size over the cost per event at the smallest size of the same
// preset, measured in the same process (about 1 for linear growth).
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sqlite3.h>

#include "bench/common/heavy_day.h"
#include "bench/common/paired_ratio.h"
#include "tracking_pipeline/projection/correction_overlay.h"
#include "tracking_pipeline/projection/day_projection.h"
#include "tracking_pipeline/projection/source_agnostic_evidence_producer.h"
#include "testing/test_paths.h"
#include "tracking_storage/raw_event_journal_store.h"

namespace {

using namespace qv::tracking;
using qv::bench::heavyDay;
using qv::bench::kDayStart;
using BenchClock = std::chrono::steady_clock;

const char* const kPresets[] = {"precise", "balanced", "flow"};
constexpr std::int64_t kSizes[] = {5'000, 10'000, 20'000};

double millisSince(BenchClock::time_point start) {
  return std::chrono::duration<double, std::milli>(BenchClock::now() - start).count();
}

// Nanoseconds per event of the smallest size, by preset.
std::map<std::string, double>& baselineNanosPerEvent() {
  static std::map<std::string, double> nanos;
  return nanos;
}

void BM_MaterializeHeavyDay(benchmark::State& state) {
  const std::string presetName = kPresets[state.range(0)];
  const std::int64_t count = state.range(1);
  ReviewPreset preset = reviewPresetNamed(presetName);
  std::vector<RawActivityEvent> events = heavyDay(count);
  qv::Instant windowStart = qv::Instant::fromSeconds(kDayStart);
  qv::Instant through = qv::Instant::fromSeconds(kDayStart + 24 * 3600);
  RawSpanProjector projector;
  RawSpanSessionizer sessionizer(preset.sessionizer);
  FinalTimeEntryDraftBuilder drafts(preset.drafts);

  double project = 0, clip = 0, overlay = 0, sessionize = 0, draft = 0, evidence = 0;
  std::size_t sessions = 0, longest = 0;
  for (auto _ : state) {
    // The journal replay hands over its events; the copy is not the pipeline's.
    state.PauseTiming();
    std::vector<RawActivityEvent> replayed = events;
    state.ResumeTiming();

    auto started = BenchClock::now();
    ImpliedUnlockProjectionResult projected = projector.projectWithImpliedUnlock(std::move(replayed), through);
    project += millisSince(started);

    started = BenchClock::now();
    std::vector<RawActivitySpan> clipped = clipSpansToWindow(std::move(projected.spans), windowStart, through);
    clip += millisSince(started);

    started = BenchClock::now();
    std::vector<RawActivitySpan> spans = CorrectionOverlay::apply(std::move(clipped), {});
    SessionBoundaryOverrides overrides = SessionBoundaryOverrides::fromCorrections({});
    overlay += millisSince(started);

    started = BenchClock::now();
    std::vector<DerivedActivitySession> derived = sessionizer.project(spans, overrides);
    sessionize += millisSince(started);

    started = BenchClock::now();
    FinalTimeEntryDraftBatch batch = drafts.build(derived);
    draft += millisSince(started);

    started = BenchClock::now();
    std::vector<const RawActivitySpan*> counted;
    counted.reserve(spans.size());
    for (const RawActivitySpan& span : spans) {
      if (!isExplicitTimeExclusionSpan(span)) counted.push_back(&span);
    }
    std::vector<EvidenceRecord> records = SourceAgnosticEvidenceProducer::produce(counted);
    evidence += millisSince(started);

    sessions = derived.size();
    longest = 0;
    for (const DerivedActivitySession& s : derived) longest = std::max(longest, s.sourceSpanIds.size());
    benchmark::DoNotOptimize(batch);
    benchmark::DoNotOptimize(records);
  }
  double runs = static_cast<double>(state.iterations());
  state.counters["stage_project_ms"] = project / runs;
  state.counters["stage_clip_ms"] = clip / runs;
  state.counters["stage_corrections_ms"] = overlay / runs;
  state.counters["stage_sessionize_ms"] = sessionize / runs;
  state.counters["stage_drafts_ms"] = draft / runs;
  state.counters["stage_evidence_ms"] = evidence / runs;
  state.counters["sessions"] = static_cast<double>(sessions);
  state.counters["longest_session_spans"] = static_cast<double>(longest);
  double total = project + clip + overlay + sessionize + draft + evidence;
  double nanosPerEvent = total * 1e6 / runs / static_cast<double>(count);
  // The smallest size runs first for each preset; its last run is the baseline.
  if (count == kSizes[0]) baselineNanosPerEvent()[presetName] = nanosPerEvent;
  state.counters["x_growth_per_event"] = nanosPerEvent / baselineNanosPerEvent()[presetName];
}

void sizes(benchmark::internal::Benchmark* b) {
  for (std::int64_t preset = 0; preset < 3; ++preset) {
    for (std::int64_t count : kSizes) b->Args({preset, count});
  }
}

BENCHMARK(BM_MaterializeHeavyDay)->Apply(sizes)->Unit(benchmark::kMillisecond);

// Peak resident memory of a child that runs `work` once, in MiB.
template <class Work>
double childPeakMebibytes(Work work) {
  pid_t child = fork();
  if (child == 0) {
    work();
    _exit(0);
  }
  int status = 0;
  rusage usage{};
  if (child < 0 || wait4(child, &status, 0, &usage) != child || !WIFEXITED(status)) return -1;
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

// projectDay over a heavy day of 5k, 20k and 80k events under "balanced":
// time per run, and "peak_MB" the peak memory of a child that projects the
// day once less that of a child that only builds the same events, measured
// in the same run ("events_MB" is that baseline).
void BM_ProjectDayTimeAndPeakMemory(benchmark::State& state) {
  const std::int64_t count = state.range(0);
  const ReviewPreset preset = reviewPresetNamed("balanced");
  DayProjectionInput input;
  input.events = heavyDay(count);
  input.windowStart = qv::Instant::fromSeconds(kDayStart);
  input.projectedThrough = qv::Instant::fromSeconds(kDayStart + 24 * 3600);
  std::size_t spans = 0;
  for (auto _ : state) {
    DayProjection projection = projectDay(input, preset);
    spans = projection.spans.size();
    benchmark::DoNotOptimize(projection);
  }
  const double events = childPeakMebibytes([&] { benchmark::DoNotOptimize(heavyDay(count)); });
  const double projected = childPeakMebibytes([&] {
    DayProjectionInput fresh;
    fresh.events = heavyDay(count);
    fresh.windowStart = input.windowStart;
    fresh.projectedThrough = input.projectedThrough;
    DayProjection projection = projectDay(fresh, preset);
    benchmark::DoNotOptimize(projection);
  });
  state.counters["events_MB"] = events;
  state.counters["peak_MB"] = projected - events;
  state.counters["spans"] = static_cast<double>(spans);
}

BENCHMARK(BM_ProjectDayTimeAndPeakMemory)->Arg(5'000)->Arg(20'000)->Arg(80'000)->Unit(benchmark::kMillisecond)->Iterations(2);

// A heavy day as the journal the project_day tool reads: an object with the
// events, one per line.
void writeJournal(const std::filesystem::path& file, const std::vector<RawActivityEvent>& events) {
  std::ofstream out(file, std::ios::binary);
  out << "{\"events\": [\n";
  bool first = true;
  for (const RawActivityEvent& e : events) {
    Json json = Json::object();
    json["eventId"] = e.eventId;
    json["collectorKey"] = e.collectorKey;
    json["collectorSequence"] = e.collectorSequence;
    json["bootSessionId"] = e.bootSessionId;
    json["observedAt"] = instantText(e.observedAt);
    json["eventType"] = std::string(enumName(e.eventType));
    if (e.subjectAppId) json["subjectAppId"] = *e.subjectAppId;
    if (e.subjectAppNameRaw) json["subjectAppNameRaw"] = *e.subjectAppNameRaw;
    if (e.subjectWindowTitleRaw) json["subjectWindowTitleRaw"] = *e.subjectWindowTitleRaw;
    if (e.subjectUrlRaw) json["subjectUrlRaw"] = *e.subjectUrlRaw;
    if (e.isIdle) json["isIdle"] = true;
    if (e.isLocked) json["isLocked"] = true;
    if (e.authoritativeLockState) json["authoritativeLockState"] = *e.authoritativeLockState;
    if (e.lifecycleOrder) json["lifecycleOrder"] = *e.lifecycleOrder;
    if (e.normalizedSubjectFingerprint) json["normalizedSubjectFingerprint"] = *e.normalizedSubjectFingerprint;
    if (e.payloadJson) json["payloadJson"] = *e.payloadJson;
    out << (first ? "" : ",\n") << json.dump();
    first = false;
  }
  out << "\n]}\n";
}

// Peak resident memory of the project_day tool over `journal`, in MiB, its
// output thrown away; -1 when it fails.
double toolPeakMebibytes(const std::filesystem::path& journal) {
  const std::string tool = (qv::testing::buildDirectory() / "tools/project_day").string();
  const std::string file = journal.string();
  pid_t child = fork();
  if (child == 0) {
    int sink = open("/dev/null", O_WRONLY);
    dup2(sink, STDOUT_FILENO);
    setenv("TZ", "UTC", 1);
    execl(tool.c_str(), tool.c_str(), "--journal", file.c_str(), "--day", "2026-01-01", "--preset", "balanced",
          static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  if (child < 0 || wait4(child, &status, 0, &usage) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return -1;
  }
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

// The project_day tool over a heavy day of 5k, 20k and 80k events under
// "balanced", as a child process: "tool_MB" its peak resident memory, and
// "x_tool_over_projection" that peak over the peak of a child of this
// process that builds the same events and projects them once
// ("projection_MB", measured in the same run): what reading the journal and
// printing the records add to the projection itself.
void BM_ProjectDayToolPeakMemory(benchmark::State& state) {
  const std::int64_t count = state.range(0);
  const std::filesystem::path journal =
      std::filesystem::temp_directory_path() / ("bench_project_day_" + std::to_string(getpid()) + ".json");
  writeJournal(journal, heavyDay(count));
  double tool = 0;
  for (auto _ : state) tool = toolPeakMebibytes(journal);
  std::filesystem::remove(journal);
  const double projected = childPeakMebibytes([&] {
    DayProjectionInput fresh;
    fresh.events = heavyDay(count);
    fresh.windowStart = qv::Instant::fromSeconds(kDayStart);
    fresh.projectedThrough = qv::Instant::fromSeconds(kDayStart + 24 * 3600);
    DayProjection projection = projectDay(std::move(fresh), reviewPresetNamed("balanced"));
    benchmark::DoNotOptimize(projection);
  });
  if (tool < 0) state.SkipWithError("project_day failed");
  state.counters["tool_MB"] = tool;
  state.counters["projection_MB"] = projected;
  state.counters["x_tool_over_projection"] = tool / projected;
}

BENCHMARK(BM_ProjectDayToolPeakMemory)->Arg(5'000)->Arg(20'000)->Arg(80'000)->Unit(benchmark::kMillisecond)->Iterations(1);

// The raw event journal of a heavy day in a file of its own.
class JournalFile {
 public:
  explicit JournalFile(std::int64_t count)
      : path_(std::filesystem::temp_directory_path() / ("bench_projection_journal_" + std::to_string(getpid()) + "_" +
                                                        std::to_string(count) + ".sqlite")) {
    RawEventJournalStore store = RawEventJournalStore::file(path_);
    store.connection().execute("BEGIN");
    for (const RawActivityEvent& event : heavyDay(count)) store.insert(event);
    store.connection().execute("COMMIT");
    store.close();
  }
  ~JournalFile() {
    for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(path_.string() + suffix);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// The floor: the day's rows read with SQLite alone, every column of each
// touched, in the journal's replay order.
std::int64_t readRowsWithSqlite(const std::filesystem::path& file) {
  sqlite3* db = nullptr;
  sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  sqlite3_stmt* statement = nullptr;
  sqlite3_prepare_v2(db,
                     "SELECT * FROM raw_event_journal WHERE observed_at_epoch_us >= ? AND observed_at_epoch_us <= ? "
                     "ORDER BY observed_at_epoch_us, collector_key, collector_sequence, event_id",
                     -1, &statement, nullptr);
  sqlite3_bind_int64(statement, 1, kDayStart * 1'000'000);
  sqlite3_bind_int64(statement, 2, (kDayStart + 24 * 3600) * 1'000'000);
  std::int64_t bytes = 0;
  while (sqlite3_step(statement) == SQLITE_ROW) {
    const int columns = sqlite3_column_count(statement);
    for (int i = 0; i < columns; ++i) {
      if (sqlite3_column_type(statement, i) == SQLITE_TEXT) {
        std::string text(reinterpret_cast<const char*>(sqlite3_column_text(statement, i)),
                         static_cast<std::size_t>(sqlite3_column_bytes(statement, i)));
        bytes += static_cast<std::int64_t>(text.size());
      } else {
        bytes += sqlite3_column_int64(statement, i);
      }
    }
  }
  sqlite3_finalize(statement);
  sqlite3_close(db);
  return bytes;
}

// Ours: the journal's replay of the day, then its projection.
std::size_t replayAndProject(const std::filesystem::path& file) {
  RawEventJournalStore store = RawEventJournalStore::file(file);
  DayProjectionInput input;
  input.windowStart = qv::Instant::fromSeconds(kDayStart);
  input.projectedThrough = qv::Instant::fromSeconds(kDayStart + 24 * 3600);
  input.events = store.replayWindowWithPredecessor(input.windowStart, input.projectedThrough).events;
  store.close();
  DayProjection projection = projectDay(std::move(input), reviewPresetNamed("balanced"));
  return projection.spans.size();
}

// The projection of a heavy day of 20k events read from its raw journal
// against reading the same rows with SQLite alone, paired in the same run
// on the same warm file: "projection_vs_sqlite_read" (target at most 3),
// the absolute times beside it, and the peak memory of a child doing each
// once ("projection_peak_MB", "sqlite_read_peak_MB").
void BM_ProjectionAgainstSqliteRead(benchmark::State& state) {
  const JournalFile journal(state.range(0));
  qv::bench::PairedRatio ratio;
  double projectMs = 0, readMs = 0;
  std::size_t spans = 0;
  readRowsWithSqlite(journal.path());
  for (auto _ : state) {
    auto started = BenchClock::now();
    benchmark::DoNotOptimize(readRowsWithSqlite(journal.path()));
    const double read = millisSince(started);
    started = BenchClock::now();
    spans = replayAndProject(journal.path());
    const double project = millisSince(started);
    readMs += read;
    projectMs += project;
    ratio.add(project, read);
  }
  const double runs = static_cast<double>(state.iterations());
  state.counters["projection_ms"] = projectMs / runs;
  state.counters["sqlite_read_ms"] = readMs / runs;
  state.counters["spans"] = static_cast<double>(spans);
  state.counters["projection_peak_MB"] = childPeakMebibytes([&] { benchmark::DoNotOptimize(replayAndProject(journal.path())); });
  state.counters["sqlite_read_peak_MB"] =
      childPeakMebibytes([&] { benchmark::DoNotOptimize(readRowsWithSqlite(journal.path())); });
  ratio.report(state, "projection_vs_sqlite_read", 3.0);
}

BENCHMARK(BM_ProjectionAgainstSqliteRead)->Arg(20'000)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
