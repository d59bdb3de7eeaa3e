// The tracker screen and the strip read the timeline's status line, overlap
// list and merge plan on every build. On a day of 300 spans (Epochs and
// suggestions, a few overlapping, two neighbouring suggestions selected),
// 1,000 reads of each are timed in pairs against one calculateTimelineOverlaps
// of the same spans, the work one read would repeat without a cache.
// Reported: the median per-pair ratio ("reads_vs_one_scan"), floor 1, target
// within 2: the answers are kept per load, selection and filter.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "bench/common/paired_ratio.h"
#include "bench/common/timeline_controller_peer.h"
#include "quillvane/screens/tracker/timeline/production_day_timeline_controller.h"

namespace {

using namespace qv;
using namespace std::chrono_literals;

constexpr int kSpans = 300;

std::vector<ProductionTimelineSpan> heavyDay(Instant dayStart) {
  std::vector<ProductionTimelineSpan> spans;
  for (int i = 0; i < kSpans; ++i) {
    ProductionTimelineSpan span;
    span.id = "span-" + std::to_string(i);
    span.kind = i % 3 == 0 ? ProductionTimelineSpanKind::epoch : ProductionTimelineSpanKind::suggestion;
    span.start = dayStart + 6h + std::chrono::minutes(3 * i);
    // Every 25th reaches a minute into the next.
    span.end = span.start + (i % 25 == 0 ? 4min : 3min);
    span.title = "Work " + std::to_string(i % 7);
    spans.push_back(std::move(span));
  }
  return spans;
}

void BM_TimelineStatusReads(benchmark::State& state) {
  ValueNotifier<std::shared_ptr<const autotracking::AutotrackingPrivacyPolicy>> policy{
      std::make_shared<const autotracking::AutotrackingPrivacyPolicy>()};
  auto ui = std::make_shared<autotracking::AutotrackingUiState>();
  ui->profileId = "bench";
  ui->explicitlyEnabled = true;
  ui->lifecycle = autotracking::AutotrackingLifecycleState::running;
  ValueNotifier<std::shared_ptr<const autotracking::AutotrackingUiState>> runtime{ui};
  ValueNotifier<autotracking::AutotrackingReviewPresetSelectionState> preset{
      autotracking::AutotrackingReviewPresetSelectionState{}};
  ProductionDayTimelineCollaborators c;
  c.reviewService = autotracking::AutotrackingReviewService::create(policy, nullptr, "bench", nullptr, nullptr);
  c.runtimeState = &runtime;
  c.privacyState = &policy;
  c.reviewPresetState = &preset;
  auto controller = ProductionDayTimelineController::create(std::move(c));
  const Instant dayStart = controller->window().start();
  const std::vector<ProductionTimelineSpan> spans = heavyDay(dayStart);
  ProductionDayTimelineControllerTestPeer::setLoadedSpans(*controller, spans);
  controller->selectSingle("span-1");
  controller->toggleSelection("span-2");

  bench::PairedRatio ratio;
  std::size_t seen = 0;
  for (auto _ : state) {
    // A new load each round, so the first read pays for the cache.
    ProductionDayTimelineControllerTestPeer::setLoadedSpans(*controller, spans);
    const auto readsStart = std::chrono::steady_clock::now();
    for (int i = 0; i < 1000; ++i) {
      benchmark::DoNotOptimize(controller->statusMessage());
      seen += controller->overlaps().size();
      benchmark::DoNotOptimize(controller->mergePlan());
    }
    const auto scanStart = std::chrono::steady_clock::now();
    const auto overlaps = calculateTimelineOverlaps(spans);
    const auto scanEnd = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(overlaps.size());
    ratio.add(std::chrono::duration<double>(scanStart - readsStart).count(),
              std::chrono::duration<double>(scanEnd - scanStart).count());
  }
  benchmark::DoNotOptimize(seen);
  ratio.report(state, "reads_vs_one_scan", 1.0);
  state.counters["spans"] = kSpans;
  state.counters["overlaps"] = static_cast<double>(controller->overlaps().size());
  controller->dispose();
}

BENCHMARK(BM_TimelineStatusReads)->Unit(benchmark::kMicrosecond)->Iterations(200);

}  // namespace

BENCHMARK_MAIN();
