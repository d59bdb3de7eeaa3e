// The tracker walkthrough in the real bundle, checked where a person looks:
// each highlighted step leaves undimmed the widget a person finds by its
// name (the toolbar's period arrows, its "+"), and the list view's
// delimiter step lets a pointer click into the title input and the typed
// title land there. The screen's pixels at each widget are compared with
// the same pixels once the walkthrough has gone; only the pointer and the
// keyboard act, through XTest (xdotool).
#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "quillvane/app/testing/bundle_driver.h"
#include "quillvane/app/testing/screen_colour.h"
#include "testing/fakes/temp_dir.h"

namespace qv {
namespace {

namespace fs = std::filesystem;
using test::Accessibility;
using test::Bundle;
using test::kHeading;
using test::kLabel;
using test::kPushButton;
using test::kText;
using test::Node;

std::function<bool(const std::string&)> startingWith(const std::string& prefix) {
  return [prefix](const std::string& text) { return text.starts_with(prefix); };
}
std::function<bool(const std::string&)> named(const std::string& name) {
  return [name](const std::string& text) { return text == name; };
}

// One point of the screen read while a step showed, and whether the step
// was to leave it undimmed.
struct Sample {
  std::string where;
  int x = 0;
  int y = 0;
  std::uint32_t shown = 0;
  bool lit = false;
};

class TrackerWalkthroughTargets : public ::testing::Test {
 protected:
  TrackerWalkthroughTargets() {
    test::makeSocketsFolder(home_.path());
  }

  // A point just inside the named widget's box, clear of its label or icon.
  std::optional<std::pair<int, int>> insideOf(Accessibility& a11y, unsigned role,
                                              const std::function<bool(const std::string&)>& name) {
    std::optional<Node> node = a11y.waitFor(role, name);
    if (!node) return std::nullopt;
    std::optional<std::array<int, 4>> box = a11y.extents(*node);
    if (!box || (*box)[2] < 6 || (*box)[3] < 6) return std::nullopt;
    return std::pair{(*box)[0] + 3, (*box)[1] + 3};
  }

  // Reads the screen at the widget while the current step shows.
  void sample(Accessibility& a11y, const std::string& step, unsigned role, const std::string& widget,
              const std::function<bool(const std::string&)>& name, bool lit) {
    std::optional<std::pair<int, int>> point = insideOf(a11y, role, name);
    ASSERT_TRUE(point) << "no " << widget << " at \"" << step << "\" in\n" << a11y.describe();
    std::optional<std::uint32_t> colour;
    // The cut-out follows the layout a frame late: the reading settles first.
    ASSERT_TRUE(Accessibility::eventually([&] {
      std::optional<std::uint32_t> now = test::screenColourAt(point->first, point->second);
      const bool settled = now && colour && *now == *colour;
      colour = now;
      return settled;
    })) << "the screen cannot be read";
    samples_.push_back({step + ": " + widget, point->first, point->second, *colour, lit});
  }

  void next(Accessibility& a11y, const std::string& heading) {
    ASSERT_NO_FATAL_FAILURE(test::clickOn(a11y, kPushButton, "Next"));
    ASSERT_TRUE(a11y.waitFor(kHeading, heading)) << "no \"" << heading << "\" in\n" << a11y.describe();
  }

  // Each sample against the same point once nothing dims the page.
  void expectSamplesAgainstThePlainPage() {
    for (const Sample& taken : samples_) {
      std::optional<std::uint32_t> plain = test::screenColourAt(taken.x, taken.y);
      ASSERT_TRUE(plain);
      EXPECT_EQ(test::closeTo(taken.shown, *plain, 10), taken.lit)
          << taken.where << (taken.lit ? " is dimmed" : " is not dimmed") << ": " << std::hex << taken.shown
          << " where the plain page shows " << *plain;
    }
  }

  void open(Bundle& bundle, const std::string& socket) {
    ASSERT_TRUE(bundle.waitForLine("QuillvaneStartup milestone=windowSetupComplete")) << bundle.output();
    ASSERT_TRUE(test::waitForReadySnapshot(home_.path() / "sockets" / socket)) << bundle.output();
    a11y_ = std::make_unique<Accessibility>();
    ASSERT_TRUE(a11y_->attach(bundle.pid()));
  }

  test::TempDir home_;
  test::X11Client x11_;
  std::unique_ptr<Accessibility> a11y_;
  std::vector<Sample> samples_;
};

TEST_F(TrackerWalkthroughTargets, EachHighlightUncoversTheWidgetItNames) {
  Bundle bundle(test::bundleEnvironment(home_.path(), "walk.sock"));
  ASSERT_NO_FATAL_FAILURE(open(bundle, "walk.sock"));
  Accessibility& a11y = *a11y_;
  ASSERT_NO_FATAL_FAILURE(test::leaveCaptureSetUpForLater(a11y));

  const auto previous = startingWith("Previous");
  const auto plus = named("New entry");
  ASSERT_TRUE(a11y.waitFor(kHeading, "Welcome to your Timeline")) << a11y.describe();
  ASSERT_NO_FATAL_FAILURE(sample(a11y, "welcome", kPushButton, "the previous-period arrow", previous, false));
  ASSERT_NO_FATAL_FAILURE(next(a11y, "Live capture status"));
  ASSERT_NO_FATAL_FAILURE(next(a11y, "Navigate your activity"));
  ASSERT_NO_FATAL_FAILURE(sample(a11y, "navigation", kPushButton, "the previous-period arrow", previous, true));
  ASSERT_NO_FATAL_FAILURE(next(a11y, "Review suggestions"));
  ASSERT_NO_FATAL_FAILURE(sample(a11y, "review", kPushButton, "the previous-period arrow", previous, false));
  ASSERT_NO_FATAL_FAILURE(next(a11y, "Add time manually"));
  ASSERT_TRUE(a11y.waitFor(kLabel, "Use the + action to create a time entry yourself.")) << a11y.describe();
  // At this width "New entry" lives in the overflow menu; the step brings it
  // out so the "+" it talks about is there to see.
  ASSERT_NO_FATAL_FAILURE(sample(a11y, "manual action", kPushButton, "\"New entry\"", plus, true));
  ASSERT_NO_FATAL_FAILURE(sample(a11y, "manual action", kPushButton, "the previous-period arrow", previous, false));
  ASSERT_NO_FATAL_FAILURE(test::clickOn(a11y, kPushButton, "Skip"));
  ASSERT_TRUE(a11y.waitUntilGone(kHeading, startingWith("Add time manually"))) << a11y.describe();
  ASSERT_NO_FATAL_FAILURE(expectSamplesAgainstThePlainPage());
  test::closeBundle(x11_, bundle);
}

// The step asks for a title typed into the real input: the click and the
// keys reach it, and Finish, enabled by a valid title, ends the run.
TEST_F(TrackerWalkthroughTargets, AtTheDelimiterStepAClickAndTypedTitleLandInTheTitleInput) {
  Bundle bundle(test::bundleEnvironment(home_.path(), "list.sock"));
  ASSERT_NO_FATAL_FAILURE(open(bundle, "list.sock"));
  Accessibility& a11y = *a11y_;
  ASSERT_NO_FATAL_FAILURE(test::leaveFirstStartOffersForLater(a11y));

  ASSERT_NO_FATAL_FAILURE(test::clickOn(a11y, kPushButton, "Settings"));
  ASSERT_NO_FATAL_FAILURE(test::clickOn(a11y, test::kToggleButton, "View: Timeline"));
  ASSERT_NO_FATAL_FAILURE(test::clickOn(a11y, test::kMenuItem, "List"));
  ASSERT_TRUE(a11y.waitFor(kHeading, "Welcome to Quillvane onboarding")) << a11y.describe();
  ASSERT_NO_FATAL_FAILURE(next(a11y, "Title bar and search"));
  ASSERT_NO_FATAL_FAILURE(next(a11y, "Use @ to structure tasks"));
  ASSERT_TRUE(a11y.waitFor(kLabel, "Try format: category@what you did")) << a11y.describe();
  std::optional<Node> input = a11y.waitFor(kText, [](const std::string&) { return true; });
  ASSERT_TRUE(input) << "no title input in\n" << a11y.describe();
  ASSERT_NO_FATAL_FAILURE(test::clickOn(a11y, *input));
  ASSERT_TRUE(test::runXdotool({"type", "--delay", "30", "Meeting@weekly sync"}));
  ASSERT_TRUE(a11y.waitForTextHolding("Meeting@weekly sync")) << "the typed title went elsewhere";
  ASSERT_TRUE(a11y.waitUntilGone(kLabel, named("Try format: category@what you did"))) << a11y.describe();
  ASSERT_NO_FATAL_FAILURE(test::clickOn(a11y, kPushButton, "Finish"));
  ASSERT_TRUE(a11y.waitUntilGone(kHeading, named("Use @ to structure tasks"))) << a11y.describe();
  test::closeBundle(x11_, bundle);
}

}  // namespace
}  // namespace qv
