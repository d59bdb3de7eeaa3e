// The date and time buttons of a range bound and their dialogs under Xvfb:
// texts and accessible labels, the days a dialog allows, the entry mode kept
// device-wide, and midnight shown as not set until it is picked.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <vector>

#include "base/async/run.h"
#include "quillvane/services/profile/preference_store.h"
#include "quillvane/widgets/date_time/date_picker_button.h"
#include "quillvane/utils/testing/local_zone_scope.h"
#include "quillvane/widgets/date_time/time_picker_button.h"
#include "quillvane/widgets/testing/gui_test_support.h"
#include "testing/fakes/temp_dir.h"

namespace qv {
namespace {

using testing::localAt;

class PickerButtonsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { testing::initGtkForTests(); }

  std::shared_ptr<PreferenceStore> openPreferences() {
    return std::make_shared<PreferenceStore>(PreferenceStore::fileIn(dir_.path()));
  }

  void show(Gtk::Widget& widget) {
    window_.add(widget);
    window_.showAndWait();
  }

  testing::LocalZoneScope zone_{"Europe/Berlin"};
  FakeClock clock_{localAt(2025, 3, 20, 15, 30).instant()};
  test::TempDir dir_;
  std::shared_ptr<PreferenceStore> preferences_ = openPreferences();
  testing::TestWindow window_;
};

TEST_F(PickerButtonsTest, DateButtonShowsTheDateOrAsksForOne) {
  DatePickerButton start(StartOrEnd::start, preferences_, {}, clock_);
  start.setValue(CalendarDate{2025, 12, 14});
  EXPECT_EQ(start.get_label(), "12/14/2025");
  EXPECT_EQ(start.get_accessible()->get_name(), "Start date, 12/14/2025");
  DatePickerButton end(StartOrEnd::end, preferences_, {}, clock_);
  EXPECT_EQ(end.get_label(), "Select a date");
  EXPECT_EQ(end.get_accessible()->get_name(), "End date, not set");
}

TEST_F(PickerButtonsTest, DateLimitsStopAtTodayAndAtTheStartForTheEnd) {
  const CalendarDate today{2025, 3, 20};
  struct Case {
    const char* name;
    std::optional<CalendarDate> value;
    StartOrEnd which;
    std::optional<CalendarDate> other;
    DatePickerLimits expected;
  };
  std::vector<Case> cases = {
      {"end after a start on 1 March", CalendarDate{2025, 3, 5}, StartOrEnd::end, CalendarDate{2025, 3, 1},
       {{2025, 3, 5}, {2025, 3, 1}, today}},
      {"start a year back", CalendarDate{2025, 3, 5}, StartOrEnd::start, CalendarDate{2025, 3, 6},
       {{2025, 3, 5}, {2024, 3, 5}, today}},
      {"no value starts today", std::nullopt, StartOrEnd::start, std::nullopt,
       {today, {2024, 3, 20}, today}},
      {"end before its start opens at its own day", CalendarDate{2025, 2, 27}, StartOrEnd::end,
       CalendarDate{2025, 3, 1}, {{2025, 2, 27}, {2025, 2, 27}, today}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(datePickerLimits(c.value, c.which, c.other, today), c.expected) << c.name;
  }
}

TEST_F(PickerButtonsTest, DateDialogRefusesDaysOutsideItsLimits) {
  std::vector<CalendarDate> picked;
  DatePickerButton end(StartOrEnd::end, preferences_, [&](StartOrEnd which, CalendarDate date) {
    EXPECT_EQ(which, StartOrEnd::end);
    picked.push_back(date);
  }, clock_);
  end.setValue(CalendarDate{2025, 3, 5});
  end.setOtherBound(CalendarDate{2025, 3, 1});
  show(end);
  end.clicked();
  DatePickerDialog* dialog = end.dialog();
  ASSERT_NE(dialog, nullptr);
  EXPECT_TRUE(dialog->showsCalendar());
  EXPECT_EQ(dialog->get_transient_for(), &window_);

  dialog->showOnCalendar(CalendarDate{2025, 2, 28});
  EXPECT_FALSE(dialog->okButton()->get_sensitive());
  EXPECT_EQ(dialog->errorLabel().get_text(), "Out of range.");
  dialog->showOnCalendar(CalendarDate{2025, 3, 21});
  EXPECT_FALSE(dialog->okButton()->get_sensitive()) << "tomorrow";
  dialog->calendar().select_day(1);
  EXPECT_TRUE(dialog->okButton()->get_sensitive());
  dialog->response(Gtk::RESPONSE_OK);
  EXPECT_EQ(end.dialog(), nullptr);
  ASSERT_EQ(picked.size(), 1u);
  EXPECT_EQ(picked[0], (CalendarDate{2025, 3, 1}));

  // A cancelled dialog reports nothing.
  end.clicked();
  end.dialog()->response(Gtk::RESPONSE_CANCEL);
  EXPECT_EQ(picked.size(), 1u);
  testing::pumpEvents();
}

TEST_F(PickerButtonsTest, TypedDatesAreReadInTheLocaleForm) {
  std::optional<CalendarDate> picked;
  DatePickerButton start(StartOrEnd::start, preferences_, [&](StartOrEnd, CalendarDate date) { picked = date; },
                         clock_);
  start.setValue(CalendarDate{2025, 3, 5});
  show(start);
  start.clicked();
  DatePickerDialog* dialog = start.dialog();
  dialog->switchEntryMode();
  EXPECT_FALSE(dialog->showsCalendar());
  EXPECT_EQ(dialog->input().get_text(), "3/5/2025");
  dialog->input().set_text("13/45/2025");
  EXPECT_EQ(dialog->errorLabel().get_text(), "Invalid format.");
  EXPECT_FALSE(dialog->okButton()->get_sensitive());
  dialog->input().set_text("2/14/2025");
  ASSERT_TRUE(dialog->okButton()->get_sensitive());
  dialog->response(Gtk::RESPONSE_OK);
  EXPECT_EQ(picked, (CalendarDate{2025, 2, 14}));
  testing::pumpEvents();
}

TEST_F(PickerButtonsTest, TheChosenEntryModeIsKeptForEveryLaterDialogAndAfterARestart) {
  {
    DatePickerButton first(StartOrEnd::start, preferences_, {}, clock_);
    show(first);
    first.clicked();
    EXPECT_TRUE(first.dialog()->showsCalendar());
    first.dialog()->switchEntryMode();
    ASSERT_TRUE(testing::runUntil([&] { return preferences_->getInt(kDatePickerModeKey) == 1; }));
    first.dialog()->response(Gtk::RESPONSE_CANCEL);
    window_.remove();
  }
  // Another button, reading the same file as a new process would.
  DatePickerButton later(StartOrEnd::end, openPreferences(), {}, clock_);
  EXPECT_EQ(later.entryMode(), PickerEntryMode::input);
  show(later);
  later.clicked();
  EXPECT_FALSE(later.dialog()->showsCalendar());
  EXPECT_TRUE(later.dialog()->switchButton().get_visible());
  later.dialog()->response(Gtk::RESPONSE_CANCEL);

  // The time dialogs keep their own mode; an "only" mode cannot switch.
  EXPECT_EQ(preferences_->getInt(kTimePickerModeKey), std::nullopt);
  runTask(preferences_->setInt(kTimePickerModeKey, 3));
  TimePickerButton typedOnly(StartOrEnd::start, false, preferences_, {}, clock_);
  window_.remove();
  show(typedOnly);
  typedOnly.clicked();
  EXPECT_FALSE(typedOnly.dialog()->showsDial());
  EXPECT_FALSE(typedOnly.dialog()->switchButton().get_visible());
  typedOnly.dialog()->switchEntryMode();
  EXPECT_FALSE(typedOnly.dialog()->showsDial());
  typedOnly.dialog()->response(Gtk::RESPONSE_CANCEL);
  testing::pumpEvents();
}

TEST_F(PickerButtonsTest, AnUnreadableModeCountsAsTheFirst) {
  runTask(preferences_->setString(kDatePickerModeKey, "typed"));
  DatePickerButton text(StartOrEnd::start, preferences_, {}, clock_);
  EXPECT_EQ(text.entryMode(), PickerEntryMode::picker);
  runTask(preferences_->setInt(kDatePickerModeKey, 7));
  DatePickerButton outOfRange(StartOrEnd::start, preferences_, {}, clock_);
  EXPECT_EQ(outOfRange.entryMode(), PickerEntryMode::picker);
  EXPECT_EQ(readPickerEntryMode(nullptr, kDatePickerModeKey), PickerEntryMode::picker);
}

TEST_F(PickerButtonsTest, MidnightOfANewEntryShowsAsNotSetUntilPicked) {
  std::vector<TimeOfDay> picked;
  TimePickerButton end(StartOrEnd::end, true, preferences_, [&](StartOrEnd, TimeOfDay time) {
    picked.push_back(time);
  }, clock_);
  end.setUse24HourClock(false);
  end.setValue(TimeOfDay{0, 0});
  EXPECT_EQ(end.get_label(), "-");
  EXPECT_EQ(end.get_accessible()->get_name(), "End time, not set");
  show(end);

  // Cancelling does not count as picking midnight.
  end.clicked();
  ASSERT_NE(end.dialog(), nullptr);
  end.dialog()->response(Gtk::RESPONSE_CANCEL);
  EXPECT_FALSE(end.midnightPicked());
  EXPECT_EQ(end.get_label(), "-");
  end.setValue(TimeOfDay{0, 0});
  EXPECT_EQ(end.get_label(), "-");

  end.clicked();
  TimePickerDialog* dialog = end.dialog();
  ASSERT_FALSE(dialog->twentyFourHour()) << "en-US uses a 12-hour clock";
  dialog->setDial(12, 0, false);
  ASSERT_EQ(dialog->selected(), (TimeOfDay{0, 0}));
  dialog->response(Gtk::RESPONSE_OK);
  EXPECT_TRUE(end.midnightPicked());
  ASSERT_EQ(picked.size(), 1u);
  EXPECT_EQ(picked[0], (TimeOfDay{0, 0}));
  EXPECT_EQ(end.get_label(), "12:00\u202fAM");
  EXPECT_EQ(end.get_accessible()->get_name(), "End time, 12:00\u202fAM");
  testing::pumpEvents();
}

TEST_F(PickerButtonsTest, MidnightIsATimeWhenNotTreatedAsUnset) {
  TimePickerButton start(StartOrEnd::start, false, preferences_, {}, clock_);
  start.setUse24HourClock(false);
  start.setValue(TimeOfDay{0, 0});
  EXPECT_EQ(start.get_label(), "12:00\u202fAM");
  start.setUse24HourClock(true);
  EXPECT_EQ(start.get_label(), "00:00");
  start.setValue(std::nullopt);
  EXPECT_EQ(start.get_label(), "-");
  EXPECT_EQ(start.get_accessible()->get_name(), "Start time, not set");
}

TEST_F(PickerButtonsTest, TimeDialogTakesTypedTimesOnEitherClock) {
  std::optional<TimeOfDay> picked;
  TimePickerButton start(StartOrEnd::start, false, preferences_, [&](StartOrEnd, TimeOfDay time) {
    picked = time;
  }, clock_);
  show(start);
  // Without a value the dialog opens at the current time.
  start.clicked();
  TimePickerDialog* dialog = start.dialog();
  EXPECT_TRUE(dialog->showsDial());
  EXPECT_EQ(dialog->selected(), (TimeOfDay{15, 30}));
  dialog->switchEntryMode();
  ASSERT_FALSE(dialog->showsDial());
  EXPECT_EQ(dialog->input().get_text(), "3:30\u202fPM");
  dialog->input().set_text("25:00");
  EXPECT_FALSE(dialog->okButton()->get_sensitive());
  dialog->input().set_text("21:05");
  EXPECT_EQ(dialog->selected(), (TimeOfDay{21, 5}));
  dialog->input().set_text("9:05 AM");
  EXPECT_EQ(dialog->selected(), (TimeOfDay{9, 5}));
  dialog->response(Gtk::RESPONSE_OK);
  EXPECT_EQ(picked, (TimeOfDay{9, 5}));
  ASSERT_TRUE(testing::runUntil([&] { return preferences_->getInt(kTimePickerModeKey) == 1; }));
  testing::pumpEvents();
}

}  // namespace
}  // namespace qv
