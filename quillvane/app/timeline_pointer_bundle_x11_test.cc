// The timeline in the real bundle through the pointer alone (xdotool on the
// real window), on the scripted morning: the inspector's Accept and "Save and
// accept" clicked, each writing an Epoch with its title and the suggestion's
// times, shown in the list view; the hover card's time and frame badges
// drawn, and its time following the pointer into free time and across an
// expanded gap; an edge dragged into a compressed gap stopping at its border;
// a swept entry stored in whole minutes.

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "quillvane/app/testing/bundle_driver.h"
#include "quillvane/app/testing/store_rows.h"
#include "quillvane/app/testing/scripted_morning.h"
#include "quillvane/app/testing/screen_colour.h"
#include "quillvane/app/testing/timeline_morning_bundle.h"

namespace qv::pointer_bundle_test {
namespace {

namespace fs = std::filesystem;
using test::Accessibility;
using test::Bundle;
using test::clockOf;
using test::kLabel;
using test::kMenuItem;
using test::kPushButton;
using test::kText;
using test::kToggleButton;
using test::localClockOf;
using test::morningAt;
using test::movePointer;
using test::Node;
using test::runXdotool;
using test::screenPixels;
using test::startsWith;

constexpr unsigned kStatusBar = test::kStatusBar;
// Wide enough for the strip beside the inspector.
constexpr int kWindowWidth = 1000;

struct StoredEpoch {
  std::string title;
  std::int64_t start = 0;
  std::int64_t end = 0;
};

// The live Epochs of the entry database, read as another process reads it.
std::vector<StoredEpoch> storedEpochs(const fs::path& database) {
  std::vector<StoredEpoch> rows;
  for (const test::StoreRow& row : test::storeRows(
           database, "SELECT title, start, coalesce(\"end\", 0) FROM epochs WHERE coalesce(is_deleted, 0) = 0")) {
    rows.push_back({row[0], std::stoll(row[1]), std::stoll(row[2])});
  }
  return rows;
}

// The minutes of the local clock a card writes ("Pointing at 09:40 (UTC+…)").
std::optional<int> minutesOfDay(const std::string& text) {
  const std::size_t colon = text.find(':');
  if (colon == std::string::npos || colon < 2) return std::nullopt;
  return std::atoi(text.substr(colon - 2, 2).c_str()) * 60 + std::atoi(text.substr(colon + 1, 2).c_str());
}

int localMinutes(std::int64_t seconds) {
  const std::string clock = clockOf(seconds);
  return std::atoi(clock.substr(0, 2).c_str()) * 60 + std::atoi(clock.substr(3, 2).c_str());
}

class TimelinePointerBundle : public test::TimelineMorningBundle {
 protected:
  // A click a quarter down the block, away from its captured boundaries.
  void clickBlock(Accessibility& a11y, const std::function<bool(const std::string&)>& block) {
    std::optional<Node> node = wheelToBlock(a11y, block);
    ASSERT_TRUE(node) << "the block never showed in\n" << a11y.describe();
    const std::array<int, 4> box = boxOf(a11y, *node);
    ASSERT_TRUE(movePointer(box[0] + box[2] / 2, box[1] + box[3] / 4));
    ASSERT_TRUE(runXdotool({"click", "1"}));
  }

  void select(Accessibility& a11y, const std::function<bool(const std::string&)>& block) {
    const auto selected = [&](const Node& node) { return node.selected && block(node.name); };
    if (a11y.find(kPushButton, selected)) return;
    ASSERT_NO_FATAL_FAILURE(clickBlock(a11y, block));
    ASSERT_TRUE(a11y.waitFor(kPushButton, selected)) << "the click selected nothing in\n" << a11y.describe();
  }

  // What the "Pointing at" line of the hover slot says now, empty without one.
  std::string pointing(Accessibility& a11y) {
    for (const Node& node : a11y.read()) {
      if (node.role == kLabel && node.name.starts_with("Pointing at ")) return node.name;
    }
    return "";
  }

  // Waits until the hover slot points within a minute of `expected` (minutes of the day).
  bool pointsNear(Accessibility& a11y, int expected, std::string& seen) {
    return Accessibility::eventually([&] {
      seen = pointing(a11y);
      const std::optional<int> at = minutesOfDay(seen);
      return at && std::abs(*at - expected) <= 1;
    });
  }
};

TEST_F(TimelinePointerBundle, TheInspectorsAcceptAndSaveAndAcceptWriteEpochsWhenClicked) {
  ASSERT_NO_FATAL_FAILURE(prepareProfileWithMorning());
  Bundle bundle(environment("accept.sock"));
  Accessibility a11y;
  ASSERT_NO_FATAL_FAILURE(openMorning(bundle, "accept.sock", a11y, kWindowWidth));
  const auto browser = blockAt("Suggestion", morningAt(40), morningAt(90));
  const auto later = blockAt("Suggestion", morningAt(180), morningAt(200));

  ASSERT_NO_FATAL_FAILURE(select(a11y, browser));
  ASSERT_NO_FATAL_FAILURE(test::skipInspectorStep(a11y));
  // Two buttons of their own, side by side.
  std::optional<Node> accept = a11y.waitFor(kPushButton, "Accept");
  std::optional<Node> saveAccept = a11y.waitFor(kPushButton, "Save and accept");
  ASSERT_TRUE(accept && saveAccept) << a11y.describe();
  EXPECT_NE(boxOf(a11y, *accept), boxOf(a11y, *saveAccept));
  std::optional<Node> field = a11y.waitFor(kText, "Title");
  ASSERT_TRUE(field) << a11y.describe();
  const std::string title = a11y.textOf(*field);
  ASSERT_FALSE(title.empty());

  ASSERT_NO_FATAL_FAILURE(test::clickOn(a11y, *accept));
  EXPECT_TRUE(a11y.waitFor(kLabel, "Suggestion accepted")) << a11y.describe();
  ASSERT_TRUE(a11y.waitFor(kPushButton, blockAt("Epoch", morningAt(40), morningAt(90))))
      << "the click on Accept wrote no Epoch in\n" << a11y.describe();
  EXPECT_FALSE(a11y.find(kPushButton, browser)) << "the accepted suggestion still shows";

  // Retitled by typing, then "Save and accept".
  ASSERT_NO_FATAL_FAILURE(select(a11y, later));
  const std::string retitled = "Release checklist";
  field = a11y.waitFor(kText, "Title");
  ASSERT_TRUE(field) << a11y.describe();
  ASSERT_NO_FATAL_FAILURE(test::clickOn(a11y, *field));
  ASSERT_TRUE(runXdotool({"key", "--clearmodifiers", "ctrl+a"}));
  ASSERT_TRUE(runXdotool({"type", "--delay", "30", retitled}));
  ASSERT_TRUE(Accessibility::eventually([&] { return a11y.textOf(*field) == retitled; }));
  ASSERT_NO_FATAL_FAILURE(test::clickOn(a11y, kPushButton, "Save and accept"));
  ASSERT_TRUE(a11y.waitFor(kPushButton, [&](const std::string& name) {
    return blockAt("Epoch", morningAt(180), morningAt(200))(name) && name.starts_with("Epoch, " + retitled + ", ");
  })) << "the click on Save and accept wrote no Epoch in\n" << a11y.describe();

  // Stored with the suggestion's times; titles as the form held them.
  std::vector<StoredEpoch> rows;
  ASSERT_TRUE(Accessibility::eventually([&] { return (rows = storedEpochs(database_)).size() == 2; }));
  std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.start < b.start; });
  EXPECT_EQ(rows[0].start, morningAt(40));
  EXPECT_EQ(rows[0].end, morningAt(90));
  EXPECT_EQ(rows[1].start, morningAt(180));
  EXPECT_EQ(rows[1].end, morningAt(200));
  if (!rows[0].title.empty()) {
    EXPECT_EQ(rows[0].title, title);
    EXPECT_EQ(rows[1].title, retitled);
  }

  // The list view shows both.
  ASSERT_NO_FATAL_FAILURE(test::clickOn(a11y, kPushButton, "Settings"));
  ASSERT_NO_FATAL_FAILURE(test::clickOn(a11y, kToggleButton, "View: Timeline"));
  ASSERT_NO_FATAL_FAILURE(test::clickOn(a11y, kMenuItem, "List"));
  ASSERT_NO_FATAL_FAILURE(test::leaveFirstStartOffersForLater(a11y));
  EXPECT_TRUE(a11y.waitFor(kLabel, retitled)) << "the list view lacks the second Epoch in\n" << a11y.describe();
  const std::string shown = title.substr(title.find('@') + 1);
  EXPECT_TRUE(a11y.waitFor(kLabel, [&](const std::string& text) { return text.find(shown) != std::string::npos; }))
      << "the list view lacks \"" << shown << "\" in\n" << a11y.describe();
  close(bundle);
}

TEST_F(TimelinePointerBundle, TheHoverCardDrawsItsBadgesAndItsTimeFollowsThePointer) {
  ASSERT_NO_FATAL_FAILURE(prepareProfileWithMorning());
  Bundle bundle(environment("hover.sock"));
  Accessibility a11y;
  ASSERT_NO_FATAL_FAILURE(openMorning(bundle, "hover.sock", a11y, kWindowWidth));
  const auto browser = blockAt("Suggestion", morningAt(40), morningAt(90));
  const auto later = blockAt("Suggestion", morningAt(180), morningAt(200));
  const auto last = blockAt("Suggestion", morningAt(240), morningAt(240) + 1);

  // Over the first of the two captured pieces of the browser work.
  std::optional<Node> block = wheelToBlock(a11y, browser);
  ASSERT_TRUE(block) << a11y.describe();
  std::array<int, 4> box = boxOf(a11y, *block);
  ASSERT_TRUE(movePointer(box[0] + box[2] / 2, box[1] + box[3] / 5));
  std::optional<Node> frame;
  std::optional<Node> time;
  std::string seen;
  ASSERT_TRUE(Accessibility::eventually([&] {
    seen = pointing(a11y);
    if (seen.empty()) return false;
    const std::string clock = seen.substr(std::string("Pointing at ").size());
    for (const Node& node : a11y.read()) {
      if (node.name == "Frame 1/2" && node.role != kLabel) frame = node;
      if (node.name == clock && node.role != kLabel) time = node;
    }
    return frame && time;
  })) << "no badges on the hover card (pointing: \"" << seen << "\") in\n" << a11y.describe();
  for (const Node* badge : {&*frame, &*time}) {
    const std::array<int, 4> at = boxOf(a11y, *badge);
    ASSERT_GT(at[2], 8) << badge->name << " is " << at[2] << " wide";
    ASSERT_GT(at[3], 8) << badge->name << " is " << at[3] << " tall";
    // Against the frame area just beside it, the badge's plate and its text.
    const bool left = badge == &*time;
    const std::array<int, 4> beside{left ? at[0] + at[2] + 2 : at[0] - 6, at[1] + at[3] / 2, 4, 1};
    const std::vector<std::array<int, 3>> around = screenPixels(beside);
    const std::vector<std::array<int, 3>> pixels = screenPixels(at);
    ASSERT_FALSE(pixels.empty() || around.empty()) << "no screenshot of " << badge->name;
    const int background = around[0][0] + around[0][1] + around[0][2];
    int differing = 0, light = 0;
    for (const auto& p : pixels) {
      const int sum = p[0] + p[1] + p[2];
      if (std::abs(sum - background) > 90) ++differing;
      if (sum > 600) ++light;
    }
    EXPECT_GT(differing, static_cast<int>(pixels.size()) / 2) << badge->name << " looks like the card behind it";
    EXPECT_GT(light, 3) << badge->name << " draws no text";
  }

  // The card names the captured window, as the suggestion's evidence keeps it.
  EXPECT_TRUE(Accessibility::eventually([&] {
    for (const Node& node : a11y.read()) {
      if (node.name.starts_with("Release notes - Browser, ")) return true;
    }
    return false;
  })) << "the hover card does not name the window in\n" << a11y.describe();

  // Straight from a block into the free time below it.
  block = wheelToBlock(a11y, last, 120);
  ASSERT_TRUE(block) << a11y.describe();
  std::optional<Node> upper = a11y.find(kPushButton, later);
  ASSERT_TRUE(upper) << a11y.describe();
  const std::array<int, 4> top = boxOf(a11y, *upper);
  const std::array<int, 4> bottom = boxOf(a11y, *block);
  ASSERT_TRUE(movePointer(top[0] + top[2] / 2, top[1] + top[3] / 2));
  ASSERT_TRUE(Accessibility::eventually([&] { return !pointing(a11y).empty(); })) << a11y.describe();
  const int freeY = top[1] + top[3] + (bottom[1] - top[1] - top[3]) / 2;
  ASSERT_TRUE(movePointer(top[0] + top[2] / 2, freeY));
  // 04:50 to 05:30 lies between the two blocks' facing edges.
  const double perPixel = 40.0 / (bottom[1] - top[1] - top[3]);
  const int expected = localMinutes(morningAt(200)) + static_cast<int>((freeY - top[1] - top[3]) * perPixel + 0.5);
  EXPECT_TRUE(pointsNear(a11y, expected, seen)) << "over free time near " << expected / 60 << ":" << expected % 60
                                                << " the card says \"" << seen << "\"";

  // The compressed night expanded under a pointer that stays still.
  const auto isNight = [](const std::string& name) {
    return name.find(" to " + clockOf(morningAt(40))) != std::string::npos &&
           name.ends_with(", compressed time. Activate to expand.");
  };
  std::optional<Node> night = a11y.find(kPushButton, isNight);
  for (int turn = 0; turn < 40 && night; ++turn) {
    const std::array<int, 4> at = boxOf(a11y, *night);
    if (at[1] > 150 && at[1] + at[3] < x11_.geometryOf(window_)[3] - 150) break;
    ASSERT_TRUE(movePointer(top[0] + top[2] / 2, freeY));
    ASSERT_TRUE(runXdotool({"click", "--repeat", "2", "--delay", "40", "4"}));
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    night = a11y.find(kPushButton, isNight);
  }
  ASSERT_TRUE(night) << a11y.describe();
  const std::array<int, 4> gap = boxOf(a11y, *night);
  const int stillX = gap[0] + gap[2] / 4;
  const int stillY = gap[1] + gap[3] / 2;
  ASSERT_TRUE(movePointer(stillX, stillY));
  ASSERT_TRUE(runXdotool({"click", "1"}));
  ASSERT_TRUE(a11y.waitUntilGone(kPushButton, isNight)) << "the click did not expand the night in\n" << a11y.describe();
  // The night's expanded hours sit above the browser work at the zoom of the day.
  block = a11y.find(kPushButton, browser);
  ASSERT_TRUE(block);
  box = boxOf(a11y, *block);
  const double minutesPerPixel = 50.0 / box[3];
  const int underPointer = localMinutes(morningAt(40)) - static_cast<int>((box[1] - stillY) * minutesPerPixel + 0.5);
  EXPECT_TRUE(pointsNear(a11y, underPointer, seen))
      << "after the expansion the pointer is over " << underPointer / 60 << ":" << underPointer % 60
      << " and the card says \"" << seen << "\"";
  close(bundle);
}

TEST_F(TimelinePointerBundle, AnEdgeDraggedIntoACompressedGapStopsAtItsBorder) {
  ASSERT_NO_FATAL_FAILURE(prepareProfileWithMorning());
  Bundle bundle(environment("edge.sock"));
  Accessibility a11y;
  ASSERT_NO_FATAL_FAILURE(openMorning(bundle, "edge.sock", a11y, kWindowWidth));
  const auto browser = blockAt("Suggestion", morningAt(40), morningAt(90));
  ASSERT_NO_FATAL_FAILURE(select(a11y, browser));
  ASSERT_NO_FATAL_FAILURE(test::skipInspectorStep(a11y));

  // The start edge pulled 30 pixels up into the compressed night above it
  // (19 minutes at the day's zoom) stops at 02:10, the night's end.
  std::optional<Node> block = wheelToBlock(a11y, browser);
  ASSERT_TRUE(block) << a11y.describe();
  std::array<int, 4> box = boxOf(a11y, *block);
  const int x = box[0] + box[2] / 2;
  ASSERT_TRUE(movePointer(x, box[1] + 2));
  ASSERT_TRUE(runXdotool({"mousedown", "1"}));
  for (int step = 1; step <= 6; ++step) {
    ASSERT_TRUE(runXdotool({"mousemove", std::to_string(x), std::to_string(box[1] + 2 - 5 * step)}));
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
  }
  ASSERT_TRUE(runXdotool({"mouseup", "1"}));
  // Then down by 16 pixels (10 minutes): from 02:10, not from inside the night.
  ASSERT_TRUE(a11y.waitUntilGone(kStatusBar, startsWith("Pending boundary adjustment, "))) << a11y.describe();
  block = a11y.find(kPushButton, browser);
  ASSERT_TRUE(block) << "the drag changed the block:\n" << a11y.describe();
  box = boxOf(a11y, *block);
  const int pixelsPerTenMinutes = box[3] / 5;
  ASSERT_NO_FATAL_FAILURE(dragWithMouse(x, box[1] + 2, box[1] + 2 + pixelsPerTenMinutes));
  EXPECT_TRUE(a11y.waitFor(kLabel, "Timeline time corrected")) << a11y.describe();
  EXPECT_TRUE(a11y.waitFor(kPushButton, blockAt("Suggestion", morningAt(50), morningAt(90))))
      << "the start did not move from 02:10 to 02:20 in\n" << a11y.describe();
  close(bundle);
}

TEST_F(TimelinePointerBundle, ASweptEntryIsStoredInTheWholeMinutesItShows) {
  ASSERT_NO_FATAL_FAILURE(prepareProfileWithMorning());
  Bundle bundle(environment("sweep.sock"));
  Accessibility a11y;
  ASSERT_NO_FATAL_FAILURE(openMorning(bundle, "sweep.sock", a11y, kWindowWidth));
  const std::string title = "Notes for the review";
  // Between the 04:30 and 05:30 suggestions, from and to points a pixel off
  // the whole minutes (a pixel is 37.5 seconds at the day's zoom).
  std::optional<Node> third = wheelToBlock(a11y, blockAt("Suggestion", morningAt(240), morningAt(240) + 1), 120);
  ASSERT_TRUE(third) << a11y.describe();
  std::optional<Node> second = a11y.find(kPushButton, blockAt("Suggestion", morningAt(180), morningAt(200)));
  ASSERT_TRUE(second) << a11y.describe();
  const std::array<int, 4> upper = boxOf(a11y, *second);
  const std::array<int, 4> lower = boxOf(a11y, *third);
  ASSERT_NO_FATAL_FAILURE(dragWithMouse(upper[0] + upper[2] / 2, upper[1] + upper[3] + 9, lower[1] - 7));
  std::optional<Node> field = a11y.waitFor(kText, "Title");
  ASSERT_TRUE(field) << "the drag opened no editor in\n" << a11y.describe();
  ASSERT_NO_FATAL_FAILURE(test::clickOn(a11y, *field));
  ASSERT_TRUE(runXdotool({"type", "--delay", "20", title}));
  ASSERT_TRUE(Accessibility::eventually([&] { return a11y.textOf(*field) == title; }));
  ASSERT_NO_FATAL_FAILURE(test::clickOn(a11y, kPushButton, "Create"));
  ASSERT_TRUE(a11y.waitFor(kPushButton, startsWith("Epoch, " + title + ", "))) << a11y.describe();
  std::vector<StoredEpoch> rows;
  ASSERT_TRUE(Accessibility::eventually([&] { return (rows = storedEpochs(database_)).size() == 1; }));
  EXPECT_EQ(rows[0].start % 60, 0) << "stored with the pointer's seconds";
  EXPECT_EQ(rows[0].end % 60, 0) << "stored with the pointer's seconds";
  close(bundle);
}

}  // namespace
}  // namespace qv::pointer_bundle_test
