// The day summaries of a month grid against one sort of their inputs.
//
// BM_MonthGridSummaries: the 42 days of the March 2026 grid (weeks from
// Sunday, Europe/Berlin, so the range holds a 23-hour day) are cut from one
// range read of 10,000 intervals (4,000 accepted, 3,000 suggested, 1,000
// breaks, 1,000 confirmed idle, 1,000 activity choices; 1 to 90 minutes
// each, spread over the whole range) and 20 capture gaps: clipping, the
// strip portions, union lengths, counts and coverage of every day. The
// floor copies the same 10,000 intervals and sorts them by start once, the
// least any per-day cut that needs ordered runs could cost.
//
// Each iteration times ours and the floor back to back; the reported ratio
// is the median of the pairs (bench/common/paired_ratio.h). Target: below 10.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <random>
#include <vector>

#include "bench/common/paired_ratio.h"
#include "quillvane/screens/tracker/timeline/timeline_day_summaries.h"
#include "quillvane/screens/tracker/timeline/timeline_period_selection.h"

namespace qv {
namespace {

using autotracking::AutotrackingCaptureGap;
using autotracking::AutotrackingEvidenceInterval;
using autotracking::AutotrackingRangeSummaryInputs;
using Clock = std::chrono::steady_clock;

constexpr int kIntervals = 10'000;

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

struct Fixture {
  std::vector<CalendarDate> days;
  AutotrackingRangeSummaryInputs inputs;
  std::vector<AutotrackingCaptureGap> gaps;
  std::vector<AutotrackingEvidenceInterval> all;
  Instant asOf;
};

Fixture fixture() {
  Fixture f;
  f.days = TimelinePeriodSelection(TimelineResolution::month, CalendarDate{2026, 3, 15}, 7).monthGridDays();
  const Instant start = localMidnight(f.days.front());
  const Instant end = localMidnight(calendarDayOffset(f.days.back(), 1));
  f.asOf = end;
  std::mt19937_64 random(42);
  std::uniform_int_distribution<std::int64_t> at(0, (end - start).count() - 1);
  std::uniform_int_distribution<int> minutes(1, 90);
  auto interval = [&] {
    const Instant from = start + Duration(at(random));
    return AutotrackingEvidenceInterval{from, std::min(end, from + std::chrono::minutes(minutes(random)))};
  };
  const std::pair<std::vector<AutotrackingEvidenceInterval>*, int> lists[] = {
      {&f.inputs.committedWork, 4000}, {&f.inputs.suggestedWork, 3000}, {&f.inputs.breaks, 1000},
      {&f.inputs.confirmedIdle, 1000}, {&f.inputs.unresolvedHiddenActivity, 1000}};
  for (const auto& [list, count] : lists) {
    for (int i = 0; i < count; ++i) list->push_back(interval());
    f.all.insert(f.all.end(), list->begin(), list->end());
  }
  f.inputs.freshness = autotracking::AutotrackingProjectionFreshness{end, end};
  for (int i = 0; i < 20; ++i) {
    const AutotrackingEvidenceInterval gap = interval();
    f.gaps.push_back({gap.startAt, gap.endAt});
  }
  return f;
}

void BM_MonthGridSummaries(benchmark::State& state) {
  const Fixture f = fixture();
  if (f.all.size() != kIntervals) state.SkipWithError("the fixture lost intervals");
  bench::PairedRatio ratio;
  for (auto _ : state) {
    const Clock::time_point oursStart = Clock::now();
    std::vector<TimelineDaySummary> summaries = buildTimelineDaySummaries(f.days, f.inputs, f.gaps, f.asOf, f.asOf);
    benchmark::DoNotOptimize(summaries.data());
    const double ours = secondsSince(oursStart);
    if (summaries.size() != 42) state.SkipWithError("not a month grid");

    const Clock::time_point floorStart = Clock::now();
    std::vector<AutotrackingEvidenceInterval> sorted = f.all;
    std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.startAt < b.startAt; });
    benchmark::DoNotOptimize(sorted.data());
    const double floor = secondsSince(floorStart);
    ratio.add(ours, floor);
  }
  ratio.report(state, "summaries_over_one_sort", 10.0);
}
BENCHMARK(BM_MonthGridSummaries)->Unit(benchmark::kMicrosecond)->Iterations(200);

}  // namespace
}  // namespace qv

int main(int argc, char** argv) {
  // The grid holds Berlin's spring change whatever the machine's zone.
  setenv("TZ", "Europe/Berlin", 1);
  tzset();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
