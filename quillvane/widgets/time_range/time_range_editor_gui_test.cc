// The range editor and the conflict dialog under Xvfb: what each bound and
// the message line show, picks applied through the columns, the conflict
// choices, and screenshots of the pickers, the editor and the conflict
// dialog in both themes.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quillvane/services/profile/preference_store.h"
#include "quillvane/theme/app_frame.h"
#include "quillvane/theme/material_theme.h"
#include "quillvane/utils/testing/local_zone_scope.h"
#include "quillvane/widgets/testing/gui_test_support.h"
#include "quillvane/widgets/testing/themed_screenshot.h"
#include "quillvane/widgets/time_range/conflict_dialog.h"
#include "quillvane/widgets/time_range/time_range_editor.h"
#include "testing/fakes/temp_dir.h"

namespace qv {
namespace {

using schema::EpochEntity;
using testing::localAt;

DateTime at(int hour, int minute) { return localAt(2025, 6, 10, hour, minute); }

class NoEpochs final : public EpochRangeQuery {
 public:
  Task<std::vector<EpochEntity>> epochsBetween(DateTimeRange) override { co_return {}; }
};

EpochEntity epoch(std::string title, DateTime start, DateTime end) {
  EpochEntity saved;
  saved.id = title;
  saved.title = std::move(title);
  saved.start = start.instant();
  saved.end = end.instant();
  return saved;
}

std::string clockText(int hour, int minute) { return formatShortTime(TimeOfDay{hour, minute}, desktopUses24HourClock()); }

class TimeRangeEditorTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { testing::initGtkForTests(); }

  DateTimeRangeManager manager(std::optional<DateTime> start, std::optional<DateTime> end) {
    return DateTimeRangeManager(start, end, std::make_shared<NoEpochs>(), clock_);
  }

  std::unique_ptr<TimeRangeEditor> editor(DateTimeRangeManager& range, bool treatMidnightAsUnset,
                                          bool showOffsets) {
    return std::make_unique<TimeRangeEditor>(
        range, [this](StartOrEnd which, std::optional<DateTime> value) { changes_.emplace_back(which, value); },
        treatMidnightAsUnset, showOffsets, preferences_, clock_);
  }

  void show(Gtk::Widget& widget) {
    window_.add(widget);
    window_.showAndWait();
  }

  void capture(Gtk::Widget& widget, const std::string& name, ThemeMode mode) {
    testing::captureThemed(widget, name, mode);
  }

  // Shows a dialog with the frame's theme and saves what it draws.
  void captureDialog(Gtk::Dialog& dialog, const std::string& name, ThemeMode mode) {
    MaterialTheme material;
    AppFrame frame("Quillvane", material.light(), material.dark(), mode);
    frame.shareThemeWith(dialog);
    dialog.show();
    ASSERT_TRUE(testing::runUntil([&] { return dialog.get_mapped(); }));
    auto surface = testing::renderWidget(dialog);
    std::filesystem::path file = testing::screenshotDirectory() / (name + ".png");
    surface->write_to_png(file.string());
    EXPECT_TRUE(std::filesystem::exists(file));
    dialog.hide();
  }

  static std::string themeName(ThemeMode mode) { return mode == ThemeMode::dark ? "dark" : "light"; }

  testing::LocalZoneScope zone_{"Europe/Berlin"};
  FakeClock clock_{at(12, 0).instant()};
  test::TempDir dir_;
  std::shared_ptr<PreferenceStore> preferences_ =
      std::make_shared<PreferenceStore>(PreferenceStore::fileIn(dir_.path()));
  std::vector<std::pair<StartOrEnd, std::optional<DateTime>>> changes_;
  testing::TestWindow window_;
};

TEST_F(TimeRangeEditorTest, ShowsBothBoundsAndTheDuration) {
  auto range = manager(at(10, 0), at(11, 30));
  auto panel = editor(range, false, false);
  show(*panel);
  EXPECT_EQ(panel->startColumn().timeButton().get_label(), clockText(10, 0));
  EXPECT_EQ(panel->endColumn().timeButton().get_label(), clockText(11, 30));
  EXPECT_EQ(panel->startColumn().dateButton().get_label(), "6/10/2025");
  EXPECT_EQ(panel->messageLine().get_text(), "Duration — 1h 30m");
  EXPECT_TRUE(panel->messageLine().get_style_context()->has_class("qv-muted"));
  EXPECT_FALSE(panel->offsetCaption(StartOrEnd::start).is_visible());
  // Equal widths for the two columns.
  EXPECT_EQ(panel->startColumn().get_allocated_width(), panel->endColumn().get_allocated_width());
}

TEST_F(TimeRangeEditorTest, ARefusedRangeShowsTheCorrectionUntilTheNextPick) {
  auto range = manager(at(10, 0), at(9, 0));
  auto panel = editor(range, false, false);
  show(*panel);
  EXPECT_FALSE(panel->validate());
  EXPECT_EQ(panel->messageLine().get_text(), "Time range was negative!");
  EXPECT_TRUE(panel->messageLine().get_style_context()->has_class("qv-error-text"));
  EXPECT_EQ(panel->endColumn().timeButton().get_label(), clockText(10, 15));

  panel->endColumn().timeChangeHandler(StartOrEnd::end, TimeOfDay{11, 0});
  EXPECT_EQ(range.end(), at(11, 0));
  EXPECT_EQ(panel->messageLine().get_text(), "Duration — 1h 0m");
  ASSERT_EQ(changes_.size(), 1u);
  EXPECT_EQ(changes_[0].first, StartOrEnd::end);
  EXPECT_EQ(changes_[0].second, at(11, 0));
  EXPECT_TRUE(panel->validate());
}

TEST_F(TimeRangeEditorTest, OffsetsAreCaptionedUnderEachBound) {
  auto range = manager(localAt(2025, 1, 10, 9, 0), std::nullopt);
  auto panel = editor(range, false, true);
  show(*panel);
  Gtk::Label& start = panel->offsetCaption(StartOrEnd::start);
  Gtk::Label& end = panel->offsetCaption(StartOrEnd::end);
  EXPECT_TRUE(start.is_visible());
  EXPECT_EQ(start.get_name(), "timeline-start-offset");
  EXPECT_EQ(start.get_text(), "UTC+01:00");
  EXPECT_EQ(start.get_accessible()->get_name(), "Start timezone, UTC+01:00");
  EXPECT_EQ(end.get_name(), "timeline-end-offset");
  EXPECT_EQ(end.get_text(), "");
  EXPECT_FALSE(panel->messageLine().is_visible());

  // The end picked in summer time carries its own offset.
  panel->endColumn().dateChangeHandler(StartOrEnd::end, CalendarDate{2025, 7, 1});
  EXPECT_EQ(end.get_text(), "UTC+02:00");
  EXPECT_EQ(range.end(), localAt(2025, 7, 1, 0, 0));
  EXPECT_FALSE(panel->messageLine().is_visible()) << "no duration until a time is picked";
}

TEST_F(TimeRangeEditorTest, ANewEntryEndingAtMidnightShowsTheEndAsNotSet) {
  auto range = manager(localAt(2025, 6, 9, 22, 0), localAt(2025, 6, 10, 0, 0));
  auto panel = editor(range, true, false);
  show(*panel);
  EXPECT_EQ(panel->endColumn().timeButton().get_label(), "-");
  EXPECT_EQ(panel->endColumn().dateButton().get_label(), "6/10/2025");
  EXPECT_FALSE(panel->messageLine().is_visible());
  EXPECT_EQ(panel->startColumn().timeButton().get_label(), clockText(22, 0));
}

TEST_F(TimeRangeEditorTest, TheEndDateButtonIsLimitedByTheStart) {
  auto range = manager(localAt(2025, 6, 1, 9, 0), localAt(2025, 6, 5, 10, 0));
  auto panel = editor(range, false, false);
  show(*panel);
  DatePickerButton& endDate = panel->endColumn().dateButton();
  endDate.clicked();
  ASSERT_NE(endDate.dialog(), nullptr);
  endDate.dialog()->calendar().select_day(1);
  EXPECT_TRUE(endDate.dialog()->okButton()->get_sensitive());
  endDate.dialog()->showOnCalendar(CalendarDate{2025, 5, 31});
  EXPECT_FALSE(endDate.dialog()->okButton()->get_sensitive());
  endDate.dialog()->showOnCalendar(CalendarDate{2025, 6, 3});
  endDate.dialog()->response(Gtk::RESPONSE_OK);
  EXPECT_EQ(range.end(), localAt(2025, 6, 3, 10, 0));
  EXPECT_EQ(endDate.get_label(), "6/3/2025");
  ASSERT_EQ(changes_.size(), 1u);
  testing::pumpEvents();
}

TEST_F(TimeRangeEditorTest, ConflictDialogListsTheOverlapsAndOffersThreeChoices) {
  auto range = manager(at(9, 0), at(12, 0));
  std::vector<EpochEntity> conflicts = {epoch("Later@meeting", at(11, 0), at(11, 30)),
                                        epoch("Earlier@review", at(9, 30), at(10, 0))};
  std::vector<std::string> calls;
  std::optional<DateTime> acceptedStart;
  std::optional<DateTime> acceptedEnd;
  ConflictDialog dialog(
      conflicts, range,
      [&](std::optional<DateTime> start, std::optional<DateTime> end) {
        calls.push_back("accept");
        acceptedStart = start;
        acceptedEnd = end;
      },
      [&] { calls.push_back("manual"); }, [&] { calls.push_back("cancel"); });
  EXPECT_EQ(dialog.get_title(), "Timing Overlap");
  ASSERT_EQ(dialog.rows().size(), 2u);
  EXPECT_EQ(dialog.rows()[0].first->get_text(), "Later@meeting");
  EXPECT_EQ(dialog.rows()[0].second->get_text(), "11:00 - 11:30");
  EXPECT_EQ(dialog.rows()[1].second->get_text(), "09:30 - 10:00");
  EXPECT_EQ(dynamic_cast<Gtk::Label*>(dialog.suggestionButton().get_child())->get_text(), "10:00 - 11:00");

  dialog.suggestionButton().clicked();
  dialog.manageManuallyButton().clicked();
  dialog.cancelButton().clicked();
  EXPECT_EQ(calls, (std::vector<std::string>{"accept", "manual", "cancel"}));
  EXPECT_EQ(acceptedStart, at(10, 0));
  EXPECT_EQ(acceptedEnd, at(11, 0));
}

TEST_F(TimeRangeEditorTest, WithoutAFreeSlotTheSuggestionPassesNothing) {
  auto range = manager(at(9, 0), at(12, 0));
  bool accepted = false;
  std::optional<DateTime> start = at(0, 0);
  std::optional<DateTime> end = at(0, 0);
  ConflictDialog dialog({epoch("All day", at(8, 0), at(13, 0))}, range,
                        [&](std::optional<DateTime> s, std::optional<DateTime> e) {
                          accepted = true;
                          start = s;
                          end = e;
                        },
                        {}, {});
  EXPECT_EQ(dynamic_cast<Gtk::Label*>(dialog.suggestionButton().get_child())->get_text(), "No time slot available");
  EXPECT_TRUE(dialog.suggestionButton().get_sensitive());
  dialog.suggestionButton().clicked();
  EXPECT_TRUE(accepted);
  EXPECT_EQ(start, std::nullopt);
  EXPECT_EQ(end, std::nullopt);
}

TEST_F(TimeRangeEditorTest, Screenshots) {
  for (ThemeMode mode : {ThemeMode::light, ThemeMode::dark}) {
    const std::string theme = themeName(mode);
    {
      auto range = manager(at(9, 0), at(10, 30));
      auto panel = editor(range, false, true);
      capture(*panel, "time-range-editor-" + theme, mode);
    }
    {
      auto range = manager(at(10, 0), at(9, 0));
      auto panel = editor(range, false, false);
      panel->validate();
      capture(*panel, "time-range-editor-negative-" + theme, mode);
    }
    {
      DatePickerDialog calendar(CalendarDate{2025, 6, 10}, CalendarDate{2025, 6, 1}, CalendarDate{2025, 6, 10},
                                PickerEntryMode::picker);
      captureDialog(calendar, "date-picker-calendar-" + theme, mode);
      DatePickerDialog typed(CalendarDate{2025, 6, 10}, CalendarDate{2025, 6, 1}, CalendarDate{2025, 6, 10},
                             PickerEntryMode::input);
      captureDialog(typed, "date-picker-input-" + theme, mode);
      TimePickerDialog dial(TimeOfDay{9, 30}, PickerEntryMode::picker, false);
      captureDialog(dial, "time-picker-dial-" + theme, mode);
      TimePickerDialog input(TimeOfDay{21, 5}, PickerEntryMode::input, false);
      captureDialog(input, "time-picker-input-" + theme, mode);
    }
    {
      auto range = manager(at(9, 0), at(12, 0));
      ConflictDialog conflicts({epoch("Design@review of the timeline", at(9, 30), at(10, 0)),
                                epoch("Standup@", at(11, 0), at(11, 30))},
                               range, {}, {}, {});
      captureDialog(conflicts, "conflict-dialog-" + theme, mode);
    }
  }
}

}  // namespace
}  // namespace qv
