// The facade's frame reads over real stores: 42 days of 500 focus changes
// each, every event with its cached frame (2 KiB files under the
// screenshot directory, rows in the cache index), the clock at the end of
// the last day so the 42-day retention keeps them all.
//
// queryRepresentativeFrame for the middle frame of the first, the middle
// and the last day, the projection holding all 42 days: as a ratio to
// opening the cache and resolving the same cache key directly, the least a
// one-off read must do.
//
// materializeReview of one day (the frames offered, provisional frames
// reconciled) as a ratio to the base materialization of the same day,
// persisted the same way: what the frame work adds.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/async/run.h"
#include "bench/common/paired_ratio.h"
#include "quillvane_autotracking/facade_test_support.h"
#include "quillvane_autotracking/quillvane_autotracking.h"
#include "quillvane_autotracking/review_journal.h"
#include "testing/fakes/temp_dir.h"

namespace {

using namespace qv::autotracking;
using namespace qv::tracking;
namespace fs = std::filesystem;
using BenchClock = std::chrono::steady_clock;

constexpr std::int64_t kDayStart = 1'767'225'600;  // 2026-01-01T00:00:00Z
constexpr std::int64_t kHour = 3600;
constexpr std::int64_t kDay = 24 * kHour;
constexpr int kDays = 42;
constexpr int kPerDay = 500;

const char* const kApps[] = {"org.kde.kate", "org.kde.konsole", "org.mozilla.firefox", "org.kde.okular",
                             "org.kde.dolphin", "org.gnome.Music"};

qv::Instant second(std::int64_t s) { return qv::Instant::fromSeconds(s); }

double millisSince(BenchClock::time_point start) {
  return std::chrono::duration<double, std::milli>(BenchClock::now() - start).count();
}

std::string eventIdOf(std::int64_t index) { return "linux.x11:" + std::to_string(index); }

// Event `index` of the whole range, over 08:00 to 20:00 of its day.
qv::Instant observedAtOf(std::int64_t index) {
  const std::int64_t day = index / kPerDay;
  const std::int64_t within = index % kPerDay;
  return qv::Instant::fromMicros((kDayStart + day * kDay + 8 * kHour) * 1'000'000 +
                                 within * 12 * kHour * 1'000'000 / kPerDay);
}

RawActivityEvent focus(std::int64_t index) {
  RawActivityEvent e;
  e.eventId = eventIdOf(index);
  e.collectorKey = "linux.x11";
  e.collectorSequence = index + 1;
  e.bootSessionId = "boot-1";
  e.observedAt = observedAtOf(index);
  e.recordedAt = e.observedAt;
  e.normalizationRulesetVersion = "normalization.v2";
  e.eventType = CollectorEventType::focusChanged;
  std::string app = kApps[(index / 7) % 6];
  e.subjectAppId = app;
  e.subjectAppNameRaw = app;
  e.subjectWindowTitleRaw = app + " window " + std::to_string(index % 5);
  e.normalizedSubjectFingerprint = "app:" + app;
  return e;
}

// One profile directory with its stores, cache and facade, built once for
// every benchmark of the run (filling 21k cached frames takes a while).
class FrameWorld {
 public:
  static FrameWorld& instance() {
    static FrameWorld world;
    return world;
  }

  std::shared_ptr<QuillvaneAutotracking>& facade() { return facade_; }
  const QuillvaneAutotrackingAppOnlyConfiguration& configuration() const { return configuration_; }

  std::string cacheKeyOf(std::int64_t index) const {
    return screenshotCacheKeyForEvent("boot-1", "linux.x11", index + 1, eventIdOf(index));
  }

  ScreenshotSideCacheStore openCache() const {
    auto retention = std::chrono::duration_cast<std::chrono::seconds>(configuration_.tuning.screenshotRetention());
    return ScreenshotSideCacheStore::file(configuration_.screenshotIndexFile,
                                          FileScreenshotCacheBackend(configuration_.screenshotDirectory, "jpg"),
                                          retention);
  }

  // The whole range in the projection, as a review of the 42 days leaves it.
  void projectWholeRange() {
    qv::runTask(facade_->materializeReview(end(), {}, second(kDayStart), end()));
  }

  static qv::Instant end() { return second(kDayStart + kDays * kDay); }

 private:
  FrameWorld() {
    files_ = ReviewStorageFiles::under(temp_.path());
    ReviewJournal journal;
    for (std::int64_t i = 0; i < kDays * kPerDay; ++i) journal.day.events.push_back(focus(i));
    importReviewJournal(journal, files_);
    configuration_ = standin::reviewConfiguration(temp_.path(), files_, end());
    fs::create_directories(configuration_.screenshotDirectory);

    const std::string bytes(2048, '\x5a');
    ScreenshotSideCacheStore cache = openCache();
    cache.connection().transaction([&] {
      for (std::int64_t i = 0; i < kDays * kPerDay; ++i) {
        cache.put(standin::capturedFrame(eventIdOf(i), i + 1, observedAtOf(i)), bytes, std::nullopt);
      }
    });
    cache.close();
    facade_ = QuillvaneAutotracking::withHostFactory(configuration_, hosts_.factory());
  }

  qv::test::TempDir temp_;
  ReviewStorageFiles files_;
  QuillvaneAutotrackingAppOnlyConfiguration configuration_;
  standin::StandInHostFactory hosts_;
  std::shared_ptr<QuillvaneAutotracking> facade_;
};

// Runs `ours` then `raw` each iteration, ours being the iteration's time;
// reports both means in milliseconds and the median ratio of the pairs.
// `ours` returns false when its result is not what the run needs.
template <class Ours, class Raw>
void timePairs(benchmark::State& state, const std::string& oursName, const std::string& rawName,
               const std::string& ratioName, Ours ours, Raw raw) {
  qv::bench::PairedRatio ratio;
  double oursMs = 0, rawMs = 0;
  for (auto _ : state) {
    auto started = BenchClock::now();
    if (!ours()) {
      state.SkipWithError((oursName + " did not give what it should").c_str());
      break;
    }
    const double oursTook = millisSince(started);
    started = BenchClock::now();
    raw();
    const double rawTook = millisSince(started);
    state.SetIterationTime(oursTook / 1000.0);
    oursMs += oursTook;
    rawMs += rawTook;
    ratio.add(oursTook, rawTook);
  }
  const double runs = static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
  state.counters[oursName + "_ms"] = oursMs / runs;
  state.counters[rawName + "_ms"] = rawMs / runs;
  ratio.report(state, ratioName, 1.0);
}

void BM_RepresentativeFrameVsResolve(benchmark::State& state) {
  FrameWorld& world = FrameWorld::instance();
  world.projectWholeRange();
  const std::int64_t index = state.range(0) * kPerDay + kPerDay / 2;
  const std::string key = world.cacheKeyOf(index);
  const std::string reference = world.facade()->opaqueFrameReference(key);
  timePairs(
      state, "query", "resolve", "x_vs_resolve",
      [&] {
        QuillvaneAutotrackingRepresentativeFrame frame = qv::runTask(world.facade()->queryRepresentativeFrame(reference));
        benchmark::DoNotOptimize(frame);
        return frame.status == QuillvaneAutotrackingRepresentativeFrameStatus::available;
      },
      [&] {
        ScreenshotSideCacheStore cache = world.openCache();
        std::optional<ScreenshotResolution> resolved = cache.resolve(key);
        cache.close();
        benchmark::DoNotOptimize(resolved);
      });
}

void BM_MaterializeReviewFramesVsBase(benchmark::State& state) {
  FrameWorld& world = FrameWorld::instance();
  const qv::Instant from = second(kDayStart + state.range(0) * kDay);
  const qv::Instant to = from + std::chrono::hours(24);
  timePairs(
      state, "review", "base", "x_vs_base",
      [&] {
        QuillvaneAutotrackingReviewSnapshot review = qv::runTask(world.facade()->materializeReview(to, {}, from, to));
        benchmark::DoNotOptimize(review);
        return !review.reviewDrafts.empty();
      },
      [&] {
        QuillvaneAutotrackingReviewSnapshot base = world.facade()->materializeInternal(to, {}, from, to, {});
        benchmark::DoNotOptimize(base);
      });
}

// First, middle and last day.
BENCHMARK(BM_RepresentativeFrameVsResolve)
    ->Arg(0)
    ->Arg(kDays / 2)
    ->Arg(kDays - 1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(20);
BENCHMARK(BM_MaterializeReviewFramesVsBase)
    ->Arg(kDays / 2)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(10);

}  // namespace

BENCHMARK_MAIN();
