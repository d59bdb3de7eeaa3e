// The timeline strip in the real bundle after a scripted morning that
// followed a long night: the night shows as one compressed break announced
// with both its clocks over the accessibility bus, a click expands it and
// offers to compact it again, and Control with the wheel zooms about the
// pointer, keeping the hour under it in place. Everything is done with the
// pointer and the keyboard through XTest (xdotool). The test runs in a zone
// where it is now near noon, so the morning is over and the day does not
// end during the test.
#include <array>
#include <cstdlib>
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
using test::morningAt;
using test::movePointer;
using test::Node;
using test::runXdotool;

// Wide enough for a strip beside the inspector.
constexpr int kWindowWidth = 1000;
constexpr const char* kExpandSuffix = ", compressed time. Activate to expand.";

class TimelineStripBundle : public test::TimelineMorningBundle {};

TEST_F(TimelineStripBundle, TheLongNightIsACompressedBreakThatExpandsAndTheWheelZoomsAboutThePointer) {
  ASSERT_NO_FATAL_FAILURE(prepareProfileWithMorning());
  Bundle bundle(environment("strip.sock"));
  Accessibility a11y;
  ASSERT_NO_FATAL_FAILURE(openMorning(bundle, "strip.sock", a11y, kWindowWidth));

  // The night before 02:10 is one break, named with both clocks and its length.
  const std::string nightEnd = " to " + clockOf(morningAt(40)) + " (UTC";
  auto night = [&](const std::string& name) {
    return name.starts_with("00:00 (UTC") && name.find(nightEnd) != std::string::npos &&
           name.ends_with(std::string(", 2h 10m") + kExpandSuffix);
  };
  ASSERT_TRUE(a11y.waitFor(kPushButton, night)) << "no compressed night in\n" << a11y.describe();
  // It starts right under the strip's header.
  std::optional<Node> gapBreak = wheelToBlock(a11y, night, -8);
  ASSERT_TRUE(gapBreak) << "the night never showed in\n" << a11y.describe();
  ASSERT_NO_FATAL_FAILURE(test::clickOn(a11y, *gapBreak));
  auto compact = [](const std::string& name) { return name.starts_with("Compact ") && name.ends_with(", 2h 10m"); };
  EXPECT_TRUE(a11y.waitFor(kPushButton, compact)) << "no way to compact the night in\n" << a11y.describe();
  EXPECT_TRUE(a11y.waitUntilGone(kPushButton, night)) << "the night is still compressed";
  // Expanded, the night's hours are labelled again.
  EXPECT_TRUE(a11y.find(kLabel, [](const std::string& name) { return name.starts_with("01:00 (UTC"); }))
      << a11y.describe();

  // The rest of this morning's day lies in one compressed break, 09:00
  // inside it: zoom about the night's 01:00 instead.
  auto hour = [](const std::string& name) { return name.starts_with("01:00 (UTC"); };
  ASSERT_TRUE(a11y.waitFor(kLabel, hour)) << a11y.describe();
  std::optional<Node> label = wheelToBlock(a11y, hour, 0, kLabel);
  ASSERT_TRUE(label) << "01:00 never showed in\n" << a11y.describe();
  const std::array<int, 4> before = boxOf(a11y, *label);
  // The label's row is centred on its hour.
  const int x = before[0] + 150;
  const int y = before[1] + before[3] / 2;
  ASSERT_TRUE(movePointer(x, y));
  ASSERT_TRUE(runXdotool({"keydown", "ctrl"}));
  ASSERT_TRUE(runXdotool({"click", "4"}));
  ASSERT_TRUE(runXdotool({"keyup", "ctrl"}));
  EXPECT_TRUE(a11y.waitFor(kLabel, "Current timeline zoom: 125 percent")) << a11y.describe();
  std::optional<std::array<int, 4>> after;
  EXPECT_TRUE(Accessibility::eventually([&] {
    label = a11y.find(kLabel, hour);
    after = label ? a11y.extents(*label) : std::nullopt;
    return after && std::abs((*after)[1] + (*after)[3] / 2 - y) <= 2;
  })) << "01:00 moved from y " << y << " to " << (after ? (*after)[1] + (*after)[3] / 2 : -1);
  close(bundle);
}

}  // namespace
}  // namespace qv
