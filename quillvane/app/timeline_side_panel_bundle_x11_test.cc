// The timeline's side panel in the real bundle, driven with the pointer and
// the keyboard (xdotool on the real window): a range swept over two
// captured suggestions opens the new-entry editor with both as drafts to
// copy, choosing one copies its title and Create makes the entry; the
// inspector hidden from the divider comes back with a click on a block; the
// divider's handle dragged far right leaves the narrowest inspector. The
// profile's raw journal holds the scripted morning, written while the bundle
// is closed; the bundle runs in a zone where it is near noon, so the
// morning is over.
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

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/async/run.h"
#include "base/process/run_process.h"
#include "quillvane/app/testing/bundle_driver.h"
#include "quillvane/app/testing/scripted_morning.h"
#include "quillvane/app/testing/timeline_morning_bundle.h"
#include "testing/fakes/temp_dir.h"
#include "testing/test_paths.h"

namespace qv {
namespace {

namespace fs = std::filesystem;
using test::Accessibility;
using test::Bundle;
using test::kLabel;
using test::kToggleButton;
using test::kPushButton;
using test::kText;
using test::movePointer;
using test::Node;
using test::runXdotool;
using test::X11Client;

constexpr unsigned kRadioButton = 44;
constexpr unsigned kSeparator = 50;
// Wide enough that the strip beside the inspector shows whole blocks.
constexpr int kWindowWidth = 1000;

using test::clockOf;
using test::morningAt;
using test::startsWith;

std::function<bool(const std::string&)> is(const std::string& wanted) {
  return [wanted](const std::string& text) { return text == wanted; };
}

class TimelineSidePanelBundle : public test::TimelineMorningBundle {
 protected:
  static void dragWithMouse(int fromX, int fromY, int toX, int toY) {
    ASSERT_TRUE(movePointer(fromX, fromY));
    ASSERT_TRUE(runXdotool({"mousedown", "1"}));
    const int steps = 8;
    for (int i = 1; i <= steps; ++i) {
      ASSERT_TRUE(runXdotool({"mousemove", std::to_string(fromX + (toX - fromX) * i / steps),
                              std::to_string(fromY + (toY - fromY) * i / steps)}));
      std::this_thread::sleep_for(std::chrono::milliseconds(40));
    }
    ASSERT_TRUE(runXdotool({"mouseup", "1"}));
  }
};

TEST_F(TimelineSidePanelBundle, ASweptRangeCopiesADraftAndTheInspectorHidesShowsAndResizes) {
  ASSERT_NO_FATAL_FAILURE(prepareProfileWithMorning());
  Bundle bundle(environment("panel.sock"));
  Accessibility a11y;
  ASSERT_NO_FATAL_FAILURE(openMorning(bundle, "panel.sock", a11y, kWindowWidth));

  // The time between the two browser suggestions drawn at its length.
  const auto first = blockAt("Suggestion", morningAt(40), morningAt(90));
  const auto second = blockAt("Suggestion", morningAt(180), morningAt(200));
  std::optional<Node> expand = a11y.waitFor(kPushButton, [](const std::string& name) {
    return name.ends_with(", 1h 30m, compressed time. Activate to expand.");
  });
  ASSERT_TRUE(expand) << "no compressed 03:00-04:30 gap in\n" << a11y.describe();
  ASSERT_NO_FATAL_FAILURE(test::clickOn(a11y, *expand));
  ASSERT_TRUE(a11y.waitUntilGone(kPushButton, [](const std::string& name) {
    return name.ends_with(", 1h 30m, compressed time. Activate to expand.");
  }));

  // A sweep from the free time after 04:50 up into the 02:10 suggestion.
  std::optional<Node> upper = wheelToBlock(a11y, first);
  ASSERT_TRUE(upper) << a11y.describe();
  std::optional<Node> lower = a11y.find(kPushButton, second);
  ASSERT_TRUE(lower) << a11y.describe();
  const std::array<int, 4> top = boxOf(a11y, *upper);
  const std::array<int, 4> bottom = boxOf(a11y, *lower);
  ASSERT_NO_FATAL_FAILURE(dragWithMouse(bottom[0] + bottom[2] / 2, bottom[1] + bottom[3] + 8, top[0] + top[2] / 2,
                                        top[1] + top[3] / 2));

  std::optional<Node> chooser = a11y.waitFor(kToggleButton, "Use details from a captured draft (optional)");
  ASSERT_TRUE(chooser) << "the sweep opened no editor with drafts in\n" << a11y.describe();
  EXPECT_TRUE(a11y.find(kLabel, is("New entry"))) << a11y.describe();
  EXPECT_TRUE(a11y.find(kLabel, is("All 2 covered drafts remain represented in the created entry.")))
      << a11y.describe();

  // The 04:30 draft's title, as its block names it: "Suggestion, <title>, identity ...".
  const std::string blockName = lower->name;
  const std::size_t titleAt = std::string("Suggestion, ").size();
  const std::string title = blockName.substr(titleAt, blockName.find(", identity ") - titleAt);
  std::optional<Node> field = a11y.find(kText, is("Title"));
  ASSERT_TRUE(field) << a11y.describe();
  EXPECT_EQ(a11y.textOf(*field), "");
  // The chooser lists "None" and both drafts; a click takes the 04:30 one.
  const auto listed = [&](const std::string& name) {
    return name.starts_with(clockOf(morningAt(180)) + " (") && name.ends_with(" · " + title);
  };
  std::optional<Node> draft;
  for (int attempt = 0; attempt < 3 && !draft; ++attempt) {
    ASSERT_NO_FATAL_FAILURE(test::clickOn(a11y, *chooser));
    for (int look = 0; look < 10 && !draft; ++look) {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      draft = a11y.find(kRadioButton, listed);
    }
  }
  ASSERT_TRUE(draft) << "the chooser lists no 04:30 draft in\n" << a11y.describe();
  EXPECT_TRUE(a11y.find(kRadioButton, is("None \u2014 enter details manually"))) << a11y.describe();
  EXPECT_TRUE(a11y.find(kRadioButton, startsWith(clockOf(morningAt(40)) + " ("))) << "the 02:10 draft is not listed";
  ASSERT_NO_FATAL_FAILURE(test::clickOn(a11y, *draft));
  ASSERT_TRUE(Accessibility::eventually([&] { return a11y.textOf(*field) == title; }))
      << "the title field holds \"" << a11y.textOf(*field) << "\", not \"" << title << "\"";

  ASSERT_NO_FATAL_FAILURE(test::clickOn(a11y, kPushButton, "Create"));
  EXPECT_TRUE(a11y.waitFor(kLabel, "Time entry created")) << a11y.describe();
  EXPECT_TRUE(a11y.waitFor(kPushButton, startsWith("Epoch, " + title + ", "))) << a11y.describe();
  EXPECT_TRUE(a11y.waitUntilGone(kToggleButton, is("Use details from a captured draft (optional)")));

  // The hide control shows once the pointer rests on the divider.
  std::optional<Node> handle = a11y.waitFor(kSeparator, "Resize inspector");
  ASSERT_TRUE(handle) << a11y.describe();
  const std::array<int, 4> divider = boxOf(a11y, *handle);
  ASSERT_TRUE(movePointer(divider[0] + divider[2] / 2, divider[1] + 300));
  std::optional<Node> hideControl = a11y.waitFor(kPushButton, "Hide inspector");
  ASSERT_TRUE(hideControl);
  ASSERT_TRUE(Accessibility::eventually([&] { return a11y.descriptionOf(*hideControl).empty(); }))
      << "the hide control stayed concealed: " << a11y.descriptionOf(*hideControl);
  ASSERT_NO_FATAL_FAILURE(test::clickOn(a11y, *hideControl));
  std::optional<Node> showControl = a11y.waitFor(kPushButton, "Show inspector");
  ASSERT_TRUE(showControl) << "the inspector did not hide in\n" << a11y.describe();
  // The 28-pixel show control ends 34 px left of the layout's right edge.
  const int layoutRight = boxOf(a11y, *showControl)[0] + 28 + 34;
  EXPECT_FALSE(a11y.find(kPushButton, is("Hide inspector")));

  // A click on a block brings it back.
  std::optional<Node> block = wheelToBlock(a11y, startsWith("Epoch, " + title + ", "));
  ASSERT_TRUE(block) << a11y.describe();
  ASSERT_NO_FATAL_FAILURE(test::clickOn(a11y, *block));
  // The profile's first selection explains the inspector first.
  ASSERT_NO_FATAL_FAILURE(test::skipInspectorStep(a11y));
  EXPECT_TRUE(a11y.waitUntilGone(kPushButton, is("Show inspector"))) << a11y.describe();
  EXPECT_TRUE(a11y.waitFor(kPushButton, "Hide inspector")) << a11y.describe();

  // The handle dragged far right stops at a 320-pixel inspector.
  handle = a11y.waitFor(kSeparator, "Resize inspector");
  ASSERT_TRUE(handle);
  const std::array<int, 4> grip = boxOf(a11y, *handle);
  const std::array<int, 4> window = x11_.geometryOf(window_);
  ASSERT_NO_FATAL_FAILURE(dragWithMouse(grip[0] + grip[2] / 2, grip[1] + 300, window[0] + window[2] - 5,
                                        grip[1] + 300));
  std::optional<Node> hide;
  ASSERT_TRUE(Accessibility::eventually([&] {
    hide = a11y.find(kPushButton, is("Hide inspector"));
    if (!hide) return false;
    // The hide control sits 4 px right of the divider; the inspector runs
    // from the divider's right to the layout's right edge.
    const std::array<int, 4> box = boxOf(a11y, *hide);
    return layoutRight - (box[0] - 4 + 1) == 320;
  })) << "the hide control is at " << (hide ? boxOf(a11y, *hide)[0] : -1) << " in a layout ending at "
      << layoutRight;
  test::closeBundle(x11_, bundle);
}

}  // namespace
}  // namespace qv
