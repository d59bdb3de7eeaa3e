// Moving through time in the real bundle after a scripted morning, with the
// pointer and the keyboard alone (XTest through xdotool): the toolbar's
// period title opens the chooser, whose Week shows the week's rows with the
// morning's totals on today's row; that row opens its Day again; Alt+Right
// moves to the next day and offers the way back, Alt+T comes back to today;
// Month shows the 42-day grid; and after a suggestion is dismissed the
// toolbar's overflow menu offers to undo it. In a narrow window the overflow
// menu opens whole, every entry on the screen and drawn, and its "New entry"
// opens the editor. The tests run in a zone where
// it is now near noon, so the morning is over and the day does not end
// during the test.
#include <array>
#include <functional>
#include <set>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "quillvane/app/testing/bundle_driver.h"
#include "quillvane/app/testing/screen_colour.h"
#include "quillvane/app/testing/timeline_morning_bundle.h"

namespace qv {
namespace {

using test::Accessibility;
using test::Bundle;
using test::kMenuItem;
using test::kPushButton;
using test::kToggleButton;
using test::morningAt;
using test::Node;
using test::runXdotool;
using test::screenPixels;
using test::startsWith;

std::function<bool(const std::string&)> is(const std::string& expected) {
  return [expected](const std::string& name) { return name == expected; };
}

// GTK's radio buttons drawn as segments.
constexpr unsigned kRadioButton = 44;

// "Thu, Dec 18" for a day `offset` days from today, as the titles write it.
std::string dayText(int offset) {
  GDateTime* now = g_date_time_new_now_local();
  GDateTime* day = g_date_time_add_days(now, offset);
  gchar* text = g_date_time_format(day, "%a, %b %-d");
  std::string out = text;
  g_free(text);
  g_date_time_unref(day);
  g_date_time_unref(now);
  return out;
}

class TimelinePeriodsBundle : public test::TimelineMorningBundle {
 protected:
  static void press(const std::string& keys) { ASSERT_TRUE(runXdotool({"key", "--clearmodifiers", keys})); }

  // Opens the chooser from the toolbar's title, picks a resolution and
  // commits its current period.
  void chooseCurrent(Accessibility& a11y, const std::string& resolution, const std::string& current) {
    ASSERT_NO_FATAL_FAILURE(clickOnTitle(a11y));
    std::optional<Node> segment = a11y.waitFor(kRadioButton, resolution);
    if (!segment) segment = a11y.find(kToggleButton, [&](const std::string& n) { return n == resolution; });
    ASSERT_TRUE(segment) << "no " << resolution << " segment in\n" << a11y.describe();
    ASSERT_NO_FATAL_FAILURE(test::clickOn(a11y, *segment));
    ASSERT_NO_FATAL_FAILURE(test::clickOn(a11y, kPushButton, current));
  }
  void clickOnTitle(Accessibility& a11y) {
    std::optional<Node> title = a11y.waitFor(kPushButton, [](const std::string& name) {
      return name.starts_with("Day \u00B7 ") || name.starts_with("Week \u00B7 ") || name.starts_with("Month \u00B7 ");
    });
    ASSERT_TRUE(title) << "no period title in\n" << a11y.describe();
    ASSERT_NO_FATAL_FAILURE(test::clickOn(a11y, *title));
  }
};

TEST_F(TimelinePeriodsBundle, TheChooserWeekAndMonthTheAltKeysAndTheOverflowsUndoWorkByPointerAndKeys) {
  ASSERT_NO_FATAL_FAILURE(prepareProfileWithMorning());
  Bundle bundle(environment("periods.sock"));
  Accessibility a11y;
  ASSERT_NO_FATAL_FAILURE(openMorning(bundle, "periods.sock", a11y));

  // The toolbar's title names today; following today, there is no way back to it.
  const std::string today = dayText(0);
  auto todayTitle = [&](const std::string& name) {
    return name.starts_with("Day \u00B7 ") && name.find(today.substr(5)) != std::string::npos;
  };
  ASSERT_TRUE(a11y.waitFor(kPushButton, todayTitle)) << "no title for " << today << " in\n" << a11y.describe();
  EXPECT_FALSE(a11y.find(kPushButton, [](const std::string& n) { return n == "Today" || n == "Now"; }));
  EXPECT_TRUE(a11y.find(kToggleButton, is("More timeline actions"))) << a11y.describe();

  // Week: seven rows, today's with the morning's suggested time.
  ASSERT_NO_FATAL_FAILURE(chooseCurrent(a11y, "Week", "This week"));
  auto todayRow = [&](const std::string& name) {
    return name.starts_with(today + ", today. ") && name.find("Full-day totals. ") != std::string::npos &&
           name.find(" suggested") != std::string::npos && name.ends_with("Open Day view.");
  };
  std::optional<Node> row = a11y.waitFor(kPushButton, todayRow);
  ASSERT_TRUE(row) << "no row for today with its totals in\n" << a11y.describe() << bundle.output();
  int rows = 0;
  for (const Node& node : a11y.read()) {
    if (node.role == kPushButton && node.name.find(". Full-day totals. ") != std::string::npos) ++rows;
  }
  EXPECT_EQ(rows, 7) << a11y.describe();
  EXPECT_FALSE(a11y.find(kToggleButton, is("More timeline actions"))) << "a week has no day actions";

  // The row opens its Day.
  ASSERT_NO_FATAL_FAILURE(test::clickOn(a11y, *row));
  ASSERT_TRUE(a11y.waitFor(kPushButton, todayTitle)) << a11y.describe();
  ASSERT_TRUE(a11y.waitFor(kPushButton, startsWith("Suggestion, "))) << a11y.describe();

  // Alt+Right: the next day, and the way back to today; Alt+T: today again.
  const std::string tomorrow = dayText(1);
  ASSERT_NO_FATAL_FAILURE(press("alt+Right"));
  EXPECT_TRUE(a11y.waitFor(kPushButton, [&](const std::string& name) {
    return name.starts_with("Day \u00B7 ") && name.find(tomorrow.substr(5)) != std::string::npos;
  })) << "Alt+Right did not show " << tomorrow << " in\n" << a11y.describe();
  EXPECT_TRUE(a11y.waitFor(kPushButton, "Today")) << "no way back to today in\n" << a11y.describe();
  // Once tomorrow has loaded (a period key is ignored while a change runs).
  EXPECT_TRUE(a11y.waitFor(test::kLabel, startsWith("This day has no captured work yet."))) << a11y.describe();
  ASSERT_NO_FATAL_FAILURE(press("alt+t"));
  EXPECT_TRUE(a11y.waitFor(kPushButton, todayTitle)) << a11y.describe();
  EXPECT_TRUE(a11y.waitUntilGone(kPushButton, [](const std::string& n) { return n == "Today" || n == "Now"; }))
      << "back to now still shows while following today";

  // Month: the grid of six weeks.
  ASSERT_NO_FATAL_FAILURE(chooseCurrent(a11y, "Month", "This month"));
  EXPECT_TRUE(Accessibility::eventually([&] {
    int cells = 0;
    for (const Node& node : a11y.read()) {
      if (node.name.ends_with(" of 42.") && node.name.find("Open Day view.") != std::string::npos) ++cells;
    }
    return cells == 42;
  })) << "no grid of 42 days in\n" << a11y.describe();

  // Back to the day; dismiss a suggestion; the overflow offers its undo.
  ASSERT_NO_FATAL_FAILURE(chooseCurrent(a11y, "Day", "Today"));
  ASSERT_TRUE(a11y.waitFor(kPushButton, startsWith("Suggestion, "))) << a11y.describe();
  ASSERT_NO_FATAL_FAILURE(test::clickOn(a11y, kToggleButton, "More timeline actions"));
  EXPECT_TRUE(a11y.waitFor(kMenuItem, "Nothing to undo")) << a11y.describe();
  ASSERT_NO_FATAL_FAILURE(press("Escape"));
  const auto first = blockAt("Suggestion", morningAt(40), morningAt(90));
  std::optional<Node> block = wheelToBlock(a11y, first);
  ASSERT_TRUE(block) << a11y.describe();
  ASSERT_NO_FATAL_FAILURE(test::clickOn(a11y, *block));
  ASSERT_NO_FATAL_FAILURE(test::skipInspectorStep(a11y));
  ASSERT_NO_FATAL_FAILURE(test::clickOn(a11y, kPushButton, "Dismiss"));
  EXPECT_TRUE(a11y.waitUntilGone(kPushButton, first)) << "the dismissed suggestion stays";
  ASSERT_NO_FATAL_FAILURE(test::clickOn(a11y, kToggleButton, "More timeline actions"));
  std::optional<Node> undo = a11y.waitFor(kMenuItem, "Undo: Dismiss suggestion");
  ASSERT_TRUE(undo) << "no undo in the overflow menu in\n" << a11y.describe();
  ASSERT_NO_FATAL_FAILURE(test::clickOn(a11y, *undo));
  EXPECT_TRUE(a11y.waitFor(kPushButton, first)) << "the overflow's undo did not bring the suggestion back in\n"
                                                << a11y.describe();
  close(bundle);
}

// A narrow window keeps most of the day's actions in the overflow menu: a
// click opens it at the height of all its entries (no scrolling), each one
// inside the menu's window on the screen and drawn there, and its "New
// entry" opens the entry editor.
TEST_F(TimelinePeriodsBundle, InANarrowWindowTheOverflowMenuOpensWholeAndItsNewEntryOpensTheEditor) {
  ASSERT_NO_FATAL_FAILURE(prepareProfileWithMorning());
  Bundle bundle(environment("overflow.sock"));
  Accessibility a11y;
  ASSERT_NO_FATAL_FAILURE(openMorning(bundle, "overflow.sock", a11y, 396));
  // A selected suggestion sends "New entry" to the overflow at any width.
  const auto first = blockAt("Suggestion", morningAt(40), morningAt(90));
  std::optional<Node> block = wheelToBlock(a11y, first);
  ASSERT_TRUE(block) << a11y.describe();
  ASSERT_NO_FATAL_FAILURE(test::clickOn(a11y, *block));
  ASSERT_NO_FATAL_FAILURE(test::skipInspectorStep(a11y));
  ASSERT_TRUE(a11y.waitFor(kPushButton, test::selectedNode(first))) << a11y.describe();

  ASSERT_NO_FATAL_FAILURE(test::clickOn(a11y, kToggleButton, "More timeline actions"));
  std::optional<Node> newEntry = a11y.waitFor(kMenuItem, "New entry");
  ASSERT_TRUE(newEntry) << "no \"New entry\" in the overflow menu in\n" << a11y.describe();
  ASSERT_TRUE(a11y.waitFor(kMenuItem, [](const std::string& n) { return n == "Nothing to undo"; }))
      << a11y.describe();
  std::optional<std::array<int, 4>> item = test::settledExtents(a11y, *newEntry);
  ASSERT_TRUE(item) << a11y.lastError();
  const std::optional<std::array<int, 4>> menu = test::driverDisplay().popupAt((*item)[0] + 2, (*item)[1] + 2);
  ASSERT_TRUE(menu) << "no menu window under \"New entry\"";

  std::vector<Node> entries;
  for (const Node& node : a11y.read()) {
    if (node.role == kMenuItem && node.showing) entries.push_back(node);
  }
  ASSERT_GE(entries.size(), 2u) << a11y.describe();
  for (const Node& entry : entries) {
    SCOPED_TRACE(entry.name);
    const std::optional<std::array<int, 4>> box = a11y.extents(entry);
    ASSERT_TRUE(box);
    // Inside the menu's window: a menu cut short scrolls the rest out of it.
    EXPECT_GE((*box)[1], (*menu)[1]);
    EXPECT_LE((*box)[1] + (*box)[3], (*menu)[1] + (*menu)[3]) << "below the menu's window";
    EXPECT_GE((*box)[0], (*menu)[0]);
    EXPECT_LE((*box)[0] + (*box)[2], (*menu)[0] + (*menu)[2]);
    // Its icon and text drawn: more than the one or two colours of a blank
    // or black band.
    std::set<std::array<int, 3>> colours;
    for (const std::array<int, 3>& pixel : screenPixels(*box)) colours.insert(pixel);
    EXPECT_GT(colours.size(), 2u) << "nothing drawn in the entry";
  }

  ASSERT_NO_FATAL_FAILURE(test::clickOn(a11y, *newEntry));
  EXPECT_TRUE(a11y.waitFor(test::kText, "Title")) << "\"New entry\" opened no editor in\n" << a11y.describe();
  EXPECT_TRUE(a11y.waitFor(test::kLabel, "New entry")) << a11y.describe();
  close(bundle);
}

}  // namespace
}  // namespace qv
