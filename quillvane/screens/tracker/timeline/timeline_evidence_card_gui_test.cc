// The selected-evidence card in the day view's inspector under Xvfb, on the
// real controller and review service: the frame and its placeholders, the
// frame scrubber and its buttons, a refresh that shrinks the frames, and
// removing a screenshot with its confirmation, lock and undo. Also saved as
// <build>/screenshots/evidence-{frame,placeholder,removing}-{light,dark}.png.
#include "quillvane/screens/tracker/timeline/timeline_evidence_card.h"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <cmath>

#include "quillvane/screens/tracker/timeline/timeline_evidence_gui_world.h"
#include "testing/frames/test_frames.h"

namespace qv {
namespace {

using autotracking::AutotrackingRepresentativeFrame;
using autotracking::AutotrackingRepresentativeFrameStatus;
using autotracking::AutotrackingReviewConstituent;
using autotracking::review_test::dayAt;
using qv::testing::runUntil;
using timeline_test::activities;
using timeline_test::jpegOf;

class SelectedEvidenceCard : public timeline_test::TimelineEvidenceGuiWorld {};

TEST_F(SelectedEvidenceCard, TheFirstRuleThatHoldsNamesTheCaption) {
  using autotracking::AutotrackingPermissionState;
  using autotracking::AutotrackingScreenshotAvailability;
  AutotrackingRepresentativeFrame disabled;
  disabled.status = AutotrackingRepresentativeFrameStatus::disabled;
  autotracking::AutotrackingUiState unsupported;
  unsupported.capabilities.screenshotAvailability = AutotrackingScreenshotAvailability::unsupported;
  autotracking::AutotrackingUiState asking;
  asking.capabilities.screenshotAvailability = AutotrackingScreenshotAvailability::permissionRequired;
  autotracking::AutotrackingUiState permission;
  permission.permission = AutotrackingPermissionState::required;
  struct Case {
    bool hidden;
    std::optional<std::string> message;
    std::optional<AutotrackingRepresentativeFrame> frame;
    const autotracking::AutotrackingUiState* state;
    TimelineFramePlaceholder expected;
  };
  const Case cases[] = {
      {true, "Removing screenshot…", disabled, &unsupported, {"changes-prevent-symbolic", "Removing screenshot…"}},
      {false, "Working…", std::nullopt, nullptr, {"image-x-generic-symbolic", "Working…"}},
      {true, std::nullopt, disabled, &unsupported, {"changes-prevent-symbolic", "Hidden by a privacy rule"}},
      {false, std::nullopt, disabled, &unsupported, {"image-x-generic-symbolic", "Screenshot capture is off"}},
      {false, std::nullopt, std::nullopt, &unsupported,
       {"image-x-generic-symbolic", "Screenshots unsupported on this desktop"}},
      {false, std::nullopt, std::nullopt, &asking, {"image-x-generic-symbolic", "Screenshot permission required"}},
      {false, std::nullopt, std::nullopt, &permission, {"image-x-generic-symbolic", "Screenshot permission required"}},
      {false, std::nullopt, AutotrackingRepresentativeFrame{}, nullptr,
       {"image-x-generic-symbolic", "Screenshot unavailable"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(timelineFramePlaceholder(c.hidden, c.message, c.frame, c.state), c.expected) << c.expected.caption;
  }
}

TEST_F(SelectedEvidenceCard, ASuggestionWithoutConstituentsShowsNoFrameAndCannotRemove) {
  setDraft({});
  show();
  ProductionSelectedEvidenceCard& c = card();
  EXPECT_EQ(c.badge().get_text(), "No frame");
  ASSERT_NE(c.surface(), nullptr);
  EXPECT_FALSE(c.surface()->showsImage());
  EXPECT_EQ(c.surface()->caption(), "Screenshot unavailable");
  EXPECT_FALSE(c.scrubber().get_visible());
  EXPECT_TRUE(c.removeButton().get_visible());
  EXPECT_FALSE(c.removeButton().is_sensitive());
  EXPECT_FALSE(c.activityOptions().get_visible());
  EXPECT_TRUE(queries_.empty()) << "nothing to read without a constituent";
  // The title and range come from the span.
  EXPECT_EQ(c.titleLine().get_text(), "Quillvane · Writing");
  EXPECT_EQ(c.timeLine().get_text(), formatLocalClock(dayAt(9)) + "–" + formatLocalClock(dayAt(10)) + " · 1h");
}

TEST_F(SelectedEvidenceCard, TheFrameShowsTheScreenshotAndItsActivity) {
  frames_["ref-0"] = jpegOf(64, 40, 0.1, 0.6, 0.2);
  frames_["ref-1"] = "not an image";
  show();
  ProductionSelectedEvidenceCard& c = card();
  ASSERT_TRUE(runUntil([&] { return c.surface() && !c.surface()->reading(); }));
  EXPECT_TRUE(c.surface()->showsImage());
  EXPECT_EQ(c.surface()->image().get_name(), "production-selected-representative-frame");
  EXPECT_EQ(c.badge().get_text(), "Frame 1/2");
  EXPECT_EQ(c.titleLine().get_text(), "Editor · report-0.md");
  EXPECT_EQ(c.timeLine().get_text(), formatLocalClock(dayAt(9)) + "–" + formatLocalClock(dayAt(9, 5)) + " · 5m");
  EXPECT_TRUE(c.removeButton().is_sensitive());
  EXPECT_TRUE(c.activityOptions().get_visible());
  EXPECT_EQ(queries_, std::vector<std::string>{"ref-0"});
  for (const ThemeMode mode : {ThemeMode::light, ThemeMode::dark}) {
    frame_->setThemeMode(mode);
    const std::string shot = std::string("evidence-frame-") + (mode == ThemeMode::light ? "light" : "dark");
    screenshot(shot);
    // The frame area is the green screenshot, fitted: its middle is green,
    // its sides the dark matte; the badge reads over the card below it.
    const auto middle = meanOf(shots_[shot], 90, 130);
    EXPECT_GT(middle[1], middle[0] + 40) << "the frame area does not show the screenshot";
    EXPECT_EQ(c.surface()->get_allocated_height(), ProductionSelectedEvidenceCard::kFrameHeight);
  }
  frame_->setThemeMode(ThemeMode::light);

  // Another frame is another read; bytes that do not decode show the broken image.
  c.setFrameIndex(1);
  settle();
  ASSERT_TRUE(runUntil([&] { return !c.surface()->reading(); }));
  EXPECT_EQ(queries_.size(), 2u);
  EXPECT_FALSE(c.surface()->showsImage());
  EXPECT_EQ(c.surface()->iconName(), "image-missing-symbolic");
  EXPECT_EQ(c.surface()->caption(), "Screenshot unavailable");
  EXPECT_EQ(c.badge().get_text(), "Frame 2/2");
  for (const ThemeMode mode : {ThemeMode::light, ThemeMode::dark}) {
    frame_->setThemeMode(mode);
    const std::string shot = std::string("evidence-placeholder-") + (mode == ThemeMode::light ? "light" : "dark");
    screenshot(shot);
    // A muted, even frame area: no screenshot's colour in it.
    const auto band = meanOf(shots_[shot], 10, 60);
    EXPECT_LT(std::abs(band[0] - band[1]) + std::abs(band[1] - band[2]), 40) << "the placeholder is not muted";
  }
  frame_->setThemeMode(ThemeMode::light);
  // A refresh of the same frame reads nothing again.
  reloadNow();
  EXPECT_EQ(queries_.size(), 2u);
}

// Peak resident memory of this process, in kilobytes.
long peakKilobytes() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

TEST_F(SelectedEvidenceCard, OnlyABoundedJpegIsDecoded) {
  // A header announcing 20000 x 20000 (1.2 GB decoded), a PNG, a JPEG one
  // pixel past the bound: each the broken-image placeholder, none decoded.
  frames_["ref-0"] = test::jpegAnnouncing(20000, 20000);
  frames_["ref-1"] = test::pngClaiming(64, 40);
  frames_["ref-2"] = test::realJpeg(1281, 64);
  frames_["ref-3"] = test::realJpeg(1280, 64);
  setDraft(activities(4));
  const long before = peakKilobytes();
  show();
  ProductionSelectedEvidenceCard& c = card();
  for (int index = 0; index < 4; ++index) {
    c.setFrameIndex(index);
    settle();
    ASSERT_TRUE(runUntil([&] { return c.surface() && !c.surface()->reading(); })) << index;
    EXPECT_EQ(c.surface()->showsImage(), index == 3) << index;
    if (index < 3) {
      EXPECT_EQ(c.surface()->iconName(), "image-missing-symbolic") << index;
    }
  }
  EXPECT_LT(peakKilobytes() - before, 200 * 1024) << "a frame was decoded past the bound";
}

TEST_F(SelectedEvidenceCard, TheScrubberHasButtonsFromNineFramesAndTheyWrapAround) {
  for (const int count : {8, 9}) {
    SCOPED_TRACE(count);
    setDraft(activities(count));
    if (!controller_) {
      show();
    } else {
      reloadNow();
    }
    ProductionSelectedEvidenceCard& c = card();
    EXPECT_TRUE(c.scrubber().get_visible());
    EXPECT_TRUE(c.slider().get_visible());
    EXPECT_EQ(c.previousButton().get_visible(), count == 9);
    EXPECT_EQ(c.nextButton().get_visible(), count == 9);
    EXPECT_EQ(c.slider().get_adjustment()->get_upper(), count - 1);
  }
  ProductionSelectedEvidenceCard& c = card();
  c.slider().set_value(7.6);
  settle();
  EXPECT_EQ(c.frameIndex(), 8u);
  EXPECT_EQ(c.badge().get_text(), "Frame 9/9");
  if (auto accessible = c.scrubber().get_accessible()) {
    EXPECT_EQ(accessible->get_name(), "Screenshot evidence frame 9 of 9");
  }
  press(c.nextButton());
  settle();
  EXPECT_EQ(c.frameIndex(), 0u) << "next on the ninth shows the first";
  EXPECT_EQ(c.titleLine().get_text(), "Editor · report-0.md");
  press(c.previousButton());
  settle();
  EXPECT_EQ(c.frameIndex(), 8u);
}

TEST_F(SelectedEvidenceCard, ARefreshWithFewerFramesMovesToTheLast) {
  setDraft(activities(6));
  show();
  card().setFrameIndex(5);
  settle();
  setDraft(activities(3, 10));
  reloadNow();
  ProductionSelectedEvidenceCard& c = card();
  EXPECT_EQ(c.frameIndex(), 2u);
  EXPECT_EQ(c.badge().get_text(), "Frame 3/3");
  EXPECT_EQ(c.titleLine().get_text(), "Editor · report-2.md");
}

TEST_F(SelectedEvidenceCard, AnActivityWithoutApplicationIsQuillvaneAndTitlesStayPlainText) {
  std::vector<AutotrackingReviewConstituent> parts = activities(1);
  parts[0].displayApp = "";
  parts[0].displayTitle = "<b>bold</b> & co";
  setDraft(parts);
  show();
  ProductionSelectedEvidenceCard& c = card();
  EXPECT_EQ(c.titleLine().get_text(), "Quillvane · <b>bold</b> & co");
  EXPECT_FALSE(c.titleLine().get_use_markup());
}

// An accepted Epoch names its activity while its evidence is the one the
// service holds. Once the accepted source changed and the day is not read
// again, the evidence is treated as private: the application is "Private
// activity", so the title line says only "Private", and no frame is read.
TEST_F(SelectedEvidenceCard, AnEpochWithStaleEvidenceIsPrivateActivity) {
  frames_["ref-0"] = jpegOf(64, 40, 0.1, 0.6, 0.2);
  show();
  ASSERT_FALSE(accept(controller_->spans().front().id).outcome.epochId.empty());
  reloadNow();
  ASSERT_FALSE(controller_->spans().empty());
  ASSERT_TRUE(controller_->spans().front().isEpoch());
  select();
  ProductionSelectedEvidenceCard& current = card();
  EXPECT_TRUE(controller_->acceptedEvidenceIsCurrent());
  EXPECT_NE(current.titleLine().get_text(), "Private");
  EXPECT_FALSE(current.removeButton().get_visible()) << "an Epoch's screenshot is not removed from a session";
  EXPECT_FALSE(current.activityOptions().get_visible());
  const std::size_t reads = queries_.size();

  service_->notifyAcceptedEpochSourceChanged();
  settle();
  EXPECT_FALSE(controller_->acceptedEvidenceIsCurrent());
  ProductionSelectedEvidenceCard& stale = card();
  EXPECT_EQ(stale.titleLine().get_text(), "Private");
  EXPECT_EQ(stale.titleLine().get_tooltip_text(), "Private") << "the tooltip names nothing either";
  ASSERT_NE(stale.surface(), nullptr);
  EXPECT_FALSE(stale.surface()->showsImage());
  EXPECT_EQ(stale.surface()->iconName(), "changes-prevent-symbolic");
  EXPECT_EQ(stale.surface()->caption(), "Hidden by a privacy rule");
  EXPECT_EQ(queries_.size(), reads) << "stale evidence is not read";
}

// The scripted review source takes no edits, so the removal fails here: the
// card shows the lock while it runs and the controller's error afterwards;
// the removal that succeeds, with its undo, runs in the real bundle.
TEST_F(SelectedEvidenceCard, RemovingAsksFirstShowsTheLockWhileItRunsAndReportsAFailure) {
  frames_["ref-0"] = jpegOf(64, 40, 0.8, 0.2, 0.2);
  show();
  ASSERT_TRUE(runUntil([&] { return !card().surface()->reading(); }));
  press(card().removeButton());
  settle();
  Gtk::Dialog* dialog = card().confirmDialog();
  ASSERT_NE(dialog, nullptr);
  EXPECT_EQ(dialog->get_name(), "production-confirm-remove-session-evidence");
  EXPECT_EQ(dialog->get_title(), "Remove screenshot evidence?");
  // Cancel removes nothing.
  dialog->response(Gtk::RESPONSE_CANCEL);
  settle();
  EXPECT_FALSE(card().removing());
  EXPECT_FALSE(view_->snackBar().get_visible());

  // The review chain is held, so the removal stays running while it is drawn.
  holdReviewChain();
  press(card().removeButton());
  settle();
  ASSERT_NE(card().confirmDialog(), nullptr);
  card().confirmDialog()->response(Gtk::RESPONSE_ACCEPT);
  ASSERT_TRUE(runUntil([&] { return card().removing(); }));
  settle();
  for (const ThemeMode mode : {ThemeMode::light, ThemeMode::dark}) {
    frame_->setThemeMode(mode);
    ProductionSelectedEvidenceCard& c = card();
    ASSERT_TRUE(c.removing());
    EXPECT_EQ(c.surface()->caption(), "Removing screenshot…");
    EXPECT_EQ(c.surface()->iconName(), "changes-prevent-symbolic");
    EXPECT_FALSE(c.surface()->showsImage());
    EXPECT_FALSE(c.removeButton().is_sensitive());
    const std::string shot = std::string("evidence-removing-") + (mode == ThemeMode::light ? "light" : "dark");
    screenshot(shot);
    // The frame area is the muted placeholder, not the red screenshot, with
    // the caption drawn inside it.
    const auto band = meanOf(shots_[shot], 10, 60);
    EXPECT_LT(std::abs(band[0] - band[1]) + std::abs(band[1] - band[2]), 40) << "the screenshot still shows";
    Gtk::Widget& placeholder = c.surface()->placeholder();
    EXPECT_TRUE(placeholder.get_mapped());
    EXPECT_EQ(placeholder.get_allocated_height(), ProductionSelectedEvidenceCard::kFrameHeight);
    int x = 0;
    int y = 0;
    ASSERT_TRUE(placeholder.translate_coordinates(c, 0, 0, x, y));
    EXPECT_EQ(y, 0) << "the placeholder fills the frame area";
    EXPECT_FALSE(view_->snackBar().get_visible()) << "the removal ended before it was released";
  }
  frame_->setThemeMode(ThemeMode::light);
  releaseReviewChain();
  ASSERT_TRUE(runUntil([&] { return view_->snackBar().get_visible(); }));
  settle();
  EXPECT_EQ(view_->snackBarText().get_text(), controller_->mutationError().value_or("?"));
  EXPECT_FALSE(view_->snackBarUndo().get_visible());
  EXPECT_FALSE(card().removing());
  EXPECT_TRUE(card().removeButton().is_sensitive());
  EXPECT_EQ(controller_->spans().front().constituents.front().representativeFrameEvidenceId,
            std::optional<std::string>("ev-shot-0"));
}

// The count-time notice as the card hands it to the view: its text, a
// "Change" beside "Undo", both reachable; "Change" runs its action once.
TEST_F(SelectedEvidenceCard, TheCountTimeNoticeOffersChangeBesideUndo) {
  show();
  int changes = 0;
  int undos = 0;
  TimelineNotice notice;
  notice.text = "Terminal hidden · 25m retained in adjacent work.";
  notice.undo = [&undos]() -> Task<void> {
    ++undos;
    co_return;
  };
  notice.actionLabel = "Change";
  notice.actionName = "count-time-change-destination";
  notice.action = [&changes] { ++changes; };
  notice.seconds = 10;
  for (const ThemeMode mode : {ThemeMode::light, ThemeMode::dark}) {
    frame_->setThemeMode(mode);
    view_->showTimelineNotice(notice);
    settle();
    Gtk::Widget& bar = view_->snackBar();
    ASSERT_TRUE(bar.get_mapped());
    EXPECT_EQ(view_->snackBarText().get_text(), notice.text);
    Gtk::Button& change = view_->snackBarAction();
    EXPECT_TRUE(change.get_mapped());
    EXPECT_EQ(change.get_name(), "count-time-change-destination");
    EXPECT_EQ(change.get_label(), "Change");
    EXPECT_TRUE(view_->snackBarUndo().get_mapped());
    // Change sits before Undo, both inside the bar.
    int changeX = 0;
    int undoX = 0;
    int y = 0;
    change.translate_coordinates(bar, 0, 0, changeX, y);
    view_->snackBarUndo().translate_coordinates(bar, 0, 0, undoX, y);
    EXPECT_LT(changeX + change.get_allocated_width(), undoX + 1);
    EXPECT_LE(undoX + view_->snackBarUndo().get_allocated_width(), bar.get_allocated_width());
    screenshotOf(bar, std::string("count-time-notice-") + (mode == ThemeMode::light ? "light" : "dark"));
  }
  view_->snackBarAction().clicked();
  settle();
  EXPECT_EQ(changes, 1);
  EXPECT_FALSE(view_->snackBar().get_visible()) << "Change closes the notice";
  // A plain notice afterwards has no Change.
  view_->showTimelineNotice({"Screenshot removed from this session"});
  settle();
  EXPECT_FALSE(view_->snackBarAction().get_visible());
  EXPECT_EQ(undos, 0);
}

}  // namespace
}  // namespace qv
