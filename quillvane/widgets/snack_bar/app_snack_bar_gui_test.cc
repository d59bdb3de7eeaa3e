// Snack bars on a real page: severity colours from the page's theme, display
// time on virtual time, and the queue.
#include "quillvane/widgets/snack_bar/app_snack_bar.h"

#include <gtest/gtest.h>

#include <chrono>

#include "base/async/virtual_scheduler.h"
#include "quillvane/theme/app_frame.h"
#include "quillvane/theme/material_theme.h"
#include "quillvane/widgets/base_scaffold.h"
#include "quillvane/widgets/testing/gui_test_support.h"

namespace qv {
namespace {

using std::chrono::seconds;

class AppSnackBarTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { testing::initGtkForTests(); }

  void SetUp() override {
    frame_.add(scaffold_);
    window_.add(frame_);
    window_.showAndWait();
  }

  // The bar's own fill, in its padding above the text.
  guint32 shownBackground() {
    auto image = testing::renderWidget(scaffold_.snackBarHost());
    return testing::pixelAt(image, 16, 16);
  }

  VirtualScheduler scheduler_;
  ScopedScheduler use_{scheduler_};
  testing::TestWindow window_;
  AppFrame frame_{"test", MaterialTheme().light(), MaterialTheme().dark(), ThemeMode::light};
  Gtk::Button action_{"Start"};
  BaseScaffold scaffold_{"Tracker", {&action_}, {}};
};

TEST_F(AppSnackBarTest, EachSeverityUsesItsThemeColours) {
  for (AppSnackBarSeverity severity : {AppSnackBarSeverity::info, AppSnackBarSeverity::success,
                                       AppSnackBarSeverity::warning, AppSnackBarSeverity::error}) {
    SCOPED_TRACE(static_cast<int>(severity));
    ASSERT_TRUE(showAppSnackBar(action_, "Could not change the tracker view. Try again.", severity));
    SnackBarHost& host = scaffold_.snackBarHost();
    EXPECT_TRUE(host.get_reveal_child());
    EXPECT_EQ(host.messageLabel().get_text(), "Could not change the tracker view. Try again.");
    SnackBarColors expected = snackBarColors(MaterialTheme::lightScheme(), severity);
    ASSERT_TRUE(host.shownColors());
    EXPECT_EQ(*host.shownColors(), expected);
    EXPECT_EQ(shownBackground(), expected.background.argb());
    scheduler_.advance(seconds(4));
    EXPECT_FALSE(host.get_reveal_child());
  }
}

TEST_F(AppSnackBarTest, WithoutSeverityItIsInfoAndFollowsAThemeSwitch) {
  ASSERT_TRUE(showAppSnackBar(action_, "Saved."));
  SnackBarHost& host = scaffold_.snackBarHost();
  EXPECT_EQ(*host.shownColors(), snackBarColors(MaterialTheme::lightScheme(), AppSnackBarSeverity::info));

  frame_.setThemeMode(ThemeMode::dark);
  EXPECT_EQ(*host.shownColors(), snackBarColors(MaterialTheme::darkScheme(), AppSnackBarSeverity::info));
  EXPECT_EQ(shownBackground(), MaterialTheme::darkScheme().inverseSurface->argb());
}

TEST_F(AppSnackBarTest, MessagesQueueAndEachStaysFourSeconds) {
  showAppSnackBar(action_, "First");
  scheduler_.advance(seconds(2));
  showAppSnackBar(action_, "Second", AppSnackBarSeverity::warning);
  SnackBarHost& host = scaffold_.snackBarHost();
  EXPECT_EQ(host.messageLabel().get_text(), "First");
  scheduler_.advance(seconds(2));
  EXPECT_EQ(host.messageLabel().get_text(), "Second");
  scheduler_.advance(seconds(4) - std::chrono::milliseconds(1));
  EXPECT_TRUE(host.get_reveal_child());
  scheduler_.advance(std::chrono::milliseconds(1));
  EXPECT_FALSE(host.get_reveal_child());
}

TEST_F(AppSnackBarTest, AWidgetOutsideAnyPageHasNoMessenger) {
  Gtk::Label loose("alone");
  EXPECT_FALSE(showAppSnackBar(loose, "Lost"));
}

}  // namespace
}  // namespace qv
