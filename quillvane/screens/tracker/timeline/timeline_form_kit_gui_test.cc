// The side panel's form kit under Xvfb: the shelf raised only while the
// form's own vertical scroll leaves content below, the actions in one row
// from 440 px inside and stacked below, the primary's contrast guard, and a
// disclosure keeping the keyboard on its toggle.
#include "quillvane/screens/tracker/timeline/timeline_form_kit.h"

#include <gtest/gtest.h>

#include <memory>

#include "quillvane/theme/app_frame.h"
#include "quillvane/theme/material_theme.h"
#include "quillvane/widgets/testing/gui_test_support.h"

namespace qv {
namespace {

using qv::testing::runUntil;

Rgba rgb(std::uint32_t value) { return Rgba::fromRgb(value); }

Rgba colourOf(Gtk::Widget& widget) {
  const Gdk::RGBA c = widget.get_style_context()->get_color(widget.get_state_flags());
  return Rgba{static_cast<std::uint8_t>(std::lround(c.get_red() * 255)),
              static_cast<std::uint8_t>(std::lround(c.get_green() * 255)),
              static_cast<std::uint8_t>(std::lround(c.get_blue() * 255)), 255};
}

class TimelineFormKit : public ::testing::Test {
 protected:
  void SetUp() override { qv::testing::initGtkForTests(); }

  void TearDown() override {
    if (frame_) frame_->remove();
    if (window_) window_->remove();
    frame_.reset();
    window_.reset();
  }

  // `content` in a themed, undecorated window `width` x `height`.
  void show(Gtk::Widget& content, int width, int height) {
    MaterialTheme material;
    frame_ = std::make_unique<AppFrame>("Quillvane", material.light(), material.dark(), ThemeMode::light);
    frame_->add(content);
    window_ = std::make_unique<qv::testing::TestWindow>();
    window_->set_default_size(width, height);
    window_->add(*frame_);
    window_->showAndWait();
    settle();
  }

  void settle() {
    qv::testing::waitForFrames(*window_, 3);
    qv::testing::pumpEvents();
  }

  std::unique_ptr<AppFrame> frame_;
  std::unique_ptr<qv::testing::TestWindow> window_;
};

// --- Shell

struct ShellForm {
  explicit ShellForm(int bodyHeight) {
    body.set_size_request(200, bodyHeight);
    shelf.set_size_request(-1, 48);
  }
  Gtk::Box body{Gtk::ORIENTATION_VERTICAL, 0};
  Gtk::Label shelf{"Shelf"};
};

TEST_F(TimelineFormKit, AFittingBodyOrOneScrolledToItsEndGivesAFlatShelfAndTwoPixelsUpRaiseItAfterTheNextFrame) {
  {
    ShellForm fits(100);
    TimelineFormShell shell(fits.body, &fits.shelf);
    show(shell, 396, 500);
    EXPECT_FALSE(shell.contentBelowShown());
    EXPECT_EQ(shell.boundary().get_name(), "production-inspector-scroll-boundary");
    EXPECT_EQ(shell.shelfSurface().get_name(), "production-inspector-action-shelf");
    TearDown();
  }
  ShellForm tall(2000);
  TimelineFormShell shell(tall.body, &tall.shelf);
  show(shell, 396, 500);
  auto adjustment = shell.scroller().get_vadjustment();
  const double end = adjustment->get_upper() - adjustment->get_page_size();
  ASSERT_GT(end, 100);
  EXPECT_TRUE(shell.contentBelowShown()) << "the top of a tall form leaves content below";

  for (double offset : {end, end - 1.0}) {
    adjustment->set_value(offset);
    settle();
    EXPECT_FALSE(shell.contentBelowShown()) << "scrolled to " << offset << " of " << end;
  }
  adjustment->set_value(end - 2);
  EXPECT_FALSE(shell.contentBelowShown()) << "the shelf changes only after the frame";
  settle();
  EXPECT_TRUE(shell.contentBelowShown());
}

TEST_F(TimelineFormKit, ASidewaysScrollerInTheBodyNeverChangesTheShelf) {
  Gtk::Box body{Gtk::ORIENTATION_VERTICAL, 0};
  Gtk::ScrolledWindow sideways;
  sideways.set_policy(Gtk::POLICY_ALWAYS, Gtk::POLICY_NEVER);
  Gtk::Box wide;
  wide.set_size_request(2000, 80);
  sideways.add(wide);
  body.pack_start(sideways, false, false);
  Gtk::Label shelf{"Shelf"};
  TimelineFormShell shell(body, &shelf);
  show(shell, 396, 500);
  auto h = sideways.get_hadjustment();
  ASSERT_GT(h->get_upper() - h->get_page_size(), 100);
  for (double x : {0.0, 50.0, h->get_upper() - h->get_page_size() - 2}) {
    h->set_value(x);
    settle();
    EXPECT_FALSE(shell.contentBelowShown()) << "at x " << x;
  }
}

TEST_F(TimelineFormKit, AShellWithoutAShelfDrawsTheBodyAlone) {
  Gtk::Label body{"Body"};
  TimelineFormShell shell(body, nullptr);
  show(shell, 396, 300);
  EXPECT_FALSE(shell.hasShelf());
  EXPECT_EQ(shell.boundary().get_parent(), nullptr);
  EXPECT_GT(shell.scroller().get_allocated_height(), 250);
}

// --- Actions

TEST_F(TimelineFormKit, ActionsFormOneRowFrom440PixelsInsideAndAColumnBelow) {
  Gtk::Button cancel("Cancel");
  Gtk::Button create("Create");
  TimelineFormActions actions(cancel, create, true);
  Gtk::Fixed holder;
  holder.put(actions, 0, 0);
  show(holder, 600, 300);
  struct Case {
    int width;
    bool row;
  };
  for (const Case& c : {Case{472, true}, Case{471, false}, Case{396, false}, Case{560, true}}) {
    SCOPED_TRACE(c.width);
    actions.set_size_request(c.width, -1);
    settle();
    ASSERT_EQ(actions.get_allocated_width(), c.width);
    EXPECT_EQ(actions.inRow(), c.row);
    const Gtk::Allocation a = cancel.get_allocation();
    const Gtk::Allocation b = create.get_allocation();
    EXPECT_EQ(a.get_x(), TimelineFormActions::kSidePadding);
    EXPECT_EQ(a.get_y(), TimelineFormActions::kEndPadding);
    if (c.row) {
      EXPECT_EQ(a.get_y(), b.get_y());
      EXPECT_EQ(b.get_x(), a.get_x() + a.get_width() + TimelineFormActions::kGap);
      EXPECT_EQ(a.get_width(), b.get_width()) << "an expanded primary takes an equal share";
      EXPECT_EQ(b.get_x() + b.get_width(), c.width - TimelineFormActions::kSidePadding);
    } else {
      EXPECT_EQ(b.get_y(), a.get_y() + a.get_height() + TimelineFormActions::kGap);
      EXPECT_EQ(a.get_width(), c.width - 2 * TimelineFormActions::kSidePadding);
      EXPECT_EQ(b.get_width(), c.width - 2 * TimelineFormActions::kSidePadding);
    }
  }
}

TEST(TimelineFormKitContrast, APrimaryThatReachesTheRatioStaysAndOneBelowGetsSurfaceBlackOrWhite) {
  struct Case {
    const char* what;
    Rgba background;
    Rgba foreground;
    Rgba surface;
    std::optional<Rgba> expected;
  };
  const Case cases[] = {
      {"white on dark blue reaches 4.5", rgb(0x1A237E), rgb(0xFFFFFF), rgb(0xFFFFFF), std::nullopt},
      {"exactly 4.5 or above is kept", rgb(0x767676), rgb(0xFFFFFF), rgb(0x000000), std::nullopt},
      {"grey on blue takes the surface", rgb(0x1A237E), rgb(0x5C6BC0), rgb(0xFAFAFA), rgb(0xFAFAFA)},
      {"a surface that fails gives black", rgb(0xFFEB3B), rgb(0xFFF59D), rgb(0xFFFDE7), rgb(0x000000)},
      {"neither surface nor black: white", rgb(0x303030), rgb(0x404040), rgb(0x383838), rgb(0xFFFFFF)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(timelinePrimaryForegroundFor(c.background, c.foreground, c.surface), c.expected);
  }
}

TEST_F(TimelineFormKit, TheGuardRecoloursAnUnreadablePrimaryButKeepsTheDisabledForeground) {
  Gtk::Button cancel("Cancel");
  Gtk::Button create("Create");
  create.get_style_context()->add_class("qv-filled");
  TimelineFormActions actions(cancel, create, false);
  show(actions, 396, 200);
  EXPECT_FALSE(actions.primaryForegroundOverride()) << "the light theme's on-primary is readable";
  const Rgba themeForeground = colourOf(create);

  // A theme whose filled buttons draw light grey on white.
  actions.setFilledButtonTheme({rgb(0xFFFFFF), rgb(0xDDDDDD)});
  settle();
  const ColorScheme scheme = MaterialTheme::lightScheme();
  const std::optional<Rgba> expected = timelinePrimaryForegroundFor(rgb(0xFFFFFF), rgb(0xDDDDDD), scheme.surface);
  ASSERT_TRUE(expected);
  EXPECT_EQ(actions.primaryForegroundOverride(), expected);
  EXPECT_EQ(colourOf(create), *expected);
  EXPECT_GE(contrastRatio(colourOf(create), rgb(0xFFFFFF)), 4.5);

  create.set_sensitive(false);
  settle();
  EXPECT_NE(colourOf(create), *expected) << "the disabled state keeps the theme's own foreground";
  EXPECT_NE(colourOf(create), themeForeground);
}

// --- Disclosure and heading

TEST_F(TimelineFormKit, ADisclosureClosedByKeyboardLeavesTheFocusOnItsToggle) {
  Gtk::Box form{Gtk::ORIENTATION_VERTICAL, 0};
  Gtk::Entry field;
  Gtk::Label content{"Notes field"};
  bool expanded = false;
  std::unique_ptr<TimelineFormDisclosure> disclosure;
  disclosure = std::make_unique<TimelineFormDisclosure>(
      TimelineFormDisclosure::Ids{"notes-disclosure", "notes-semantics", "notes-summary"}, content,
      [&](bool value) {
        expanded = value;
        disclosure->update("Add notes", "Optional", expanded);
      });
  disclosure->update("Add notes", "Optional", false);
  form.pack_start(field, false, false);
  form.pack_start(*disclosure, false, false);
  show(form, 396, 300);
  EXPECT_EQ(disclosure->toggle().get_name(), "notes-disclosure");
  EXPECT_EQ(disclosure->summaryText().get_name(), "notes-summary");
  EXPECT_EQ(disclosure->toggle().get_accessible()->get_name(), "Add notes, Optional");
  EXPECT_EQ(disclosure->toggle().get_tooltip_text(), "Open Add notes editor");
  EXPECT_FALSE(content.get_mapped());
  EXPECT_GE(disclosure->toggle().get_allocated_height(), 48);

  qv::testing::giveKeyboardFocus(*window_);
  disclosure->toggle().grab_focus();
  for (bool open : {true, false}) {
    SCOPED_TRACE(open ? "opened" : "closed");
    qv::testing::tapKey(*window_, GDK_KEY_space);
    settle();
    EXPECT_EQ(expanded, open);
    EXPECT_EQ(content.get_mapped(), open);
    EXPECT_EQ(disclosure->chevronTurn(), open ? 1.0 : 0.0) << "no turn is animated under reduced motion";
    EXPECT_EQ(disclosure->toggle().get_tooltip_text(), std::string(open ? "Hide" : "Open") + " Add notes editor");
    EXPECT_TRUE(disclosure->toggle().has_focus()) << "the keyboard stays on the toggle";
  }
}

TEST_F(TimelineFormKit, ASectionHeadingIsAnAccessibleHeaderWithItsSubtitle) {
  TimelineFormSectionHeading heading("Time", std::string("Adjust the exact start and end."), std::string("list-add-symbolic"));
  show(heading, 396, 100);
  EXPECT_EQ(heading.titleText().get_text(), "Time");
  EXPECT_EQ(heading.titleText().get_accessible()->get_role(), Atk::ROLE_HEADING);
  EXPECT_EQ(heading.subtitleText().get_text(), "Adjust the exact start and end.");
  EXPECT_EQ(heading.subtitleText().get_allocation().get_y(),
            heading.titleText().get_allocation().get_y() + heading.titleText().get_allocated_height() + 2);
}

}  // namespace
}  // namespace qv
