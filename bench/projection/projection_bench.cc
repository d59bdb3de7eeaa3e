// A heavy day through the whole projection, as a review materializes it,
// under each review preset: about 80% of the events fall in one continuous
// eight-hour session (a change of focus every second or two among eight
// related subjects, with short flips), the rest in a morning and an evening
// of idle, lock, suspend and tracker restarts. Counters give each stage's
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

#include "tracking_pipeline/projection/correction_overlay.h"
#include "tracking_pipeline/projection/day_projection.h"
#include "tracking_pipeline/projection/source_agnostic_evidence_producer.h"
#include "testing/test_paths.h"

namespace {

using namespace qv::tracking;
using BenchClock = std::chrono::steady_clock;

constexpr std::int64_t kDayStart = 1'767'225'600;  // 2026-01-01T00:00:00Z
constexpr std::int64_t kSessionStart = kDayStart + 9 * 3600;
constexpr std::int64_t kSessionSeconds = 8 * 3600;

const char* const kPresets[] = {"precise", "balanced", "flow"};
constexpr std::int64_t kSizes[] = {5'000, 10'000, 20'000};

struct Subject {
  const char* app;
  const char* title;
  const char* fingerprint;
  const char* url;
};

const Subject kSubjects[] = {
    {"org.kde.kate", "engine.cc - Kate", "repo:quillvane", nullptr},
    {"org.kde.konsole", "make test - Konsole", "repo:quillvane", nullptr},
    {"org.mozilla.firefox", "QV-812 - Tracker", "ticket:QV-812", "https://tracker.example.org/browse/QV-812"},
    {"org.kde.okular", "design.pdf - Okular", "document:design.pdf", nullptr},
    {"org.mozilla.firefox", "Reference - Docs", "domain:docs.example.org", "https://docs.example.org/ref"},
    {"org.kde.kate", "notes.md - Kate", "document:notes.md", nullptr},
    {"org.kde.dolphin", "src - Dolphin", "app:org.kde.dolphin", nullptr},
    {"org.telegram.desktop", "Team - Chat", "app:org.telegram.desktop", nullptr},
};

RawActivityEvent baseEvent(std::int64_t index, std::int64_t micros, CollectorEventType type) {
  RawActivityEvent e;
  e.eventId = "linux.x11:" + std::to_string(index);
  e.collectorKey = "linux.x11";
  e.collectorSequence = index;
  e.bootSessionId = "boot-1";
  e.observedAt = qv::Instant::fromMicros(micros);
  e.recordedAt = e.observedAt;
  e.normalizationRulesetVersion = "normalization.v2";
  e.eventType = type;
  return e;
}

RawActivityEvent focusOn(std::int64_t index, std::int64_t micros, const Subject& subject) {
  RawActivityEvent e = baseEvent(index, micros, CollectorEventType::focusChanged);
  e.subjectAppId = subject.app;
  e.subjectAppNameRaw = subject.app;
  e.subjectWindowTitleRaw = subject.title;
  if (subject.url) e.subjectUrlRaw = subject.url;
  e.normalizedSubjectFingerprint = subject.fingerprint;
  return e;
}

// The state changes of the hours outside the long session, cycling through
// idle, lock, suspend and a tracker restart.
RawActivityEvent aroundSession(std::int64_t index, std::int64_t micros, std::int64_t& lifecycleOrder) {
  switch (index % 12) {
    case 3: {
      RawActivityEvent e = baseEvent(index, micros, CollectorEventType::idleStarted);
      e.isIdle = true;
      return e;
    }
    case 4:
      return baseEvent(index, micros, CollectorEventType::idleEnded);
    case 6: {
      RawActivityEvent e = baseEvent(index, micros, CollectorEventType::screenLocked);
      e.isLocked = true;
      e.authoritativeLockState = true;
      e.lifecycleOrder = ++lifecycleOrder;
      return e;
    }
    case 7: {
      RawActivityEvent e = baseEvent(index, micros, CollectorEventType::screenUnlocked);
      e.authoritativeLockState = false;
      e.lifecycleOrder = ++lifecycleOrder;
      return e;
    }
    case 9:
      return baseEvent(index, micros, CollectorEventType::systemSuspended);
    case 10:
      return baseEvent(index, micros, CollectorEventType::systemResumed);
    case 11: {
      RawActivityEvent e = baseEvent(index, micros, CollectorEventType::collectorStateChanged);
      e.payloadJson = R"({"kind":"trackingStarted"})";
      return e;
    }
    default:
      return focusOn(index, micros, kSubjects[index % 8]);
  }
}

std::vector<RawActivityEvent> heavyDay(std::int64_t count) {
  std::vector<RawActivityEvent> events;
  events.reserve(static_cast<std::size_t>(count));
  std::int64_t inSession = count * 8 / 10;
  std::int64_t around = count - inSession;
  std::int64_t lifecycleOrder = 0;
  // Morning and evening: half before 09:00, half after 17:00.
  std::int64_t half = around / 2;
  for (std::int64_t i = 0; i < half; ++i) {
    std::int64_t micros = (kDayStart + 6 * 3600) * 1'000'000 + i * (3 * 3600 * 1'000'000LL) / half;
    events.push_back(aroundSession(i, micros, lifecycleOrder));
  }
  // The long session: mostly the current subject, now and then a short flip
  // to another, and a new current subject every few minutes.
  std::int64_t step = kSessionSeconds * 1'000'000 / inSession;
  for (std::int64_t i = 0; i < inSession; ++i) {
    std::int64_t micros = kSessionStart * 1'000'000 + i * step;
    std::int64_t current = (i / 150) % 6;
    std::int64_t subject = i % 23 == 5 ? 6 + (i % 2) : current;
    events.push_back(focusOn(half + i, micros, kSubjects[subject]));
  }
  for (std::int64_t i = 0; i < around - half; ++i) {
    std::int64_t micros = (kSessionStart + kSessionSeconds) * 1'000'000 + i * (4 * 3600 * 1'000'000LL) / (around - half);
    events.push_back(aroundSession(half + inSession + i, micros, lifecycleOrder));
  }
  return events;
}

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

}  // namespace

BENCHMARK_MAIN();
