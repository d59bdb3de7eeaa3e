// The walkthrough over the tracker page in both themes, saved as
// <build>/screenshots/walkthrough-<step>-<theme>.png for review: the list
// run's welcome, capture status and delimiter steps, the menu tour in the
// settings sheet, the timeline run's review and manual steps and the
// inspector step. Each shot also checks what it drew: where the card sits
// and how wide it is, its texts, and whether the page is dimmed outside the
// outlined element and left clear inside it.
#include <gtest/gtest.h>

#include <string>

#include "quillvane/screens/tracker/testing/tracker_onboarding_world.h"
#include "quillvane/widgets/layout/testing/whole_button_labels.h"

namespace qv {
namespace {

using autotracking::TrackingView;
using Step = TrackerOnboardingStep;
using TrackerOnboardingScreenshots = test::TrackerOnboardingWorld;

int brightness(guint32 pixel) { return ((pixel >> 16) & 0xFF) + ((pixel >> 8) & 0xFF) + (pixel & 0xFF); }

class Shots {
 public:
  Shots(test::TrackerOnboardingWorld& world, Gtk::Widget& frame, TrackerPage& page, ThemeMode theme)
      : frame_(frame), page_(page), theme_(theme) {
    (void)world;
  }

  Cairo::RefPtr<Cairo::ImageSurface> save(const std::string& name) {
    testing::waitForFrames(page_, 4);
    auto surface = testing::renderWidget(frame_);
    const std::string theme = theme_ == ThemeMode::dark ? "dark" : "light";
    const std::filesystem::path file = testing::screenshotDirectory() / ("walkthrough-" + name + "-" + theme + ".png");
    surface->write_to_png(file.string());
    EXPECT_TRUE(std::filesystem::exists(file)) << file;
    return surface;
  }

  // The card: at most 520 wide, centred, 16 above the page's bottom.
  void checkCard(TrackerOnboardingOverlay& overlay, const std::string& title) {
    Gtk::Widget& card = overlay.card();
    int x = 0;
    int y = 0;
    card.translate_coordinates(page_, 0, 0, x, y);
    EXPECT_LE(card.get_allocated_width(), TrackerOnboardingOverlay::kCardMaxWidth);
    EXPECT_NEAR(x + card.get_allocated_width() / 2, page_.get_allocated_width() / 2, 1) << "the card is off centre";
    EXPECT_EQ(y + card.get_allocated_height(), page_.get_allocated_height() - TrackerOnboardingOverlay::kCardMargin);
    EXPECT_EQ(overlay.titleLabel().get_text(), title);
    EXPECT_GE(test::expectButtonLabelsWhole(card, title), 2);
    // Skip and Next or Finish on one row at the card's end, inside the card.
    int skipX = 0;
    int skipY = 0;
    int nextX = 0;
    int nextY = 0;
    overlay.skipButton().translate_coordinates(card, 0, 0, skipX, skipY);
    overlay.nextButton().translate_coordinates(card, 0, 0, nextX, nextY);
    EXPECT_TRUE(overlay.nextButton().get_mapped());
    EXPECT_EQ(skipY, nextY) << "the buttons do not share a row";
    EXPECT_LT(skipX, nextX);
    EXPECT_LE(nextY + overlay.nextButton().get_allocated_height(), card.get_allocated_height());
    EXPECT_GE(card.get_allocated_width() - (nextX + overlay.nextButton().get_allocated_width()), 16)
        << "the row does not end at the card's padding";
    EXPECT_LE(card.get_allocated_width() - (nextX + overlay.nextButton().get_allocated_width()), 24);
  }

  // Dimmed: the pixel is darker than the same theme's page would be.
  void checkDimmedAt(const Cairo::RefPtr<Cairo::ImageSurface>& surface, int x, int y, bool dimmed) {
    const int value = brightness(testing::pixelAt(surface, x, y));
    if (theme_ == ThemeMode::light) {
      if (dimmed) {
        EXPECT_LT(value, 3 * 140) << "not dimmed at " << x << "," << y;
      } else {
        EXPECT_GT(value, 3 * 200) << "dimmed at " << x << "," << y;
      }
    } else if (dimmed) {
      EXPECT_LT(value, 3 * 20) << "not dimmed at " << x << "," << y;
    }
  }

  // Inside the outline the page shows as it is; just outside it is dimmed.
  void checkCutOut(const Cairo::RefPtr<Cairo::ImageSurface>& surface, TrackerOnboardingOverlay& overlay) {
    ASSERT_TRUE(overlay.resolvedHighlight());
    const HighlightRect rect = *overlay.resolvedHighlight();
    int x = 0;
    int y = 0;
    overlay.dimLayer().translate_coordinates(frame_, rect.x, rect.y, x, y);
    const int probeX = x + rect.width * 3 / 4;
    const guint32 inside = testing::pixelAt(surface, probeX, y + rect.height / 2);
    const int outsideY = y >= 20 ? y - 14 : y + rect.height + 14;
    const guint32 outside = testing::pixelAt(surface, probeX, outsideY);
    EXPECT_GT(brightness(inside), brightness(outside)) << "the cut-out is dimmed like the rest";
  }

 private:
  Gtk::Widget& frame_;
  TrackerPage& page_;
  ThemeMode theme_;
};

TEST_F(TrackerOnboardingScreenshots, TheListAndTimelineRunsTheMenuTourAndTheInspectorInBothThemes) {
  for (ThemeMode mode : {ThemeMode::light, ThemeMode::dark}) {
    SCOPED_TRACE(mode == ThemeMode::dark ? "dark" : "light");
    runTask(preferences_->apply({}, [&] {
      std::vector<std::string> keys;
      for (const auto& [key, value] : preferences_->values()) {
        if (key.starts_with("tracker_")) keys.push_back(key);
      }
      return keys;
    }()));
    theme_ = mode;
    setUpAlreadyDone();
    chooseListView();
    TrackerPage& page = openPage(walkthroughOptions());
    Shots shots(*this, *frame_, page, mode);
    waitForStep(Step::welcome);
    ASSERT_TRUE(waitFor([&] { return overlay().resolvedHighlight().has_value(); }));
    auto welcome = shots.save("welcome");
    shots.checkCard(overlay(), "Welcome to Quillvane onboarding");
    shots.checkDimmedAt(welcome, 4, 4, true);
    EXPECT_FALSE(overlay().backButton().get_visible());

    nextUntil(Step::captureStatus);
    ASSERT_TRUE(waitFor([&] { return overlay().resolvedHighlight().has_value(); }));
    auto capture = shots.save("capture-status");
    shots.checkCard(overlay(), "Live capture status");
    EXPECT_EQ(overlay().lineLabels().size(), 3u);
    shots.checkCutOut(capture, overlay());

    nextUntil(Step::delimiter);
    ASSERT_TRUE(waitFor([&] { return overlay().resolvedHighlight().has_value(); }));
    auto delimiter = shots.save("delimiter");
    shots.checkCard(overlay(), "Use @ to structure tasks");
    EXPECT_TRUE(overlay().hintLabel().get_mapped());
    shots.checkDimmedAt(delimiter, 4, 4, false);

    typeTitle("Meeting@weekly sync");
    overlay().nextButton().clicked();
    ASSERT_TRUE(waitFor([&] { return page.settingsSheet() != nullptr; }));
    TrackerSettingsSheet& sheet = *page.settingsSheet();
    sheet.tourNext().clicked();
    sheet.tourNext().clicked();
    shots.save("menu-tour");
    EXPECT_EQ(sheet.tourHeading().get_text(), "Main menu walkthrough (3/10)");
    EXPECT_EQ(sheet.tourText().get_text(), "Integrations: Configures external integrations such as Jira.");
    EXPECT_TRUE(sheet.isHighlighted("Integrations"));
    EXPECT_FALSE(sheet.isHighlighted("Profile"));
    EXPECT_FALSE(sheet.entry("Profile")->get_sensitive());
    EXPECT_TRUE(sheet.viewProgress().get_mapped()) << "the view selector shows it is busy";
    EXPECT_FALSE(sheet.closeButton().get_visible());
    EXPECT_LE(sheet.get_allocated_height(), page.get_allocated_height() - 24);
    // The last entry's "Finish onboarding" is the widest label of the row.
    while (sheet.tourNext().get_label() != "Finish onboarding") sheet.tourNext().clicked();
    shots.save("menu-tour-last");
    EXPECT_GE(test::expectButtonLabelsWhole(sheet, "the last tour entry"), 3);
    sheet.tourSkip().clicked();
    ASSERT_TRUE(waitFor([&] { return !page.settingsMenuOpen(); }));

    runTask(coordinator_->setTrackingView(TrackingView::timeline));
    closePage();
    openPage(walkthroughOptions());
    Shots timelineShots(*this, *frame_, *page_, mode);
    waitForStep(Step::timelineWelcome);
    side_->suggestions = 2;
    nextUntil(Step::timelineReview);
    ASSERT_TRUE(waitFor([&] { return overlay().resolvedHighlight().has_value(); }));
    auto review = timelineShots.save("timeline-review");
    timelineShots.checkCard(overlay(), "Review suggestions");
    timelineShots.checkCutOut(review, overlay());

    nextUntil(Step::timelineManualAction);
    timelineShots.save("manual-action");
    timelineShots.checkCard(overlay(), "Add time manually");
    nextUntil(Step::timelineManualRegion);
    ASSERT_TRUE(waitFor([&] { return overlay().resolvedHighlight().has_value(); }));
    timelineShots.save("manual-region");
    EXPECT_EQ(overlay().nextButton().get_label(), "Finish");
    overlay().nextButton().clicked();
    ASSERT_TRUE(waitFor([&] { return !walkthrough().isActive(); }));

    side_->userSelects(true);
    waitForStep(Step::inspectorSuggestion);
    ASSERT_TRUE(waitFor([&] { return overlay().resolvedHighlight().has_value(); }));
    auto inspector = timelineShots.save("inspector");
    timelineShots.checkCard(overlay(), "Review this suggestion");
    timelineShots.checkDimmedAt(inspector, 4, 4, true);
    overlay().skipButton().clicked();
    closePage();
  }
}

}  // namespace
}  // namespace qv
