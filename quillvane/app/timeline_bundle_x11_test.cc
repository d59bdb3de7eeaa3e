// The day timeline in the real bundle, as a person meets it: a fresh local
// profile, capture off, whose raw journal holds a scripted morning of
// today (written by the capture writer, the capture_sim child, while the
// bundle is closed). Everything is done with the pointer and the keyboard
// through XTest (xdotool); the widgets are found on the accessibility bus.
#include <gio/gio.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/process/run_process.h"
#include "base/async/run.h"
#include "quillvane/app/testing/bundle_driver.h"
#include "quillvane/app/testing/store_rows.h"
#include "quillvane/app/testing/scripted_morning.h"
#include "quillvane/app/testing/timeline_morning_bundle.h"
#include "testing/fakes/temp_dir.h"
#include "testing/test_paths.h"

namespace qv {
namespace {

namespace fs = std::filesystem;
using test::Accessibility;
using test::Bundle;
using test::inspect;
using test::isoUtc;
using test::kMorning;
using test::kMorningHour;
using test::kMorningMinute;
using test::kLabel;
using test::kPushButton;
using test::kText;
using test::movePointer;
using test::Node;
using test::runXdotool;
using test::waitForReadySnapshot;
using test::X11Client;
using test::clockOf;
using test::morningAt;
using test::startsWith;
using test::todayAt;

constexpr unsigned kDrawingArea = 18;
constexpr unsigned kRadioButton = 44;

struct LiveEpoch {
  std::string title;
  bool deleted = false;
};

std::vector<LiveEpoch> epochRows(const fs::path& database) {
  std::vector<LiveEpoch> rows;
  for (const test::StoreRow& row : test::storeRows(database, "SELECT title, coalesce(is_deleted, 0) FROM epochs")) {
    rows.push_back({row[0], row[1] != "0"});
  }
  return rows;
}

class TimelineBundle : public test::TimelineMorningBundle {};

TEST_F(TimelineBundle, AScriptedMorningIsReviewedCreatedIntoDismissedAndZoomedByPointerAndKeys) {
  ASSERT_NO_FATAL_FAILURE(prepareProfileWithMorning());
  Bundle bundle(environment("morning.sock"));
  Accessibility a11y;
  ASSERT_NO_FATAL_FAILURE(openMorning(bundle, "morning.sock", a11y));

  // The suggestions, the night before them as one compressed gap, the now line.
  EXPECT_TRUE(a11y.waitFor(kPushButton, blockAt("Suggestion", morningAt(40), morningAt(90)))) << a11y.describe();
  EXPECT_TRUE(a11y.find(kPushButton, blockAt("Suggestion", morningAt(180), morningAt(200)))) << a11y.describe();
  EXPECT_TRUE(a11y.find(kPushButton, blockAt("Suggestion", morningAt(240), morningAt(240) + 1))) << a11y.describe();
  EXPECT_TRUE(a11y.find(kPushButton, [](const std::string& name) {
    return name.find(" to " + clockOf(morningAt(40))) != std::string::npos &&
           name.ends_with(", 2h 10m, compressed time. Activate to expand.");
  })) << "the night from midnight to 02:10 is not one compressed gap in\n" << a11y.describe();
  EXPECT_TRUE(a11y.waitFor(kDrawingArea, "Current time")) << "no current-time line in\n" << a11y.describe();

  // A drag over free time opens the editor; Create adds the Epoch; Undo takes it away.
  const std::string title = "Write the release summary";
  ASSERT_NO_FATAL_FAILURE(createEntryBetweenSuggestions(a11y, title));
  EXPECT_TRUE(a11y.waitFor(kLabel, "Time entry created")) << a11y.describe();
  EXPECT_TRUE(a11y.waitFor(kPushButton, startsWith("Epoch, " + title + ", "))) << a11y.describe();
  ASSERT_NO_FATAL_FAILURE(test::clickOn(a11y, kPushButton, "Undo"));
  EXPECT_TRUE(a11y.waitUntilGone(kPushButton, startsWith("Epoch, " + title))) << a11y.describe();
  EXPECT_TRUE(Accessibility::eventually([&] {
    for (const LiveEpoch& row : epochRows(database_)) {
      if (row.title == title && !row.deleted) return false;
    }
    return true;
  })) << "the undone entry is still stored";

  // Dismiss a suggestion from the inspector, then Undo brings it back.
  const auto first = blockAt("Suggestion", morningAt(40), morningAt(90));
  std::optional<Node> block = wheelToBlock(a11y, first);
  ASSERT_TRUE(block) << a11y.describe();
  ASSERT_NO_FATAL_FAILURE(test::clickOn(a11y, *block));
  // The profile's first selection explains the inspector first.
  ASSERT_NO_FATAL_FAILURE(test::skipInspectorStep(a11y));
  ASSERT_NO_FATAL_FAILURE(test::clickOn(a11y, kPushButton, "Dismiss"));
  EXPECT_TRUE(a11y.waitFor(kLabel, "Suggestion dismissed \u00b7 50m")) << a11y.describe();
  EXPECT_TRUE(a11y.waitUntilGone(kPushButton, first)) << "the dismissed suggestion stays";
  ASSERT_NO_FATAL_FAILURE(test::clickOn(a11y, kPushButton, "Undo"));
  EXPECT_TRUE(a11y.waitFor(kPushButton, first)) << "Undo did not bring the suggestion back in\n" << a11y.describe();

  // Control + wheel up over the strip zooms in one level.
  block = wheelToBlock(a11y, first);
  ASSERT_TRUE(block);
  const std::array<int, 4> box = boxOf(a11y, *block);
  ASSERT_TRUE(movePointer(box[0] + box[2] / 2, box[1] + box[3] + 4));
  ASSERT_TRUE(runXdotool({"keydown", "ctrl"}));
  ASSERT_TRUE(runXdotool({"click", "4"}));
  ASSERT_TRUE(runXdotool({"keyup", "ctrl"}));
  EXPECT_TRUE(a11y.waitFor(kLabel, "Current timeline zoom: 125 percent")) << a11y.describe();
  ASSERT_TRUE(runXdotool({"keydown", "ctrl"}));
  ASSERT_TRUE(runXdotool({"click", "5"}));
  ASSERT_TRUE(runXdotool({"click", "5"}));
  ASSERT_TRUE(runXdotool({"keyup", "ctrl"}));
  EXPECT_TRUE(a11y.waitFor(kLabel, "Current timeline zoom: 78 percent")) << a11y.describe();
  close(bundle);
}

TEST_F(TimelineBundle, ACreatedEntryOutlivesChoosingFlowAndARestart) {
  ASSERT_NO_FATAL_FAILURE(prepareProfileWithMorning());
  const std::string title = "Plan the next release";
  {
    Bundle bundle(environment("flow.sock"));
    Accessibility a11y;
    ASSERT_NO_FATAL_FAILURE(openMorning(bundle, "flow.sock", a11y));

    ASSERT_NO_FATAL_FAILURE(createEntryBetweenSuggestions(a11y, title));
    EXPECT_TRUE(a11y.waitFor(kPushButton, startsWith("Epoch, " + title + ", "))) << a11y.describe();

    // The preset picker's menu, then "Flow": the timeline says it updates.
    std::optional<Node> picker;
    ASSERT_TRUE(Accessibility::eventually([&] {
      for (const Node& node : a11y.read()) {
        if (node.name == "Review preset: Balanced") picker = node;
      }
      return picker.has_value();
    })) << a11y.describe();
    ASSERT_NO_FATAL_FAILURE(test::clickOn(a11y, *picker));
    std::optional<Node> flow = a11y.waitFor(kRadioButton, startsWith("Flow. "));
    ASSERT_TRUE(flow) << "the picker's menu shows no Flow in\n" << a11y.describe();
    ASSERT_NO_FATAL_FAILURE(test::clickOn(a11y, *flow));
    bool updating = false;
    const bool changed = Accessibility::eventually([&] {
      for (const Node& node : a11y.read()) {
        if (node.name == "Updating timeline") updating = true;
        if (node.name == "Review preset: Flow") return true;
      }
      return false;
    });
    // The overlay shows only while the switch runs, which can be shorter
    // than one read of the accessibility tree; its look and texts are in
    // the timeline-updating screenshots.
    RecordProperty("updatingOverlaySeen", updating ? "yes" : "no");
    EXPECT_TRUE(changed) << a11y.describe();
    EXPECT_TRUE(a11y.waitUntilGone(kLabel, [](const std::string& name) { return name == "Updating timeline"; }));
    EXPECT_TRUE(a11y.waitFor(kPushButton, startsWith("Suggestion, "))) << "the reloaded day shows no suggestion in\n"
                                                                       << a11y.describe();
    EXPECT_TRUE(a11y.waitFor(kPushButton, startsWith("Epoch, " + title + ", "))) << "the reload lost the entry";
    close(bundle);
  }
  {
    Bundle bundle(environment("again.sock"));
    Accessibility a11y;
    ASSERT_NO_FATAL_FAILURE(openMorning(bundle, "again.sock", a11y));
    EXPECT_TRUE(a11y.waitFor(kPushButton, startsWith("Epoch, " + title + ", "))) << "the entry is gone after a restart in\n"
                                                                                   << a11y.describe();
    EXPECT_TRUE(Accessibility::eventually([&] {
      for (const Node& node : a11y.read()) {
        if (node.name == "Review preset: Flow") return true;
      }
      return false;
    })) << "the chosen preset was not kept";
    close(bundle);
  }
  int live = 0;
  for (const LiveEpoch& row : epochRows(database_)) live += row.title == title && !row.deleted ? 1 : 0;
  EXPECT_EQ(live, 1);
}

}  // namespace
}  // namespace qv
