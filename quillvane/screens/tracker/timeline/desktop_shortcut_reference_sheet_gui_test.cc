// The shortcut reference sheet in a window under Xvfb, typed into and
// walked with the keyboard; screenshots of it in both themes.
#include "quillvane/screens/tracker/timeline/desktop_shortcut_reference_sheet.h"

#include <gtest/gtest.h>

#include <memory>

#include "quillvane/theme/app_frame.h"
#include "quillvane/theme/material_theme.h"
#include "quillvane/widgets/testing/gui_test_support.h"

namespace qv {
namespace {

using qv::testing::runUntil;

std::vector<std::string> labelsIn(Gtk::Widget& root) {
  std::vector<std::string> texts;
  std::function<void(Gtk::Widget&)> walk = [&](Gtk::Widget& widget) {
    if (!widget.get_visible()) return;
    if (auto* label = dynamic_cast<Gtk::Label*>(&widget)) texts.push_back(label->get_text());
    if (auto* container = dynamic_cast<Gtk::Container*>(&widget)) {
      for (auto* child : container->get_children()) walk(*child);
    }
  };
  walk(root);
  return texts;
}

class ShortcutSheet : public ::testing::Test {
 protected:
  void SetUp() override { qv::testing::initGtkForTests(); }
  void TearDown() override {
    if (frame_) frame_->remove();
    window_.reset();
    frame_.reset();
    sheet_.reset();
  }

  void show(int width, ThemeMode mode = ThemeMode::light) {
    sheet_ = std::make_unique<DesktopShortcutReferenceSheet>([this] { ++closes_; });
    MaterialTheme material;
    frame_ = std::make_unique<AppFrame>("Quillvane", material.light(), material.dark(), mode);
    frame_->add(*sheet_);
    window_ = std::make_unique<qv::testing::TestWindow>();
    window_->set_default_size(width, DesktopShortcutReferenceSheet::kStandardHeight);
    window_->add(*frame_);
    window_->showAndWait();
    qv::testing::giveKeyboardFocus(*window_);
    settle();
  }
  void settle() {
    qv::testing::waitForFrames(*sheet_, 4);
    qv::testing::pumpEvents();
    qv::testing::waitForFrames(*sheet_, 2);
  }
  void type(const std::string& text) {
    qv::testing::typeText(*window_, text);
    settle();
  }
  Gtk::Allocation in(Gtk::Widget& widget, Gtk::Widget& relativeTo) {
    int x = 0;
    int y = 0;
    widget.translate_coordinates(relativeTo, 0, 0, x, y);
    Gtk::Allocation a = widget.get_allocation();
    return Gtk::Allocation(x, y, a.get_width(), a.get_height());
  }
  void save(const std::string& name) {
    Glib::RefPtr<Gdk::Window> gdkWindow = window_->get_window();
    auto pixels = Gdk::Pixbuf::create(gdkWindow, 0, 0, window_->get_allocated_width(), window_->get_allocated_height());
    ASSERT_TRUE(pixels);
    const auto file = qv::testing::screenshotDirectory() / (name + ".png");
    pixels->save(file.string(), "png");
    EXPECT_TRUE(std::filesystem::exists(file));
  }

  std::unique_ptr<DesktopShortcutReferenceSheet> sheet_;
  std::unique_ptr<AppFrame> frame_;
  std::unique_ptr<qv::testing::TestWindow> window_;
  int closes_ = 0;
};

TEST_F(ShortcutSheet, TypingFiltersTheRowsAndAnnouncesTheCount) {
  show(560);
  EXPECT_TRUE(sheet_->searchField().has_focus()) << "the search field takes the keys at once";
  EXPECT_EQ(sheet_->countLine().get_text(), "10 shortcuts found");
  EXPECT_EQ(sheet_->rows().size(), 10u);
  EXPECT_FALSE(sheet_->emptyText().get_mapped()) << "the empty text only when nothing matches";
  const auto all = labelsIn(*sheet_);
  for (const char* heading : {"Timeline", "Timeline navigation", "Timeline selection"}) {
    EXPECT_NE(std::find(all.begin(), all.end(), heading), all.end()) << heading;
  }

  type("alt");
  EXPECT_EQ(sheet_->countLine().get_text(), "3 shortcuts found");
  EXPECT_EQ(sheet_->countLine().get_accessible()->get_name(), "3 shortcuts found");
  const auto found = labelsIn(*sheet_);
  EXPECT_NE(std::find(found.begin(), found.end(), "Timeline navigation"), found.end());
  EXPECT_EQ(std::find(found.begin(), found.end(), "Timeline selection"), found.end()) << "empty groups are left out";
  EXPECT_EQ(sheet_->searchField().get_icon_tooltip_text(Gtk::ENTRY_ICON_SECONDARY), "Clear shortcut search");

  for (int i = 0; i < 3; ++i) qv::testing::tapKey(*window_, GDK_KEY_BackSpace);
  type("zzz");
  EXPECT_EQ(sheet_->countLine().get_text(), "No shortcuts found");
  EXPECT_TRUE(sheet_->emptyText().get_mapped());
  EXPECT_EQ(sheet_->emptyText().get_text(), "No shortcuts match that search.");
  EXPECT_TRUE(sheet_->rows().empty());

  for (int i = 0; i < 3; ++i) qv::testing::tapKey(*window_, GDK_KEY_BackSpace);
  type("enter");
  EXPECT_EQ(sheet_->countLine().get_text(), "1 shortcut found");
}

TEST_F(ShortcutSheet, TabWalksTheRowsInReadingOrder) {
  show(560);
  std::vector<std::string> focused;
  for (int i = 0; i < 14 && focused.size() < 10; ++i) {
    qv::testing::tapKey(*window_, GDK_KEY_Tab);
    qv::testing::pumpEvents();
    Gtk::Widget* now = window_->get_focus();
    if (now && now->get_name().raw().starts_with("shortcut-reference-focus-")) {
      focused.push_back(now->get_name().raw().substr(std::string("shortcut-reference-focus-").size()));
    }
  }
  std::vector<std::string> expected;
  for (const auto& entry : desktopShortcutCatalog()) expected.push_back(entry.id);
  EXPECT_EQ(focused, expected);
  Gtk::Widget* row = window_->get_focus();
  ASSERT_NE(row, nullptr);
  EXPECT_EQ(row->get_accessible()->get_name(),
            "Extend selection to an entry. Shift + click. Shift-click adds the range from the selection anchor "
            "through the clicked entry.");
}

TEST_F(ShortcutSheet, KeyCapsSitBesideTheTextsWhenWideAndUnderThemWhenNarrow) {
  for (const int width : {560, 400}) {
    SCOPED_TRACE(width);
    show(width);
    ASSERT_TRUE(runUntil([&] {
      settle();
      Gtk::Widget* caps = sheet_->rowKeycaps("timeline.previous-period");
      Gtk::Widget* texts = sheet_->rowTexts("timeline.previous-period");
      const Gtk::Allocation c = in(*caps, *sheet_);
      const Gtk::Allocation t = in(*texts, *sheet_);
      return width >= 420 + 24 ? c.get_y() < t.get_y() + t.get_height() : c.get_y() >= t.get_y() + t.get_height();
    }, std::chrono::seconds(5)));
    Gtk::Widget* caps = sheet_->rowKeycaps("timeline.previous-period");
    Gtk::Widget* texts = sheet_->rowTexts("timeline.previous-period");
    Gtk::Widget* row = caps->get_parent();
    const Gtk::Allocation c = in(*caps, *row);
    const Gtk::Allocation t = in(*texts, *row);
    if (width == 400) {
      EXPECT_GE(c.get_y(), t.get_y() + t.get_height()) << "under the texts";
      EXPECT_NEAR(c.get_x() + c.get_width(), row->get_allocated_width(), 14) << "aligned to the right";
    } else {
      EXPECT_GE(c.get_x(), t.get_x() + t.get_width()) << "beside the texts";
    }
    std::vector<std::string> capTexts = labelsIn(*caps);
    EXPECT_EQ(capTexts, (std::vector<std::string>{"Alt", "+", "Left Arrow"}));
    // Each cap is wide enough for its text.
    auto* container = dynamic_cast<Gtk::Container*>(caps);
    ASSERT_NE(container, nullptr);
    for (auto* child : container->get_children()) {
      auto* label = dynamic_cast<Gtk::Label*>(child);
      ASSERT_NE(label, nullptr);
      int minimum = 0;
      int natural = 0;
      label->get_preferred_width(minimum, natural);
      EXPECT_GE(label->get_allocated_width(), natural) << label->get_text();
    }
    TearDown();
  }
}

TEST_F(ShortcutSheet, TheCloseButtonClosesIt) {
  show(560);
  EXPECT_EQ(sheet_->closeButton().get_tooltip_text(), "Close keyboard shortcuts");
  qv::testing::sendPointer(sheet_->closeButton(), GDK_BUTTON_PRESS, 5, 5);
  qv::testing::sendPointer(sheet_->closeButton(), GDK_BUTTON_RELEASE, 5, 5);
  qv::testing::pumpEvents();
  EXPECT_EQ(closes_, 1);
}

TEST_F(ShortcutSheet, Screenshots) {
  struct Shot {
    const char* name;
    int width;
    const char* query;
  };
  for (const Shot& shot : {Shot{"all", 560, ""}, Shot{"search", 560, "split"}, Shot{"empty", 560, "zzz"},
                           Shot{"narrow", 400, ""}}) {
    for (const ThemeMode mode : {ThemeMode::light, ThemeMode::dark}) {
      const std::string name =
          std::string("shortcut-sheet-") + shot.name + (mode == ThemeMode::light ? "-light" : "-dark");
      SCOPED_TRACE(name);
      show(shot.width, mode);
      type(shot.query);
      settle();
      // What the picture must show before it is kept.
      EXPECT_EQ(sheet_->query(), shot.query);
      const auto texts = labelsIn(*sheet_);
      EXPECT_NE(std::find(texts.begin(), texts.end(), "Keyboard shortcuts"), texts.end());
      EXPECT_GT(sheet_->get_allocated_width(), shot.width - 40);
      EXPECT_EQ(sheet_->emptyText().get_mapped(), std::string(shot.query) == "zzz");
      EXPECT_EQ(sheet_->rows().empty(), std::string(shot.query) == "zzz");
      save(name);
      TearDown();
    }
  }
}

}  // namespace
}  // namespace qv
