// Ours against the raw library, timed in pairs inside one run. This machine's
// speed (and its disk's flush latency) moves by 2-3x between moments, so the
// reported ratio is the median of the per-pair ratios, not the ratio of sums.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <string>
#include <vector>

namespace qv::bench {

class PairedRatio {
 public:
  void add(double ours, double raw) { ratios_.push_back(raw > 0 ? ours / raw : 0); }

  double median() const {
    if (ratios_.empty()) return 0;
    std::vector<double> sorted = ratios_;
    std::sort(sorted.begin(), sorted.end());
    const std::size_t middle = sorted.size() / 2;
    return sorted.size() % 2 == 1 ? sorted[middle] : (sorted[middle - 1] + sorted[middle]) / 2;
  }

  // `name` (the median), its floor, and the spread of the pairs.
  void report(benchmark::State& state, const std::string& name, double floor) const {
    state.counters[name] = median();
    state.counters["floor"] = floor;
    if (!ratios_.empty()) {
      state.counters["pair_min"] = *std::min_element(ratios_.begin(), ratios_.end());
      state.counters["pair_max"] = *std::max_element(ratios_.begin(), ratios_.end());
    }
  }

 private:
  std::vector<double> ratios_;
};

}  // namespace qv::bench
