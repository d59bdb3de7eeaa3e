// For the walkthrough's display tests: the tracker world with the page's
// preference store handed to it (so the walkthrough runs) and a day view
// that holds a real timeline strip, regions to point at and a selection the
// test sets; the real day view needs the review service of a full session.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quillvane/screens/tracker/testing/tracker_world.h"
#include "quillvane/screens/tracker/timeline/timeline_strip.h"
#include "quillvane/screens/tracking_settings/automated_tracking_onboarding_progress.h"

namespace qv::test {

using autotracking::TrackingView;
using Step = TrackerOnboardingStep;

// A day view with regions to point at and a selection the test sets; the
// real day view needs the review service of a full session.
class WalkthroughTimelineSide final : public TrackerTimelineSide {
 public:
  explicit WalkthroughTimelineSide(Instant now) {
    strip_box_.set_margin_start(10);
    strip_box_.pack_start(strip_, true, true);
    strip_box_.set_vexpand(true);
    inspector_.set_size_request(-1, 96);
    inspector_.get_style_context()->add_class("qv-muted");
    view_.pack_start(strip_box_, true, true);
    view_.pack_start(inspector_, false, false);
    view_.show_all();
    timeline::TimelineStripContent content;
    GDateTime* local = g_date_time_new_from_unix_local(now.seconds());
    GDateTime* midnight = g_date_time_new_local(g_date_time_get_year(local), g_date_time_get_month(local),
                                                g_date_time_get_day_of_month(local), 0, 0, 0);
    content.dayStart = Instant::fromSeconds(g_date_time_to_unix(midnight));
    content.dayEnd = content.dayStart + std::chrono::hours(24);
    g_date_time_unref(midnight);
    g_date_time_unref(local);
    const Instant first = content.dayStart + std::chrono::minutes(20);
    content.workingWindow = timeline::TimelineStripInterval{content.dayStart + std::chrono::hours(8),
                                                            content.dayStart + std::chrono::hours(18)};
    auto span = [](std::string id, bool suggestion, Instant start, Instant end, std::string title) {
      timeline::TimelineStripSpan out;
      out.id = std::move(id);
      out.suggestion = suggestion;
      out.start = start;
      out.end = end;
      out.title = std::move(title);
      return out;
    };
    content.spans = {
        span("epoch:a", false, first, first + std::chrono::minutes(45), "QV@Design review"),
        span("suggestion:b", true, first + std::chrono::minutes(60), first + std::chrono::minutes(150),
             "Release notes - Browser"),
        span("suggestion:c", true, first + std::chrono::minutes(180), first + std::chrono::minutes(230),
             "report.md - Editor"),
    };
    strip_.setContent(std::move(content));
  }
  Task<void> load() override { co_return; }
  Task<bool> reconcileCalendarDay() override { co_return true; }
  void updateFirstDayOfWeek(int) override {}
  Task<bool> followCurrentPeriod() override { co_return true; }
  CalendarDate selectedDay() const override { return {2025, 12, 14}; }
  bool mutating() const override { return false; }
  Gtk::Widget& view() override { return view_; }
  void dispose() override {}
  Subscription addChangeListener(std::function<void()> listener) override {
    return changes_.addListener(std::move(listener));
  }
  std::size_t suggestedCount() const override { return suggestions; }
  std::optional<bool> firstSelectedIsSuggestion() const override { return selected; }
  void setUserSelectionHandler(std::function<void(bool)> handler) override { handler_ = std::move(handler); }
  Gtk::Widget* stripRegion() override { return &strip_box_; }
  // Stand-ins for the toolbar the real day view has.
  Gtk::Widget* toolbarRegion() override { return &strip_.header(); }
  Gtk::Widget* newEntryAction() override { return &strip_.gapFillButton(); }
  Gtk::Widget* inspectorRegion() override { return inspectorLaidOut ? &inspector_ : nullptr; }

  // What a click on a span does in the real day view.
  void userSelects(bool suggestion) {
    selected = suggestion;
    changes_.notifyListeners();
    if (handler_) handler_(suggestion);
  }

  std::size_t suggestions = 0;
  std::optional<bool> selected;
  bool inspectorLaidOut = true;

 private:
  ChangeNotifier changes_;
  std::function<void(bool)> handler_;
  Gtk::Box view_{Gtk::ORIENTATION_VERTICAL, 0};
  Gtk::Box strip_box_{Gtk::ORIENTATION_VERTICAL, 0};
  timeline::TimelineStrip strip_{timeline::TimelineStripActions{}};
  Gtk::Label inspector_{"Nothing selected"};
};

class TrackerOnboardingWorld : public TrackerWorld {
 protected:
  TrackerPage::Options walkthroughOptions(bool withTimeline = true) {
    TrackerPage::Options given = options();
    auto prefs = preferences_;
    given.preferences = [prefs] { return prefs; };
    given.environment = std::make_shared<FakeEnvironment>();
    if (withTimeline) {
      given.timeline = [this](const TrackerServices&) {
        auto side = std::make_unique<WalkthroughTimelineSide>(clock_.now());
        side_ = side.get();
        return side;
      };
    }
    return given;
  }

  TrackerOnboardingController& walkthrough() { return page_->onboardingController(); }
  TrackerOnboardingOverlay& overlay() { return page_->onboardingOverlay(); }

  // The capture set-up offered at start-up, closed with "Later".
  void passSetUpOffer() {
    ASSERT_TRUE(waitFor([&] { return page_->onboardingDialog() != nullptr; })) << "no set-up offer";
    auto* later = dynamic_cast<Gtk::Button*>(page_->onboardingDialog()->find("skip-automated-onboarding"));
    ASSERT_NE(later, nullptr);
    later->clicked();
    ASSERT_TRUE(waitFor([&] { return page_->onboardingDialog() == nullptr; }));
  }

  // Marks the set-up as completed, so the start-up goes straight on.
  void setUpAlreadyDone() {
    autotracking::AutomatedTrackingOnboardingProgress done;
    done.completed = true;
    runTask(preferences_->setString(autotracking::SharedPreferencesAutomatedTrackingOnboardingStore::kKey,
                                    done.toJsonText()));
  }

  void recordAllDone() {
    TrackerOnboardingPrefs prefs([p = preferences_] { return p; });
    runTask(prefs.markCompleted(profileId_, TrackingView::list));
    runTask(prefs.markCompleted(profileId_, TrackingView::timeline));
    runTask(prefs.markCaptureStatusCompleted(profileId_));
    runTask(prefs.markSharedMenuCompleted(profileId_));
  }

  bool recorded(const std::string& key) const {
    return PreferenceStore(preferences_->file()).getBool(key).value_or(false);
  }
  std::string viewKey(TrackingView view) const {
    return TrackerOnboardingPrefs::scopedKey(profileId_, view, "completed");
  }
  std::string stageKey(TrackerOnboardingStage stage) const {
    return TrackerOnboardingPrefs::stageKey(profileId_, stage, "completed");
  }

  void waitForStep(Step step) {
    ASSERT_TRUE(waitFor([&] { return walkthrough().isActive() && walkthrough().currentStep() == step; }))
        << "never reached the step; active: " << walkthrough().isActive();
  }
  // Next on the overlay's card until the step shows.
  void nextUntil(Step step) {
    for (int turn = 0; turn < 12 && walkthrough().currentStep() != step; ++turn) {
      ASSERT_TRUE(overlay().nextButton().get_sensitive());
      overlay().nextButton().clicked();
      testing::pumpEvents();
    }
    ASSERT_EQ(walkthrough().currentStep(), step);
  }
  // The tour through all ten entries, then "Finish onboarding".
  void finishMenuTour() {
    ASSERT_TRUE(waitFor([&] { return page_->settingsSheet() != nullptr; }));
    TrackerSettingsSheet& sheet = *page_->settingsSheet();
    ASSERT_TRUE(sheet.onboardingMode());
    for (int entry = 1; entry < 10; ++entry) sheet.tourNext().clicked();
    ASSERT_EQ(sheet.tourNext().get_label(), "Finish onboarding");
    sheet.tourNext().clicked();
    ASSERT_TRUE(waitFor([&] { return !page_->settingsMenuOpen(); }));
  }
  // From here on every write fails: the file's place is taken by a folder.
  void breakPreferenceWrites() {
    std::filesystem::remove(preferences_->file());
    std::filesystem::create_directory(preferences_->file());
  }
  void typeTitle(const std::string& text) {
    page_->titleInput().entry().set_text(text);
    testing::pumpEvents();
  }

  WalkthroughTimelineSide* side_ = nullptr;
};

}  // namespace qv::test
