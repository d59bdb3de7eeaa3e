// The all-or-nothing run of a multi-item deletion and its rollback.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "base/async/run.h"
#include "quillvane/screens/tracker/timeline/production_day_timeline_controller_review.h"

namespace qv::timeline_review {
namespace {

struct TimelineUndoCase {
  const char* name;
  std::vector<std::string> items;
  std::set<std::string> failingSteps;
  std::set<std::string> failingUndos;
  bool newestFirst;
  std::vector<std::string> expectedUndos;
  std::string expectedError;
};

TEST(TimelineUndo, ADeletionThatFailsUndoesEveryHandledItemAndReportsTheFirstFailure) {
  const std::vector<TimelineUndoCase> cases = {
      {"all succeed", {"a", "b", "c"}, {}, {}, false, {}, ""},
      {"the second of three fails: the first comes back", {"a", "b", "c"}, {"b"}, {}, false, {"a"}, "step b"},
      {"dismissals are restored newest first", {"a", "b", "c"}, {"c"}, {}, true, {"b", "a"}, "step c"},
      {"a failing restore does not stop the others", {"a", "b", "c", "d"}, {"d"}, {"a"}, false, {"a", "b", "c"},
       "step d"},
      {"the first item failing needs no rollback", {"a", "b"}, {"a"}, {}, false, {}, "step a"},
  };
  for (const TimelineUndoCase& c : cases) {
    std::vector<std::string> steps;
    std::vector<std::string> undos;
    std::function<Task<void>(const std::string&)> step = [&](const std::string& item) -> Task<void> {
      steps.push_back(item);
      if (c.failingSteps.contains(item)) throw std::runtime_error("step " + item);
      co_return;
    };
    std::function<Task<void>(const std::string&)> undo = [&](const std::string& item) -> Task<void> {
      undos.push_back(item);
      if (c.failingUndos.contains(item)) throw std::runtime_error("undo " + item);
      co_return;
    };
    std::string error;
    try {
      runTask(runAllOrRollBack(c.items, step, undo, c.newestFirst));
    } catch (const std::exception& failure) {
      error = failure.what();
    }
    EXPECT_EQ(error, c.expectedError) << c.name;
    EXPECT_EQ(undos, c.expectedUndos) << c.name;
    if (!c.expectedError.empty()) {
      EXPECT_EQ(steps.back(), c.expectedError.substr(5)) << c.name << ": nothing after it";
    }
  }
}

}  // namespace
}  // namespace qv::timeline_review
