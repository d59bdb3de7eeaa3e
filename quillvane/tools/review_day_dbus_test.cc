// review_day over a scripted day of capture, run as a user would: a fresh
// data root, the capture written through the capture writer, the day loaded
// (and its suggestions split and the split undone) through the session's
// review service with the real review source.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "base/async/run.h"
#include "base/process/run_process.h"
#include "testing/fakes/temp_dir.h"
#include "testing/test_paths.h"

namespace qv {
namespace {

class ReviewDayTool : public ::testing::Test {
 protected:
  ProcessResult run(std::vector<std::string> arguments) {
    ProcessSpec spec{(qv::testing::buildDirectory() / "tools" / "review_day").string(), "--data-root",
                     (temp.path() / "root").string()};
    for (auto& argument : arguments) spec.argv.push_back(std::move(argument));
    // The review runtime is built for an X11 session; reviewing reads only
    // the journal, so no display is opened.
    spec.environment["XDG_SESSION_TYPE"] = "x11";
    spec.environment["XDG_CURRENT_DESKTOP"] = "XFCE";
    spec.environment["XDG_SESSION_ID"] = "c2";
    spec.environment["WAYLAND_DISPLAY"] = std::nullopt;
    if (zone) spec.environment["TZ"] = *zone;
    spec.timeout = std::chrono::seconds(120);
    return runTask(runProcess(std::move(spec)));
  }
  static std::vector<std::string> linesStarting(const std::string& output, const std::string& prefix) {
    std::vector<std::string> lines;
    std::size_t at = 0;
    while (at < output.size()) {
      const std::size_t end = output.find('\n', at);
      const std::string line = output.substr(at, end == std::string::npos ? std::string::npos : end - at);
      if (line.rfind(prefix, 0) == 0) lines.push_back(line);
      if (end == std::string::npos) break;
      at = end + 1;
    }
    return lines;
  }

  // The suggestion lines of each load, in order.
  static std::vector<std::vector<std::string>> loads(const std::string& output) {
    std::vector<std::vector<std::string>> found;
    for (const std::string& line : linesStarting(output, "")) {
      if (line.starts_with("status ")) found.emplace_back();
      if (line.starts_with("suggestion ") && !found.empty()) found.back().push_back(line);
    }
    return found;
  }
  // The index-th of the line's space-separated fields.
  static std::string field(const std::string& line, int index) {
    std::size_t at = 0;
    for (int i = 0; i < index; ++i) at = line.find(' ', at) + 1;
    return line.substr(at, line.find(' ', at) - at);
  }

  test::TempDir temp;
  // The tool's local zone; the inherited one when absent.
  std::optional<std::string> zone;
  std::string script =
      (qv::testing::sourceDirectory() / "quillvane/services/autotracking/review/testdata/review_day.jsonl").string();
};

TEST_F(ReviewDayTool, TheScriptedDayLoadsTheSameSuggestionsEveryTime) {
  const ProcessResult first = run({"--capture", script, "2025-03-04", "load", "load"});
  ASSERT_EQ(first.exit.exitCode, 0) << first.standardOutput << first.standardError;
  ASSERT_EQ(linesStarting(first.standardOutput, "profile p_").size(), 1u) << first.standardOutput;
  EXPECT_EQ(linesStarting(first.standardOutput, "status "),
            (std::vector<std::string>{"status ready", "status ready"}));
  const std::vector<std::string> suggestions = linesStarting(first.standardOutput, "suggestion ");
  ASSERT_FALSE(suggestions.empty()) << first.standardOutput;
  ASSERT_EQ(suggestions.size() % 2, 0u);
  const std::vector<std::string> once(suggestions.begin(), suggestions.begin() + suggestions.size() / 2);
  const std::vector<std::string> again(suggestions.begin() + suggestions.size() / 2, suggestions.end());
  EXPECT_EQ(again, once);
  for (const std::string& line : once) {
    EXPECT_NE(line.find(" 2025-03-04T"), std::string::npos) << line;
    EXPECT_NE(line.find(" ended "), std::string::npos) << "a past day runs nothing: " << line;
  }
  EXPECT_EQ(linesStarting(first.standardOutput, "counter projected_suggestions ").size(), 2u);

  const ProcessResult later = run({"2025-03-04", "load", "summary:2025-03-01/2025-03-31"});
  ASSERT_EQ(later.exit.exitCode, 0) << later.standardOutput << later.standardError;
  EXPECT_EQ(linesStarting(later.standardOutput, "profile "), linesStarting(first.standardOutput, "profile "));
  EXPECT_EQ(linesStarting(later.standardOutput, "suggestion "), once) << "a new session of the same profile";
  EXPECT_EQ(linesStarting(later.standardOutput, "suggested ").size(), once.size());
  EXPECT_EQ(linesStarting(later.standardOutput, "suggested_count "),
            std::vector<std::string>{"suggested_count " + std::to_string(once.size())});
}

TEST_F(ReviewDayTool, DaysPrintsOneSummaryLinePerLocalDay) {
  zone = "UTC";
  const ProcessResult result = run({"--capture", script, "2025-03-04", "load", "days:2025-03-02/2025-03-08"});
  ASSERT_EQ(result.exit.exitCode, 0) << result.standardOutput << result.standardError;
  const std::vector<std::string> days = linesStarting(result.standardOutput, "day ");
  ASSERT_EQ(days.size(), 7u) << result.standardOutput;
  const std::vector<std::string> suggestions = linesStarting(result.standardOutput, "suggestion ");
  ASSERT_FALSE(suggestions.empty());
  for (std::size_t i = 0; i < days.size(); ++i) {
    const std::string& line = days[i];
    EXPECT_EQ(field(line, 1), "2025-03-0" + std::to_string(2 + i)) << line;
    // The scripted capture's projection reaches only into the 4th, short
    // of the week's end, which is the as-of instant of a past week.
    EXPECT_EQ(field(line, 2), "unknown") << line;
    EXPECT_NE(line.find(" accepted=0 "), std::string::npos) << line;
    if (i == 2) {
      EXPECT_EQ(line.find(" suggested=0 "), std::string::npos) << "the scripted day has suggestions: " << line;
      EXPECT_EQ(field(line, 8), "unresolved=" + std::to_string(suggestions.size())) << line;
    } else {
      EXPECT_EQ(field(line, 4), "suggested=0") << line;
      EXPECT_EQ(field(line, 8), "unresolved=0") << line;
      EXPECT_EQ(field(line, 10), "portions=") << line;
    }
  }

  const ProcessResult refused = run({"2025-03-04", "days:2025-01-01/2025-03-08"});
  EXPECT_EQ(refused.exit.exitCode, 1);
  EXPECT_NE(refused.standardOutput.find("failed: A summary window must be a bounded period."), std::string::npos)
      << refused.standardOutput;
}

TEST_F(ReviewDayTool, EachEditPrintsWhatItWroteAndUndoTakesItBack) {
  const ProcessResult first = run({"--capture", script, "2025-03-04", "load"});
  ASSERT_EQ(first.exit.exitCode, 0) << first.standardOutput << first.standardError;
  const std::vector<std::string> shown = linesStarting(first.standardOutput, "suggestion ");
  ASSERT_FALSE(shown.empty()) << first.standardOutput;
  const std::string id = shown.front().substr(11, shown.front().find(' ', 11) - 11);

  const ProcessResult accepted = run({"2025-03-04", "load", "accept:" + id, "undo", "load"});
  ASSERT_EQ(accepted.exit.exitCode, 0) << accepted.standardOutput << accepted.standardError;
  const std::vector<std::string> epochs = linesStarting(accepted.standardOutput, "epoch ");
  ASSERT_EQ(epochs.size(), 1u) << accepted.standardOutput;
  EXPECT_EQ(epochs[0].size(), 6u + 36u) << "epoch <uuid>";
  EXPECT_EQ(linesStarting(accepted.standardOutput, "undone"), std::vector<std::string>{"undone"});
  const std::vector<std::string> after = linesStarting(accepted.standardOutput, "suggestion ");
  EXPECT_EQ(std::vector<std::string>(after.begin() + shown.size(), after.end()), shown) << "the suggestion is back";

  const ProcessResult edits = run({"2025-03-04", "load", "accept:" + id + "/Renamed", "load",
                                   "delete:" + epochs[0].substr(6), "undo", "create:23:00/23:30/Late", "undo"});
  ASSERT_EQ(edits.exit.exitCode, 0) << edits.standardOutput << edits.standardError;
  EXPECT_EQ(linesStarting(edits.standardOutput, "epoch ").size(), 2u) << edits.standardOutput;
  EXPECT_EQ(linesStarting(edits.standardOutput, "epoch ")[0], epochs[0]) << "the same derived Epoch again";
  EXPECT_EQ(linesStarting(edits.standardOutput, "deleted "), std::vector<std::string>{"deleted " + epochs[0].substr(6)});
  EXPECT_EQ(linesStarting(edits.standardOutput, "undone").size(), 2u) << edits.standardOutput;

  const ProcessResult dismissed = run({"2025-03-04", "load", "dismiss:" + id});
  EXPECT_EQ(dismissed.exit.exitCode, 1) << "an accepted suggestion is not pending";
  EXPECT_NE(dismissed.standardOutput.find("failed: Pending suggestion not found."), std::string::npos)
      << dismissed.standardOutput;
}

TEST_F(ReviewDayTool, UndoWithoutAnEditFails) {
  const ProcessResult result = run({"2025-03-04", "undo"});
  EXPECT_EQ(result.exit.exitCode, 1);
  EXPECT_NE(result.standardOutput.find("failed: Nothing to undo."), std::string::npos) << result.standardOutput;
}

TEST_F(ReviewDayTool, AnUnknownActionIsAUsageError) {
  const ProcessResult result = run({"2025-03-04", "reload"});
  EXPECT_EQ(result.exit.exitCode, 2);
}

TEST_F(ReviewDayTool, ASplitShowsTwoSuggestionsAndItsUndoOneAgain) {
  const ProcessResult first = run({"--capture", script, "2025-03-04", "load"});
  ASSERT_EQ(first.exit.exitCode, 0) << first.standardOutput << first.standardError;
  std::string id, boundary, start, end;
  const std::vector<std::vector<std::string>> before = loads(first.standardOutput);
  ASSERT_FALSE(before.empty()) << first.standardOutput;
  for (const std::string& line : before[0]) {
    const std::string boundaries = line.substr(line.rfind(" boundaries=") + 12);
    if (boundaries == "-") continue;
    id = field(line, 1);
    start = field(line, 2);
    end = field(line, 3);
    boundary = boundaries.substr(0, boundaries.find(','));
    break;
  }
  ASSERT_FALSE(id.empty()) << "no suggestion with a boundary: " << first.standardOutput;

  const ProcessResult edited = run({"2025-03-04", "load", "split:" + id + "@" + boundary, "load", "undo", "load"});
  ASSERT_EQ(edited.exit.exitCode, 0) << edited.standardOutput << edited.standardError;
  const std::vector<std::vector<std::string>> shown = loads(edited.standardOutput);
  ASSERT_EQ(shown.size(), 3u) << edited.standardOutput;
  // The suggestion lines that lie within the split suggestion's range.
  auto within = [&](const std::vector<std::string>& load) {
    std::vector<std::string> ranges;
    for (const std::string& line : load) {
      if (field(line, 2) >= start && field(line, 3) <= end) ranges.push_back(field(line, 2) + "/" + field(line, 3));
    }
    return ranges;
  };
  EXPECT_EQ(within(shown[0]), std::vector<std::string>{start + "/" + end});
  EXPECT_EQ(within(shown[1]), (std::vector<std::string>{start + "/" + boundary, boundary + "/" + end}));
  EXPECT_EQ(within(shown[2]), std::vector<std::string>{start + "/" + end});
  EXPECT_EQ(shown[2], shown[0]);
  EXPECT_EQ(shown[1].size(), shown[0].size() + 1);
}

TEST_F(ReviewDayTool, AStructureEditTheServiceRefusesEndsTheRunWithItsSentence) {
  const ProcessResult result = run({"--capture", script, "2025-03-04", "load", "merge:nope,other", "load"});
  EXPECT_EQ(result.exit.exitCode, 1);
  EXPECT_NE(result.standardOutput.find("failed: Every selected pending suggestion is required."), std::string::npos)
      << result.standardOutput;
  EXPECT_EQ(run({"2025-03-04", "undo"}).exit.exitCode, 1) << "nothing to undo";
}

TEST_F(ReviewDayTool, TheNotePromptOfAnAcceptedEpochCarriesItsEvidenceAndNoTitle) {
  const ProcessResult loaded = run({"--capture", script, "2025-03-04", "load"});
  ASSERT_EQ(loaded.exit.exitCode, 0) << loaded.standardOutput << loaded.standardError;
  const std::vector<std::string> suggestions = linesStarting(loaded.standardOutput, "suggestion ");
  ASSERT_FALSE(suggestions.empty()) << loaded.standardOutput;
  const std::string id = field(suggestions.front(), 1);

  const ProcessResult prompt =
      run({"2025-03-04", "load", "accept:" + id + "/Secret client work @ACME", "note-prompt:last"});
  ASSERT_EQ(prompt.exit.exitCode, 0) << prompt.standardOutput << prompt.standardError;
  const std::string& out = prompt.standardOutput;
  const std::vector<std::string> included = linesStarting(out, "activity_evidence_included_count: ");
  ASSERT_EQ(included.size(), 1u) << out;
  EXPECT_GE(std::stoi(included[0].substr(std::string("activity_evidence_included_count: ").size())), 1) << out;
  EXPECT_EQ(linesStarting(out, "base-instructions").size(), 1u);
  ASSERT_EQ(linesStarting(out, "prompt-length ").size(), 1u);
  EXPECT_GT(std::stoi(field(linesStarting(out, "prompt-length ")[0], 1)), 1000);
  EXPECT_EQ(out.find("Secret client"), std::string::npos) << "the Epoch's title is never sent";
  EXPECT_NE(out.find("time_range_utc: 2025-03-04T"), std::string::npos) << out;

  EXPECT_EQ(run({"2025-03-04", "note-prompt:last"}).exit.exitCode, 1) << "no acceptance in that run";
}

}  // namespace
}  // namespace qv
