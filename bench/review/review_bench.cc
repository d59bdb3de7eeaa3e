// The review materializer against projectDay of the same journal, timed in
// pairs in one process: synthetic days of 5k, 20k and 100k events (focus
// changes among eight subjects, a manual split and merge every hour, a
// curation of each operation every hour), and a 7-day window of 5k events a
// day. The materializer runs as the application runs it: stores on files in
// a temporary directory (page cache warm after the first run), corrections
// and curations read from SQLite, both sessionizations, review drafts and
// the projection replaced in one transaction. projectDay gets the same
// events and corrections in memory, so "x_vs_projectDay" is what the stores,
// overlays, second sessionization, review drafts and persistence cost on
// top of the bare pipeline. Peak memory is the resident high-water mark of
// each side (reset through /proc/self/clear_refs before it runs), in MiB.
#include <benchmark/benchmark.h>

#include <malloc.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/common/paired_ratio.h"
#include "quillvane_autotracking/quillvane_autotracking_preset_configuration.h"
#include "quillvane_autotracking/quillvane_autotracking_review_materializer.h"
#include "quillvane_autotracking/review_journal.h"
#include "tracking_pipeline/projection/day_projection.h"

namespace {

using namespace qv::autotracking;
using namespace qv::tracking;
using BenchClock = std::chrono::steady_clock;

constexpr std::int64_t kDayStart = 1'767'225'600;  // 2026-01-01T00:00:00Z
constexpr std::int64_t kHour = 3600;

const char* const kApps[] = {"org.kde.kate",   "org.kde.konsole",  "org.mozilla.firefox", "org.kde.okular",
                             "org.kde.dolphin", "org.gnome.Music", "com.slack.Slack",     "org.signal.Signal"};

qv::Instant second(std::int64_t s) { return qv::Instant::fromSeconds(s); }

RawActivityEvent focus(std::int64_t index, qv::Instant at) {
  RawActivityEvent e;
  e.eventId = "linux.x11:" + std::to_string(index);
  e.collectorKey = "linux.x11";
  e.collectorSequence = index + 1;
  e.bootSessionId = "boot-1";
  e.observedAt = at;
  e.recordedAt = at;
  e.normalizationRulesetVersion = "normalization.v2";
  e.eventType = CollectorEventType::focusChanged;
  std::string app = kApps[(index / 7) % 6 + (index % 13 == 3 ? 2 : 0)];
  e.subjectAppId = app;
  e.subjectAppNameRaw = app;
  e.subjectWindowTitleRaw = app + " window " + std::to_string(index % 5);
  if (app == "org.mozilla.firefox") e.subjectUrlRaw = "https://docs.example.org/page/" + std::to_string(index % 9);
  e.normalizedSubjectFingerprint = "app:" + app;
  return e;
}

// `perDay` events over 08:00 to 20:00 of each day, with the hourly
// corrections and curations.
ReviewJournal journal(std::int64_t perDay, int days) {
  ReviewJournal j;
  std::int64_t index = 0;
  for (int day = 0; day < days; ++day) {
    std::int64_t start = kDayStart + day * 24 * kHour + 8 * kHour;
    std::int64_t firstOfDay = index;
    for (std::int64_t i = 0; i < perDay; ++i) {
      j.day.events.push_back(focus(index++, qv::Instant::fromMicros(start * 1'000'000 + i * 12 * kHour * 1'000'000 / perDay)));
    }
    std::int64_t perHour = perDay / 12;
    for (int hour = 0; hour < 12; ++hour) {
      std::int64_t base = firstOfDay + hour * perHour;
      auto eventAt = [&](std::int64_t offset) -> const RawActivityEvent& { return j.day.events[base + offset]; };
      qv::Instant created = second(start + 13 * kHour + hour);
      for (CorrectionType type : {CorrectionType::split, CorrectionType::merge}) {
        CorrectionRecord c;
        c.correctionId = "k-" + std::to_string(day) + "-" + std::to_string(hour) + "-" + std::string(enumName(type));
        c.createdAt = created;
        c.target.sourceEventStartIds = {eventAt(type == CorrectionType::split ? perHour / 3 : perHour / 2).eventId};
        c.type = type;
        j.day.corrections.push_back(c);
      }
      const char* operations[] = {"count_as_break", "exclude_entirely", "count_time_only"};
      for (int k = 0; k < 3; ++k) {
        const RawActivityEvent& target = eventAt(perHour / 4 + k * 5);
        const RawActivityEvent& next = eventAt(perHour / 4 + k * 5 + 1);
        ReviewActivityCurationRecord r;
        r.correctionId = "c-" + std::to_string(day) + "-" + std::to_string(hour) + "-" + std::to_string(k);
        r.sessionId = "session";
        r.constituentId = "constituent";
        r.operation = operations[k];
        r.sourceEventIds = {target.eventId};
        r.selectionStartAt = target.observedAt;
        r.selectionEndAt = next.observedAt;
        r.createdAt = created;
        j.curations.push_back(r);
      }
    }
  }
  return j;
}

// Freed memory goes back to the system first, so neither side's peak holds
// what the allocator kept from the other.
void resetPeakMemory() {
  malloc_trim(0);
  std::ofstream("/proc/self/clear_refs") << "5";
}

double peakMemoryMiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0;
}

double millisSince(BenchClock::time_point start) {
  return std::chrono::duration<double, std::milli>(BenchClock::now() - start).count();
}

void BM_ReviewMaterializeVsProjectDay(benchmark::State& state) {
  const std::int64_t perDay = state.range(0);
  const int days = static_cast<int>(state.range(1));
  ReviewJournal j = journal(perDay, days);
  char pattern[] = "/tmp/qv-review-bench-XXXXXX";
  std::filesystem::path dir = mkdtemp(pattern);
  ReviewStorageFiles files = ReviewStorageFiles::under(dir);
  importReviewJournal(j, files);

  const QuillvaneAutotrackingTuning& tuning =
      QuillvaneAutotrackingPresetConfiguration::defaults().tuningFor(QuillvaneAutotrackingReviewPresetId::balanced);
  QuillvaneAutotrackingReviewMaterializer materializer(tuning, {}, {});
  QuillvaneAutotrackingMaterializationRequest request;
  request.from = second(kDayStart);
  request.to = second(kDayStart + days * 24 * kHour);
  request.asOf = request.to;
  request.evaluatedAt = request.to;
  request.rawEventJournalFile = files.rawEventJournal;
  request.correctionsFile = files.corrections;
  request.projectionFile = files.projection;

  ReviewPreset preset = reviewPresetNamed("balanced");
  DayProjectionInput input{j.day.events, j.day.corrections, request.from, request.to};

  qv::bench::PairedRatio ratio;
  double materializeMs = 0, projectMs = 0, materializePeak = 0, projectPeak = 0;
  std::int64_t sessions = 0;
  for (auto _ : state) {
    resetPeakMemory();
    auto started = BenchClock::now();
    QuillvaneAutotrackingReviewSnapshot snapshot = materializer.materialize(request);
    double ours = millisSince(started);
    materializePeak = std::max(materializePeak, peakMemoryMiB());
    sessions = static_cast<std::int64_t>(snapshot.sessions.size());
    benchmark::DoNotOptimize(snapshot);

    resetPeakMemory();
    started = BenchClock::now();
    DayProjection day = projectDay(input, preset);
    double baseline = millisSince(started);
    projectPeak = std::max(projectPeak, peakMemoryMiB());
    benchmark::DoNotOptimize(day);

    materializeMs += ours;
    projectMs += baseline;
    ratio.add(ours, baseline);
  }
  double runs = static_cast<double>(state.iterations());
  state.counters["materialize_ms"] = materializeMs / runs;
  state.counters["projectDay_ms"] = projectMs / runs;
  state.counters["peak_materialize_MiB"] = materializePeak;
  state.counters["peak_projectDay_MiB"] = projectPeak;
  state.counters["sessions"] = static_cast<double>(sessions);
  ratio.report(state, "x_vs_projectDay", 1.0);
  std::filesystem::remove_all(dir);
}

BENCHMARK(BM_ReviewMaterializeVsProjectDay)
    ->Args({5'000, 1})
    ->Args({20'000, 1})
    ->Args({5'000, 7})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);
// A run of the largest day takes minutes on a loaded machine.
BENCHMARK(BM_ReviewMaterializeVsProjectDay)->Args({100'000, 1})->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace

BENCHMARK_MAIN();
