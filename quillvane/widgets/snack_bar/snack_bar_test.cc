#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "base/async/virtual_scheduler.h"
#include "quillvane/theme/material_theme.h"
#include "quillvane/widgets/snack_bar/snack_bar_colors.h"
#include "quillvane/widgets/snack_bar/snack_bar_queue.h"

namespace qv {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

class SnackBarQueueTest : public ::testing::Test {
 protected:
  VirtualScheduler scheduler_;
  ScopedScheduler use_{scheduler_};
  SnackBarQueue queue_;
};

TEST_F(SnackBarQueueTest, AMessageStaysFourSecondsAndIsThenDropped) {
  int changes = 0;
  Subscription listening = queue_.addListener([&] { ++changes; });

  queue_.show({"Saved."});
  ASSERT_TRUE(queue_.current());
  EXPECT_EQ(queue_.current()->severity, AppSnackBarSeverity::info);
  scheduler_.advance(seconds(4) - milliseconds(1));
  EXPECT_TRUE(queue_.current());
  scheduler_.advance(milliseconds(1));
  EXPECT_FALSE(queue_.current());
  EXPECT_EQ(changes, 2);
  EXPECT_EQ(scheduler_.pendingTimerCount(), 0u);
}

TEST_F(SnackBarQueueTest, ASecondMessageQueuesBehindTheShownOne) {
  queue_.show({"First", AppSnackBarSeverity::error});
  scheduler_.advance(seconds(1));
  queue_.show({"Second", AppSnackBarSeverity::success});
  EXPECT_EQ(queue_.current()->message, "First");
  EXPECT_EQ(queue_.waiting(), 1u);

  scheduler_.advance(seconds(3));
  ASSERT_TRUE(queue_.current());
  EXPECT_EQ(*queue_.current(), (SnackBarMessage{"Second", AppSnackBarSeverity::success}));
  scheduler_.advance(seconds(4));
  EXPECT_FALSE(queue_.current());
}

TEST_F(SnackBarQueueTest, AMessageWithItsOwnDisplayTimeStaysThatLong) {
  queue_.show({"Blocked.", AppSnackBarSeverity::warning, seconds(8)});
  queue_.show({"Next"});
  scheduler_.advance(seconds(8) - milliseconds(1));
  EXPECT_EQ(queue_.current()->message, "Blocked.");
  scheduler_.advance(milliseconds(1));
  ASSERT_TRUE(queue_.current());
  EXPECT_EQ(queue_.current()->message, "Next");
  scheduler_.advance(seconds(4));
  EXPECT_FALSE(queue_.current()) << "the next one keeps the usual four seconds";
}

TEST(SnackBarColorsTest, SeverityPicksRolesOfTheScheme) {
  ColorScheme s = MaterialTheme::lightScheme();
  struct Case {
    AppSnackBarSeverity severity;
    SnackBarColors colors;
  };
  std::vector<Case> cases = {
      {AppSnackBarSeverity::info, {*s.inverseSurface, *s.onInverseSurface}},
      {AppSnackBarSeverity::success, {s.tertiaryContainer, s.onTertiaryContainer}},
      {AppSnackBarSeverity::warning, {*s.secondaryContainer, *s.onSecondaryContainer}},
      {AppSnackBarSeverity::error, {s.error, s.onError}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(snackBarColors(s, c.severity), c.colors) << static_cast<int>(c.severity);
  }
}

TEST(SnackBarColorsTest, MissingRolesFallBack) {
  ColorScheme s = MaterialTheme::darkScheme();
  s.inverseSurface.reset();
  s.onInverseSurface.reset();
  s.secondaryContainer.reset();
  s.onSecondaryContainer.reset();
  EXPECT_EQ(snackBarColors(s, AppSnackBarSeverity::info), (SnackBarColors{s.onSurface, s.surface}));
  EXPECT_EQ(snackBarColors(s, AppSnackBarSeverity::warning), (SnackBarColors{s.secondary, s.onSecondary}));
}

}  // namespace
}  // namespace qv
