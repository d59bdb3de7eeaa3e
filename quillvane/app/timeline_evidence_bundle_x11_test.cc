// Captured evidence in the real bundle, driven with the pointer (xdotool on
// the real window): the selected suggestion's card shows the screenshot the
// screenshot cache's writer stored for its activity; removing it asks
// first, says so and offers Undo, which brings it back; "Activity options"
// marks an activity's time as a break, and with Shift held makes that a
// rule the privacy rules page lists; hovering a block shows the hover card
// with its frame. The profile's raw journal holds the scripted morning and
// its screenshot cache two frames, both written while the bundle is closed.
#include <array>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include <gtest/gtest.h>

#include "quillvane/app/testing/bundle_driver.h"
#include "quillvane/app/testing/morning_frames.h"
#include "quillvane/app/testing/screen_colour.h"
#include "quillvane/app/testing/scripted_morning.h"
#include "quillvane/app/testing/timeline_morning_bundle.h"

namespace qv {
namespace {

using test::Accessibility;
using test::Bundle;
using test::closeTo;
using test::kLabel;
using test::kPushButton;
using test::morningAt;
using test::movePointer;
using test::Node;
using test::screenColourAt;
using test::startsWith;

constexpr int kWindowWidth = 1200;
// The screenshot of the browser at 02:10, as RGBA.
constexpr std::uint32_t kBrowserBlue = 0x2266DDFF;

std::function<bool(const std::string&)> is(const std::string& wanted) {
  return [wanted](const std::string& text) { return text == wanted; };
}

// The X screen's width and height.
std::optional<std::pair<int, int>> screenSize() {
  FILE* pipe = popen("xdotool getdisplaygeometry", "r");
  if (pipe == nullptr) return std::nullopt;
  int width = 0, height = 0;
  const bool read = std::fscanf(pipe, "%d %d", &width, &height) == 2;
  if (pclose(pipe) != 0 || !read) return std::nullopt;
  return std::pair{width, height};
}

class TimelineEvidenceBundle : public test::TimelineMorningBundle {
 protected:
  // The morning in a window wide enough for the strip beside the inspector,
  // wholly on the screen.
  void openWideMorning(Bundle& bundle, const std::string& socket, Accessibility& a11y) {
    ASSERT_NO_FATAL_FAILURE(openMorning(bundle, socket, a11y, kWindowWidth));
    const std::optional<std::pair<int, int>> screen = screenSize();
    ASSERT_TRUE(screen);
    ASSERT_LE(kWindowWidth, screen->first) << "the screen is narrower than the window";
  }

  // A pointer click on the middle of the object, which must lie on the
  // screen: beyond its edge the pointer stops at the edge and presses
  // whatever is there.
  void press(Accessibility& a11y, const Node& node) {
    const std::optional<std::array<int, 4>> box = a11y.extents(node);
    ASSERT_TRUE(box) << a11y.lastError();
    const std::optional<std::pair<int, int>> screen = screenSize();
    ASSERT_TRUE(screen);
    const int x = (*box)[0] + (*box)[2] / 2;
    const int y = (*box)[1] + (*box)[3] / 2;
    ASSERT_TRUE(x >= 0 && y >= 0 && x < screen->first && y < screen->second)
        << "\"" << node.name << "\" lies off the screen, at " << x << ", " << y;
    ASSERT_NO_FATAL_FAILURE(test::clickOn(a11y, node));
  }
  void press(Accessibility& a11y, unsigned role, const std::string& name) {
    std::optional<Node> node = a11y.waitFor(role, name);
    ASSERT_TRUE(node) << "no \"" << name << "\" in\n" << a11y.describe();
    ASSERT_NO_FATAL_FAILURE(press(a11y, *node));
  }

  // Turns the wheel over the inspector until the button shows whole above
  // the action shelf that floats over the inspector's foot (its "Split").
  std::optional<Node> wheelInspectorToAboveShelf(Accessibility& a11y, const std::string& name) {
    std::optional<Node> split = a11y.waitFor(kPushButton, "Split");
    if (!split) return std::nullopt;
    const std::array<int, 4> shelf = boxOf(a11y, *split);
    for (int turn = 0; turn < 20; ++turn) {
      std::optional<Node> target = a11y.find(kPushButton, [&](const std::string& text) { return text == name; });
      // The wheel goes over the card's heading: over the frame slider it
      // would step the frames instead.
      std::optional<Node> heading = a11y.find(kLabel, is("Screenshot evidence"));
      if (!target || !heading) return std::nullopt;
      const std::array<int, 4> box = boxOf(a11y, *target);
      if (box[1] + box[3] <= shelf[1] - 8) return target;
      const std::array<int, 4> over = boxOf(a11y, *heading);
      if (!movePointer(over[0] + over[2] / 2, over[1] + over[3] / 2) ||
          !test::runXdotool({"click", "--repeat", "2", "--delay", "50", "5"})) {
        return std::nullopt;
      }
      // Scrolling is animated: look again once the place holds still.
      std::optional<std::array<int, 4>> before;
      Accessibility::eventually([&] {
        std::optional<Node> now = a11y.find(kPushButton, [&](const std::string& text) { return text == name; });
        std::optional<std::array<int, 4>> at = now ? a11y.extents(*now) : std::nullopt;
        const bool still = before.has_value() && *before == at;
        before = at;
        return still;
      });
    }
    return std::nullopt;
  }

  // The colour drawn in the middle of the card's frame, once it holds still.
  std::optional<std::uint32_t> frameColour(Accessibility& a11y) {
    std::optional<Node> image = waitForAny(a11y, is("Representative screenshot"));
    if (!image) return std::nullopt;
    const std::array<int, 4> box = boxOf(a11y, *image);
    std::optional<std::uint32_t> colour;
    std::optional<std::uint32_t> before;
    Accessibility::eventually([&] {
      colour = screenColourAt(box[0] + box[2] / 2, box[1] + box[3] / 2);
      const bool still = colour && before == colour;
      before = colour;
      return still;
    });
    return colour;
  }

  // Selects the 02:10 suggestion with a click and opens its evidence; the
  // pointer is then off the strip and the card shows its first frame.
  void openFirstSuggestionsEvidence(Accessibility& a11y) {
    std::optional<Node> block = wheelToBlock(a11y, blockAt("Suggestion", morningAt(40), morningAt(90)));
    ASSERT_TRUE(block) << a11y.describe();
    ASSERT_NO_FATAL_FAILURE(press(a11y, *block));
    // The profile's first selection explains the inspector first.
    ASSERT_NO_FATAL_FAILURE(test::skipInspectorStep(a11y));
    // Off the strip the hover card above the inspector goes, and the
    // inspector moves up: look for the heading after that.
    std::optional<Node> heading =
        a11y.waitFor(kPushButton, [](const std::string& name) { return name.ends_with(", Evidence collapsed"); });
    ASSERT_TRUE(heading) << "no evidence toggle in\n" << a11y.describe();
    const std::array<int, 4> near = boxOf(a11y, *heading);
    ASSERT_TRUE(movePointer(near[0] + near[2] / 2, near[1] + near[3] + 200));
    ASSERT_TRUE(a11y.waitUntilGone(kLabel, startsWith("Pointing at "))) << a11y.describe();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    heading = a11y.waitFor(kPushButton, [](const std::string& name) { return name.ends_with(", Evidence collapsed"); });
    ASSERT_TRUE(heading) << a11y.describe();
    ASSERT_NO_FATAL_FAILURE(press(a11y, *heading));
    ASSERT_TRUE(a11y.waitFor(kLabel, is("Screenshot evidence"))) << a11y.describe();
    ASSERT_TRUE(a11y.waitFor(kLabel, is("Frame 1/2"))) << a11y.describe();
  }

  // The screenshot of the morning's `index`-th focus change (from 1).
  void putFrame(int index, std::uint32_t rgba) { test::putMorningFrame(profile_, index, rgba, morningAt); }

  // Any node on screen, whatever its role, whose name matches.
  static std::optional<Node> anyNode(Accessibility& a11y, const std::function<bool(const std::string&)>& matches) {
    for (const Node& node : a11y.read()) {
      if (node.showing && matches(node.name)) return node;
    }
    return std::nullopt;
  }
  static std::optional<Node> waitForAny(Accessibility& a11y, const std::function<bool(const std::string&)>& matches) {
    std::optional<Node> found;
    Accessibility::eventually([&] {
      found = anyNode(a11y, matches);
      return found.has_value();
    });
    return found;
  }
};

TEST_F(TimelineEvidenceBundle, TheCardShowsAFrameThatIsRemovedAndRestoredAndAHoveredBlockShowsItsCard) {
  ASSERT_NO_FATAL_FAILURE(prepareProfileWithMorning());
  putFrame(2, kBrowserBlue);  // the browser at 02:10
  putFrame(6, 0x22AA44FF);  // the browser at 04:30
  Bundle bundle(environment("evidence.sock"));
  Accessibility a11y;
  ASSERT_NO_FATAL_FAILURE(openWideMorning(bundle, "evidence.sock", a11y));

  // A click selects the 02:10 suggestion; its heading opens the evidence.
  ASSERT_NO_FATAL_FAILURE(openFirstSuggestionsEvidence(a11y));
  ASSERT_TRUE(waitForAny(a11y, is("Representative screenshot")))
      << "the card shows no screenshot in\n" << a11y.describe() << bundle.output();
  EXPECT_FALSE(anyNode(a11y, is("Screenshot unavailable")));
  std::optional<std::uint32_t> drawn = frameColour(a11y);
  ASSERT_TRUE(drawn) << "the screen could not be read";
  EXPECT_TRUE(closeTo(*drawn, kBrowserBlue >> 8)) << "the frame shows " << std::hex << *drawn;

  // Remove, confirm: the notice, and the frame is gone from the session.
  std::optional<Node> remove = a11y.waitFor(kPushButton, "Remove from this session");
  ASSERT_TRUE(remove) << a11y.describe();
  ASSERT_NO_FATAL_FAILURE(press(a11y, *remove));
  std::optional<Node> confirm = a11y.waitFor(kPushButton, "Remove");
  ASSERT_TRUE(confirm) << "no confirmation in\n" << a11y.describe();
  EXPECT_TRUE(a11y.find(kLabel, startsWith("This removes the selected screenshot from this review session.")));
  ASSERT_NO_FATAL_FAILURE(press(a11y, *confirm));
  ASSERT_TRUE(a11y.waitFor(kLabel, "Screenshot removed from this session")) << a11y.describe() << bundle.output();
  ASSERT_TRUE(waitForAny(a11y, is("Screenshot unavailable"))) << "the removed frame still shows\n" << a11y.describe();

  // Undo brings the frame back into the card.
  ASSERT_NO_FATAL_FAILURE(press(a11y, kPushButton, "Undo"));
  ASSERT_TRUE(a11y.waitUntilGone(kLabel, is("Screenshot removed from this session"))) << a11y.describe();
  ASSERT_TRUE(waitForAny(a11y, is("Representative screenshot")))
      << "Undo did not bring the frame back in\n" << a11y.describe() << bundle.output();
  EXPECT_FALSE(anyNode(a11y, is("Screenshot unavailable"))) << a11y.describe();
  EXPECT_TRUE(a11y.find(kLabel, is("Frame 1/2"))) << a11y.describe();
  drawn = frameColour(a11y);
  ASSERT_TRUE(drawn) << "the screen could not be read";
  EXPECT_TRUE(closeTo(*drawn, kBrowserBlue >> 8)) << "the restored frame shows " << std::hex << *drawn;

  // On the 04:30 suggestion "Activity options" makes the browser's time a
  // break, with Undo.
  std::optional<Node> other = wheelToBlock(a11y, blockAt("Suggestion", morningAt(180), morningAt(200)));
  ASSERT_TRUE(other) << a11y.describe();
  ASSERT_NO_FATAL_FAILURE(press(a11y, *other));
  const std::optional<Node> heading =
      a11y.waitFor(kPushButton, startsWith("Suggested entry, " + test::clockOf(morningAt(180))));
  ASSERT_TRUE(heading) << a11y.describe();
  // Off the strip, onto the inspector's heading: over the strip's free time
  // the position card would show above the inspector and push it down.
  const std::array<int, 4> headingBox = boxOf(a11y, *heading);
  ASSERT_TRUE(movePointer(headingBox[0] + headingBox[2] / 2, headingBox[1] + headingBox[3] / 2));
  ASSERT_TRUE(a11y.waitUntilGone(test::kStatusBar, startsWith("Timeline position "))) << a11y.describe();
  ASSERT_NO_FATAL_FAILURE(press(a11y, kPushButton, "Activity options"));
  ASSERT_NO_FATAL_FAILURE(press(a11y, kPushButton, "Mark its time as a break"));
  ASSERT_TRUE(a11y.waitFor(kLabel, startsWith("Browser counted as break · ")))
      << a11y.describe() << bundle.output();
  EXPECT_TRUE(a11y.find(kPushButton, is("Undo"))) << a11y.describe();

  // Hovering the 02:10 suggestion's first activity shows it and its frame.
  std::optional<Node> first = wheelToBlock(a11y, blockAt("Suggestion", morningAt(40), morningAt(90)));
  ASSERT_TRUE(first) << a11y.describe();
  const std::array<int, 4> box = boxOf(a11y, *first);
  ASSERT_TRUE(movePointer(box[0] + box[2] / 2, box[1] + 6));
  ASSERT_TRUE(movePointer(box[0] + box[2] / 2 + 2, box[1] + 8));
  std::optional<Node> card = waitForAny(a11y, startsWith("Release notes - Browser, Browser · "));
  ASSERT_TRUE(card) << "no hover card in\n" << a11y.describe();
  EXPECT_TRUE(anyNode(a11y, startsWith("Pointing at "))) << a11y.describe();
  EXPECT_TRUE(anyNode(a11y, startsWith("Frame 1/"))) << a11y.describe();
  close(bundle);
}

TEST_F(TimelineEvidenceBundle, WithShiftHeldAnActivityOptionBecomesARuleThePrivacyRulesPageLists) {
  ASSERT_NO_FATAL_FAILURE(prepareProfileWithMorning());
  Bundle bundle(environment("rule.sock"));
  Accessibility a11y;
  ASSERT_NO_FATAL_FAILURE(openWideMorning(bundle, "rule.sock", a11y));
  ASSERT_NO_FATAL_FAILURE(openFirstSuggestionsEvidence(a11y));

  // Below the two frames' scrubber the button lies under the action shelf:
  // the inspector is turned up with the wheel first.
  std::optional<Node> options = wheelInspectorToAboveShelf(a11y, "Activity options");
  ASSERT_TRUE(options) << "\"Activity options\" stays under the shelf in\n" << a11y.describe();
  ASSERT_NO_FATAL_FAILURE(press(a11y, *options));
  ASSERT_TRUE(a11y.waitFor(test::kDialog, is("Hide this activity"))) << a11y.describe();
  ASSERT_TRUE(a11y.waitFor(kPushButton, is("Mark its time as a break"))) << a11y.describe();
  // Held Shift turns the chooser into rule mode; a rule tile makes the
  // browser's time a break from now on.
  ASSERT_TRUE(test::runXdotool({"keydown", "shift"}));
  std::optional<Node> tile;
  {
    // Shift is let go whatever happens before the click.
    struct Release {
      ~Release() { test::runXdotool({"keyup", "shift"}); }
    } release;
    ASSERT_TRUE(a11y.waitFor(test::kDialog, is("Create an activity rule")))
        << "Shift did not switch to rule mode in\n" << a11y.describe();
    tile = a11y.waitFor(kPushButton, is("Create rule: Mark its time as a break"));
    ASSERT_TRUE(tile) << a11y.describe();
    ASSERT_NO_FATAL_FAILURE(press(a11y, *tile));
  }
  ASSERT_TRUE(a11y.waitUntilGone(test::kDialog, is("Create an activity rule"))) << a11y.describe() << bundle.output();
  ASSERT_TRUE(a11y.waitFor(kLabel, is("Mark its time as a break will apply automatically.")))
      << a11y.describe() << bundle.output();
  EXPECT_TRUE(a11y.find(kPushButton, is("Undo"))) << a11y.describe();

  // The rule is on the privacy rules page, reached from the settings sheet
  // through the capture settings.
  const std::array<int, 4> frame = x11_.geometryOf(window_);
  ASSERT_NO_FATAL_FAILURE(press(a11y, kPushButton, "Settings"));
  ASSERT_TRUE(a11y.waitFor(kPushButton, "Export to CSV")) << "the sheet is not open in\n" << a11y.describe();
  ASSERT_NO_FATAL_FAILURE(test::clickInView(a11y, kPushButton, "Capture settings and status", frame));
  ASSERT_TRUE(a11y.waitFor(kLabel, "Automated capture settings")) << a11y.describe();
  ASSERT_NO_FATAL_FAILURE(test::clickInView(a11y, kPushButton, "Manage privacy rules", frame));
  ASSERT_TRUE(a11y.waitFor(kLabel, "Privacy rules")) << a11y.describe();
  EXPECT_TRUE(a11y.waitFor(kLabel, is("App name contains \u201CBrowser\u201D"))) << a11y.describe();
  EXPECT_TRUE(a11y.find(kLabel, is("Hide activity; mark time as a break \u00B7 priority 100 \u00B7 Filters accepted evidence")))
      << a11y.describe();
  EXPECT_FALSE(a11y.find(kLabel, is("No privacy rules yet"))) << a11y.describe();
  close(bundle);
}

}  // namespace
}  // namespace qv
