// Screenshots of the timeline inspector in each of its states, light and
// dark, written to <build>/screenshots/inspector-<state>-<theme>.png, over
// the real controller and review service. Each also checks what is drawn:
// the panel's texts, which parts are on screen and that the column holds
// drawn content rather than a blank surface.
#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>

#include "base/async/detach.h"
#include "quillvane/screens/tracker/timeline/timeline_themed_view_world.h"
#include "quillvane/screens/tracker/timeline/timeline_inspector.h"
#include "quillvane/screens/tracker/timeline/timeline_view.h"
#include "quillvane/services/autotracking/review/acceptance_test_support.h"
#include "quillvane/services/autotracking/review/review_identity_test_support.h"
#include "quillvane/theme/app_frame.h"
#include "quillvane/theme/material_theme.h"
#include "quillvane/utils/testing/local_zone_scope.h"
#include "quillvane/widgets/testing/gui_test_support.h"

namespace qv {
namespace {

using autotracking::review_test::dayAt;
using autotracking::review_test::piece;
using qv::testing::runUntil;

std::string themeName(ThemeMode mode) { return mode == ThemeMode::dark ? "dark" : "light"; }
const ThemeMode kTimelineInspectorScreenshotsThemes[] = {ThemeMode::light, ThemeMode::dark};

class TimelineInspectorScreenshots : public timeline_test::TimelineThemedViewWorld {
 protected:
  void SetUp() override {
    qv::testing::initGtkForTests();
    source_->drafts = {piece("draft-a", "s1", dayAt(9), dayAt(9, 40), "ev-a", "Design review"),
                       piece("draft-b", "s2", dayAt(9, 40), dayAt(10, 20), "ev-b", "Mail"),
                       piece("draft-c", "s3", dayAt(10, 30), dayAt(11), "ev-c", "Chat")};
    open();
  }

  std::string idAt(Instant start) {
    for (const ProductionTimelineSpan& span : controller_->spans()) {
      if (span.start == start) return span.id;
    }
    return "";
  }

  // Writes the screenshot and checks the inspector column holds drawn
  // content: many colours inside the panel's box, and the panel inside the window.
  void save(const std::string& state, Gtk::Window* dialog = nullptr) {
    settle();
    auto surface = qv::testing::renderWithDialog(*frame_, dialog);
    const auto file = qv::testing::screenshotDirectory() / ("inspector-" + state + "-" + themeName(mode_) + ".png");
    surface->write_to_png(file.string());
    EXPECT_TRUE(std::filesystem::exists(file)) << file;
    int x = 0;
    int y = 0;
    ASSERT_TRUE(panel().translate_coordinates(*frame_, 0, 0, x, y));
    const int width = panel().get_allocated_width();
    const int height = panel().get_allocated_height();
    EXPECT_GE(width, 280) << state;
    EXPECT_LE(x + width, surface->get_width()) << state;
    std::set<std::uint32_t> colours;
    for (int py = y; py < std::min(y + height, surface->get_height()); py += 3) {
      for (int px = x; px < std::min(x + width, surface->get_width()); px += 3) {
        colours.insert(qv::testing::pixelAt(surface, px, py));
      }
    }
    EXPECT_GT(colours.size(), 8u) << state << ": the panel looks blank";
  }

  qv::testing::LocalZoneScope zone_{"UTC"};
};

TEST_F(TimelineInspectorScreenshots, EachStateLightAndDark) {
  add(test::correctionEpoch("e1", dayAt(12), dayAt(12, 45), "Client call"));
  add(test::correctionEpoch("run", dayAt(13, 30), std::nullopt, "Live work"));
  for (ThemeMode mode : kTimelineInspectorScreenshotsThemes) {
    SCOPED_TRACE(themeName(mode));
    show(mode);
    EXPECT_EQ(panel().guidanceTitle().get_text(), "The day, end to end");
    save("guidance");

    controller_->selectSingle("e1");
    settle();
    panel().detailsDisclosure()->toggle().clicked();
    settle();
    EXPECT_TRUE(panel().timeScroller().get_mapped());
    EXPECT_GE(panel().timeHolder().get_allocated_width(), 280);
    EXPECT_EQ(panel().headingName().get_text(), "Client call");
    save("epoch");

    controller_->selectSingle(idAt(dayAt(9)));
    settle();
    EXPECT_EQ(panel().headingName().get_text(), "Suggested entry");
    ASSERT_NE(panel().button("production-suggestion-accept"), nullptr);
    EXPECT_TRUE(panel().button("production-suggestion-accept")->get_mapped());
    save("suggestion");

    std::string running;
    for (const auto& span : controller_->spans()) {
      if (span.isRunning) running = span.id;
    }
    ASSERT_FALSE(running.empty());
    controller_->selectSingle(running);
    settle();
    EXPECT_TRUE(panel().runningStatus().get_mapped());
    EXPECT_TRUE(panel().runningStatusText().get_mapped());
    EXPECT_EQ(panel().runningStatusText().get_text(), "Active Epoch · updates live");
    save("running");

    controller_->selectSingle("e1");
    controller_->enterSplitMode();
    settle();
    ASSERT_NE(panel().splitField(), nullptr);
    EXPECT_EQ(panel().sectionTitle().get_text(), "Split Epoch");
    // 12:05 to 12:40, one a minute.
    EXPECT_EQ(panel().splitChoices().size(), 36u);
    controller_->armSplitAt(dayAt(12, 20));
    settle();
    const auto preview = controller_->pendingPreview();
    ASSERT_TRUE(preview && controller_->armedSplitAt());
    EXPECT_EQ(panel().splitFirstResult().get_mapped(), !preview->spans.empty()) << preview->spans.size();
    EXPECT_EQ(panel().button("production-split-confirm")->is_sensitive(), true);
    save("split");

    controller_->selectSingle(idAt(dayAt(9)));
    controller_->toggleSelection(idAt(dayAt(9, 40)));
    settle();
    EXPECT_EQ(panel().sectionTitle().get_text(), "Merge suggestions");
    EXPECT_TRUE(panel().mergeSummary().get_mapped());
    save("merge");

    // Across a 10-minute gap the merge asks first.
    controller_->selectSingle(idAt(dayAt(9, 40)));
    controller_->toggleSelection(idAt(dayAt(10, 30)));
    settle();
    ASSERT_EQ(controller_->inspectorMode(), ProductionTimelineInspectorMode::merge);
    panel().button("production-merge-confirm")->clicked();
    ASSERT_TRUE(runUntil([&] { return panel().largeGapDialog() && panel().largeGapDialog()->get_mapped(); }));
    save("large-gap", panel().largeGapDialog());
    panel().largeGapDialog()->response(Gtk::RESPONSE_CANCEL);
    settle();
    EXPECT_EQ(controller_->inspectorMode(), ProductionTimelineInspectorMode::merge);

    // Not contiguous: Mail lies between them.
    controller_->selectSingle(idAt(dayAt(9)));
    controller_->toggleSelection(idAt(dayAt(10, 30)));
    settle();
    EXPECT_EQ(controller_->inspectorMode(), ProductionTimelineInspectorMode::selectionGuidance);
    EXPECT_EQ(panel().sectionTitle().get_text(), "Selection");
    save("selection");
    close();
  }
}


TEST_F(TimelineInspectorScreenshots, TheConflictBannerLightAndDark) {
  const auto drafts = source_->drafts;
  for (ThemeMode mode : kTimelineInspectorScreenshotsThemes) {
    SCOPED_TRACE(themeName(mode));
    source_->drafts = drafts;
    show(mode);
    controller_->selectSingle(idAt(dayAt(9)));
    settle();
    panel().setTitleText("My local title");
    source_->drafts.erase(source_->drafts.begin());
    bool done = false;
    detach([](ProductionDayTimelineController& c, bool& flag) -> Task<void> {
      co_await c.load();
      flag = true;
    }(*controller_, done));
    ASSERT_TRUE(runUntil([&] { return done; }));
    settle();
    ASSERT_TRUE(controller_->inspectorConflict());
    EXPECT_TRUE(panel().conflictText().get_mapped());
    EXPECT_TRUE(panel().useRefreshButton().get_mapped());
    EXPECT_FALSE(panel().shelf()->get_mapped());
    // The banner spans the column above the form.
    int bx = 0;
    int by = 0;
    int fx = 0;
    int fy = 0;
    ASSERT_TRUE(panel().conflictBanner().translate_coordinates(panel(), 0, 0, bx, by));
    ASSERT_TRUE(panel().shell()->translate_coordinates(panel(), 0, 0, fx, fy));
    EXPECT_LT(by, fy);
    EXPECT_EQ(panel().conflictBanner().get_allocated_width(), panel().get_allocated_width() - 32);
    save("conflict");
    panel().keepDraftButton().clicked();
    settle();
    EXPECT_EQ(panel().conflictText().get_text(), "Local draft kept");
    save("conflict-kept");
    close();
    // Each theme starts again from the scripted day.
    controller_.reset();
  }
}

// Where `widget` lies inside the frame: x, y, width, height.
std::array<int, 4> boxIn(Gtk::Widget& widget, Gtk::Widget& frame) {
  int x = 0;
  int y = 0;
  widget.translate_coordinates(frame, 0, 0, x, y);
  return {x, y, widget.get_allocated_width(), widget.get_allocated_height()};
}

TEST_F(TimelineInspectorScreenshots, TheHiddenTitleAndTheBusyShelfLightAndDark) {
  autotracking::AutotrackingPrivacyRule rule;
  rule.id = "rule-mail";
  rule.target = autotracking::AutotrackingPrivacyTarget::windowTitle;
  rule.pattern = "Mail";
  rule.actions = {autotracking::AutotrackingPrivacyAction::redactTitle};
  auto policy = std::make_shared<autotracking::AutotrackingPrivacyPolicy>();
  policy->rules = {rule};
  policy_.setValue(policy);
  add(test::correctionEpoch("e1", dayAt(12), dayAt(12, 45), "Client call"));
  for (ThemeMode mode : kTimelineInspectorScreenshotsThemes) {
    SCOPED_TRACE(themeName(mode));
    show(mode);
    controller_->selectSingle(idAt(dayAt(9, 40)));
    settle();
    Gtk::Entry& dots = panel().hiddenTitleEntry();
    ASSERT_TRUE(dots.get_mapped());
    // The field draws one dot per character, never the title.
    const std::string title = dots.get_text();
    ASSERT_FALSE(title.empty());
    std::string drawn = dots.get_layout()->get_text();
    std::string expected;
    for (glong i = 0; i < g_utf8_strlen(title.c_str(), -1); ++i) expected += "\u2022";
    EXPECT_EQ(drawn, expected);
    EXPECT_EQ(drawn.find(title), std::string::npos);
    // The eye sits at the field's end on its line, the caption under both.
    const auto field = boxIn(dots, *frame_);
    const auto eye = boxIn(panel().revealButton(), *frame_);
    EXPECT_GE(eye[0], field[0] + field[2]);
    EXPECT_LE(eye[0] - (field[0] + field[2]), 8);
    EXPECT_LE(std::abs((eye[1] + eye[3] / 2) - (field[1] + field[3] / 2)), 2);
    EXPECT_GE(field[2], 200) << "the dotted field is squeezed";
    EXPECT_TRUE(panel().protectionText().get_mapped());
    EXPECT_EQ(panel().protectionText().get_text(), "Protected by private");
    const auto protection = boxIn(panel().protection(), *frame_);
    EXPECT_GT(protection[1], field[1] + field[3]) << "the protection line sits under the title";
    save("hidden-title");

    // While a review-preset change runs everything waits.
    controller_->selectSingle("e1");
    settle();
    preset_.setValue({autotracking::QuillvaneAutotrackingReviewPresetId::balanced, true});
    settle();
    ASSERT_TRUE(controller_->mutating());
    Gtk::Button* saveButton = panel().button("production-epoch-save");
    ASSERT_NE(saveButton, nullptr);
    EXPECT_EQ(saveButton->get_label(), "Saving…");
    EXPECT_NE(dynamic_cast<Gtk::Spinner*>(saveButton->get_image()), nullptr) << "no spinner in place of the icon";
    EXPECT_TRUE(saveButton->get_mapped());
    for (const char* name : {"production-epoch-save", "production-visible-split", "production-close-details",
                             "production-epoch-delete"}) {
      ASSERT_NE(panel().button(name), nullptr) << name;
      EXPECT_FALSE(panel().button(name)->is_sensitive()) << name;
    }
    // The busy label fits its button.
    int minimum = 0;
    int natural = 0;
    saveButton->get_preferred_width(minimum, natural);
    EXPECT_LE(minimum, saveButton->get_allocated_width());
    save("busy");
    controller_->selectSingle(idAt(dayAt(9)));
    settle();
    Gtk::Button* accept = panel().button("production-suggestion-accept");
    ASSERT_NE(accept, nullptr);
    EXPECT_EQ(accept->get_label(), "Accepting…");
    EXPECT_FALSE(accept->is_sensitive());
    EXPECT_FALSE(panel().button("production-suggestion-save")->is_sensitive());
    preset_.setValue({});
    settle();
    EXPECT_EQ(accept->get_label(), "Accept");
    EXPECT_TRUE(accept->is_sensitive());
    close();
  }
}

}  // namespace
}  // namespace qv
