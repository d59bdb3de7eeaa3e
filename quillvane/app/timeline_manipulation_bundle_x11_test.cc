// Direct manipulation on the real bundle's strip after a scripted morning,
// with the pointer and the keyboard only (XTest through xdotool): the
// morning's first suggestion split at its captured boundary and both halves
// accepted as two touching Epochs; the top edge of one dragged down corrects
// it and Undo puts it back; the two selected with Shift-click show their
// shared-boundary bar, and dragging it moves the boundary, kept across a
// restart; a sweep over free time from 10:00 up to 09:30 opens the editor
// for that range. The test runs in a zone where it is now near noon.
#include <array>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "quillvane/app/testing/bundle_driver.h"
#include "quillvane/app/testing/timeline_morning_bundle.h"

namespace qv {
namespace {

using test::Accessibility;
using test::Bundle;
using test::clockOf;
using test::kLabel;
using test::kPushButton;
using test::kText;
using test::localClockOf;
using test::morningAt;
using test::movePointer;
using test::Node;
using test::NodeMatcher;
using test::runXdotool;
using test::selectedNode;

constexpr int kWindowWidth = 1000;
constexpr unsigned kSlider = 51;
constexpr const char* kHandle = "Adjust shared boundary between the two selected entries";
constexpr const char* kExpandSuffix = ", compressed time. Activate to expand.";

class TimelineManipulationBundle : public test::TimelineMorningBundle {
 protected:
  static void press(const std::string& key) { ASSERT_TRUE(runXdotool({"key", "--clearmodifiers", key})); }

  // Clicks the block unless it already is the only one selected (a click
  // on the sole selection would ask for a split) and waits for it to be.
  void selectAlone(Accessibility& a11y, const NodeMatcher& block) {
    std::optional<Node> node = wheelToBlock(a11y, block);
    ASSERT_TRUE(node) << a11y.describe();
    std::size_t selected = 0;
    for (const Node& n : a11y.read()) selected += n.role == kPushButton && n.selected ? 1 : 0;
    if (node->selected && selected == 1) return;
    ASSERT_NO_FATAL_FAILURE(test::clickOn(a11y, *node));
    ASSERT_TRUE(a11y.waitFor(kPushButton, [&](const Node& n) { return n.selected && block(n); }))
        << "the click selected nothing in\n" << a11y.describe();
  }

  // A mouse drag by whole pixels, so the distance travelled is exact.
  static void dragBy(int x, int fromY, int dy) {
    ASSERT_TRUE(movePointer(x, fromY));
    ASSERT_TRUE(runXdotool({"mousedown", "1"}));
    const int steps = 8;
    for (int i = 1; i <= steps; ++i) {
      ASSERT_TRUE(runXdotool({"mousemove", std::to_string(x), std::to_string(fromY + dy * i / steps)}));
      std::this_thread::sleep_for(std::chrono::milliseconds(40));
    }
    ASSERT_TRUE(runXdotool({"mouseup", "1"}));
  }
};

TEST_F(TimelineManipulationBundle, EdgeDragUndoSharedBoundaryAcrossARestartAndASweepThatOpensTheEditor) {
  ASSERT_NO_FATAL_FAILURE(prepareProfileWithMorning());
  const auto first = blockAt("Suggestion", morningAt(40), morningAt(90));
  const auto earlierHalf = blockAt("Suggestion", morningAt(40), morningAt(65));
  const auto laterHalf = blockAt("Suggestion", morningAt(65), morningAt(90));
  const auto epochA = blockAt("Epoch", morningAt(40), morningAt(65));
  const auto epochB = blockAt("Epoch", morningAt(65), morningAt(90));
  // At 2.5 pixels a minute, 40 pixels are 16 minutes.
  const auto movedA = blockAt("Epoch", morningAt(40), morningAt(81));
  const auto movedB = blockAt("Epoch", morningAt(81), morningAt(90));
  {
    Bundle bundle(environment("manipulate.sock"));
    Accessibility a11y;
    ASSERT_NO_FATAL_FAILURE(openMorning(bundle, "manipulate.sock", a11y, kWindowWidth));

    // The profile's first selection explains the inspector first; skipped,
    // another click takes the keys back to the strip.
    ASSERT_NO_FATAL_FAILURE(selectAlone(a11y, first));
    ASSERT_NO_FATAL_FAILURE(test::skipInspectorStep(a11y));
    ASSERT_NO_FATAL_FAILURE(selectAlone(a11y, blockAt("Suggestion", morningAt(180), morningAt(200))));

    // The 02:10 suggestion split at 02:35, and both halves accepted.
    ASSERT_NO_FATAL_FAILURE(selectAlone(a11y, first));
    ASSERT_NO_FATAL_FAILURE(press("s"));
    ASSERT_TRUE(a11y.waitFor(kPushButton, "Cancel")) << "S did not enter split mode in\n" << a11y.describe();
    std::optional<Node> whole = a11y.find(kPushButton, first);
    ASSERT_TRUE(whole);
    const std::array<int, 4> wholeBox = boxOf(a11y, *whole);
    ASSERT_TRUE(movePointer(wholeBox[0] + wholeBox[2] / 2, wholeBox[1] + wholeBox[3] / 2));
    ASSERT_TRUE(runXdotool({"click", "1"}));
    ASSERT_NO_FATAL_FAILURE(press("Return"));
    ASSERT_TRUE(a11y.waitFor(kPushButton, earlierHalf)) << "no 02:10-02:35 suggestion in\n" << a11y.describe();
    ASSERT_NO_FATAL_FAILURE(selectAlone(a11y, earlierHalf));
    ASSERT_NO_FATAL_FAILURE(press("Return"));
    ASSERT_TRUE(a11y.waitFor(kPushButton, epochA)) << "Enter accepted nothing in\n" << a11y.describe();
    ASSERT_NO_FATAL_FAILURE(selectAlone(a11y, laterHalf));
    ASSERT_NO_FATAL_FAILURE(press("Return"));
    ASSERT_TRUE(a11y.waitFor(kPushButton, epochB)) << "Enter accepted nothing in\n" << a11y.describe();

    // The top edge dragged 16 pixels down at 1.6 pixels a minute: ten minutes later.
    ASSERT_NO_FATAL_FAILURE(selectAlone(a11y, epochA));
    std::optional<Node> a = a11y.find(kPushButton, epochA);
    ASSERT_TRUE(a);
    const std::array<int, 4> aBox = boxOf(a11y, *a);
    ASSERT_EQ(aBox[3], 40) << "25 minutes at 1.6 pixels a minute";
    ASSERT_NO_FATAL_FAILURE(dragBy(aBox[0] + aBox[2] / 2, aBox[1] + 2, 16));
    EXPECT_TRUE(a11y.waitFor(kLabel, "Timeline time corrected")) << a11y.describe();
    EXPECT_TRUE(a11y.waitFor(kPushButton, blockAt("Epoch", morningAt(50), morningAt(65))))
        << "the start did not move to 02:20 in\n" << a11y.describe();
    ASSERT_NO_FATAL_FAILURE(test::clickOn(a11y, kPushButton, "Undo"));
    ASSERT_TRUE(a11y.waitFor(kPushButton, epochA)) << "Undo did not put the start back in\n" << a11y.describe();

    // Two steps closer, then both selected with Shift-click: the bar on their boundary.
    ASSERT_NO_FATAL_FAILURE(test::clickOn(a11y, kPushButton, "Zoom in timeline"));
    ASSERT_TRUE(a11y.waitFor(kLabel, "Current timeline zoom: 125 percent")) << a11y.describe();
    ASSERT_NO_FATAL_FAILURE(test::clickOn(a11y, kPushButton, "Zoom in timeline"));
    ASSERT_TRUE(a11y.waitFor(kLabel, "Current timeline zoom: 156 percent")) << a11y.describe();
    ASSERT_NO_FATAL_FAILURE(selectAlone(a11y, epochA));
    std::optional<Node> b = wheelToBlock(a11y, epochB, 60);
    ASSERT_TRUE(b) << a11y.describe();
    const std::array<int, 4> bBox = boxOf(a11y, *b);
    ASSERT_TRUE(movePointer(bBox[0] + bBox[2] / 2, bBox[1] + bBox[3] / 2));
    ASSERT_TRUE(runXdotool({"keydown", "shift"}));
    ASSERT_TRUE(runXdotool({"click", "1"}));
    ASSERT_TRUE(runXdotool({"keyup", "shift"}));
    ASSERT_TRUE(a11y.waitFor(kPushButton, selectedNode(epochB))) << a11y.describe();
    EXPECT_TRUE(a11y.find(kPushButton, selectedNode(epochA))) << "Shift-click kept the first selected";
    std::optional<Node> handle = a11y.waitFor(kSlider, kHandle);
    ASSERT_TRUE(handle) << "no shared-boundary bar in\n" << a11y.describe();
    const std::array<int, 4> handleBox = boxOf(a11y, *handle);
    EXPECT_EQ(handleBox[3], 12);
    EXPECT_NEAR(handleBox[1] + 6, bBox[1], 1) << "the bar sits on the boundary";
    ASSERT_NO_FATAL_FAILURE(dragBy(handleBox[0] + handleBox[2] / 2, handleBox[1] + 6, 40));
    EXPECT_TRUE(a11y.waitFor(kLabel, "Timeline time corrected")) << a11y.describe();
    EXPECT_TRUE(a11y.waitFor(kPushButton, movedA)) << "the first did not grow to 02:51 in\n" << a11y.describe();
    EXPECT_TRUE(a11y.find(kPushButton, movedB)) << "the second did not shrink from 02:51 in\n" << a11y.describe();
    close(bundle);
  }
  {
    Bundle bundle(environment("again.sock"));
    Accessibility a11y;
    ASSERT_NO_FATAL_FAILURE(openMorning(bundle, "again.sock", a11y, kWindowWidth));
    EXPECT_TRUE(a11y.waitFor(kPushButton, movedA)) << "the moved boundary is gone after a restart in\n"
                                                   << a11y.describe();
    EXPECT_TRUE(a11y.find(kPushButton, movedB)) << a11y.describe();

    // The rest of the morning is one compressed break: expanded, 09:00 and
    // 10:00 show, and a sweep from 10:00 up to 09:30 opens the editor.
    const std::string breakStart = clockOf(morningAt(240)) + " (UTC";
    auto rest = [&](const std::string& name) { return name.starts_with(breakStart) && name.ends_with(kExpandSuffix); };
    std::optional<Node> gapBreak = wheelToBlock(a11y, rest);
    ASSERT_TRUE(gapBreak) << "no compressed break after 05:30 in\n" << a11y.describe();
    ASSERT_NO_FATAL_FAILURE(test::clickOn(a11y, *gapBreak));
    ASSERT_TRUE(a11y.waitUntilGone(kPushButton, rest)) << "the break did not expand";
    auto nine = [](const std::string& name) { return name.starts_with("09:00 (UTC"); };
    auto ten = [](const std::string& name) { return name.starts_with("10:00 (UTC"); };
    std::optional<Node> tenLabel = wheelToBlock(a11y, ten, 120, kLabel);
    ASSERT_TRUE(tenLabel) << "10:00 never showed in\n" << a11y.describe();
    std::optional<Node> nineLabel = a11y.find(kLabel, nine);
    ASSERT_TRUE(nineLabel) << a11y.describe();
    const std::array<int, 4> tenBox = boxOf(a11y, *tenLabel);
    const std::array<int, 4> nineBox = boxOf(a11y, *nineLabel);
    const int tenY = tenBox[1] + tenBox[3] / 2;
    const int halfPastNineY = (nineBox[1] + nineBox[3] / 2 + tenY) / 2;
    ASSERT_NO_FATAL_FAILURE(dragWithMouse(tenBox[0] + 150, tenY, halfPastNineY));
    std::optional<Node> field = a11y.waitFor(kText, "Title");
    ASSERT_TRUE(field) << "the sweep opened no editor in\n" << a11y.describe();
    ASSERT_TRUE(a11y.waitFor(kLabel, "New entry"));
    ASSERT_NO_FATAL_FAILURE(test::clickOn(a11y, *field));
    ASSERT_TRUE(runXdotool({"type", "--delay", "20", "Swept"}));
    ASSERT_TRUE(Accessibility::eventually([&] { return a11y.textOf(*field) == "Swept"; }));
    ASSERT_NO_FATAL_FAILURE(test::clickOn(a11y, kPushButton, "Create"));
    // A pixel is 24 seconds here: the range lies within a minute of 09:30 to 10:00.
    const std::string halfPastNine = localClockOf(test::todayAt(9, 30));
    const std::string tenOClock = localClockOf(test::todayAt(10, 0));
    const std::string early = localClockOf(test::todayAt(9, 29));
    const std::string beforeTen = localClockOf(test::todayAt(9, 59));
    auto swept = [&](const std::string& name) {
      if (!name.starts_with("Epoch, Swept, ")) return false;
      const bool start = name.find(", " + halfPastNine + " to ") != std::string::npos ||
                         name.find(", " + early + " to ") != std::string::npos;
      return start && (name.ends_with(" to " + tenOClock) || name.ends_with(" to " + beforeTen));
    };
    EXPECT_TRUE(a11y.waitFor(kPushButton, swept)) << "no Epoch from 09:30 to 10:00 in\n" << a11y.describe();
    close(bundle);
  }
}

}  // namespace
}  // namespace qv
