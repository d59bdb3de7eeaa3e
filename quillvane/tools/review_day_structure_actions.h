// review_day's structure actions: split, merge, curate and undo, run through
// the session's review service. Undo takes back the latest structure action
// of this run that has not been undone yet.
//
//   split:ID@INSTANT          split suggestion ID at a captured boundary
//   merge:ID,ID[,...][!]      merge a chronological run ("!" confirms a gap
//                             of more than five minutes)
//   curate:ID/CONSTITUENT/OP  OP: exclude_entirely, count_time_only or
//                             count_as_break
//   undo
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/async/task.h"
#include "quillvane/services/autotracking/review/review_service.h"

namespace qv::review_day {

// Whether the action names one of these (its arguments are checked when it runs).
bool isStructureAction(const std::string& action);

// " boundaries=" and the span's boundaries, comma-separated ("-" when none):
// the end of a load line.
std::string boundariesText(const autotracking::AutotrackingReviewSpan& span);

class StructureActions {
 public:
  explicit StructureActions(autotracking::AutotrackingReviewService& service) : service_(service) {}

  // Prints one line about what was done; throws what the service throws,
  // and std::invalid_argument for an action it cannot read.
  void run(const std::string& action);

 private:
  void split(const std::string& arguments);
  void merge(const std::string& arguments);
  void curate(const std::string& arguments);
  void undo();

  autotracking::AutotrackingReviewService& service_;
  std::vector<std::pair<std::string, std::function<Task<void>()>>> undo_;
};

}  // namespace qv::review_day
