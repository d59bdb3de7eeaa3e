// The merge of a contiguous selected run of the day timeline, as the
// inspector previews and confirms it.
#pragma once

#include <string>
#include <vector>

#include "base/time/instant.h"

namespace qv {

// Uncovered time between two neighbouring members.
struct ProductionTimelineMergeGap {
  Instant start;  // the earlier member's end
  Instant end;    // the later member's start
  Duration duration() const { return end - start; }
  bool operator==(const ProductionTimelineMergeGap&) const = default;
};

struct ProductionTimelineMergePlan {
  // The selected spans in start order.
  std::vector<std::string> sourceIds;
  Instant start;
  Instant end;
  std::vector<ProductionTimelineMergeGap> gaps;

  Duration totalUncovered() const {
    Duration total{0};
    for (const auto& gap : gaps) total += gap.duration();
    return total;
  }
  Duration mergedDuration() const { return end - start; }
  // Exactly 300 s of uncovered time still merges without asking again.
  bool requiresAdditionalConfirmation() const { return totalUncovered() > std::chrono::seconds(300); }
  bool operator==(const ProductionTimelineMergePlan&) const = default;
};

}  // namespace qv
