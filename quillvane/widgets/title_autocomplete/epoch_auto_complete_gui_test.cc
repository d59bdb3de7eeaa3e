// The title input under a real display, driven by the key events the display
// would send.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "quillvane/services/title_autocomplete/testing/in_memory_title_source.h"
#include "quillvane/widgets/testing/gui_test_support.h"
#include "quillvane/widgets/title_autocomplete/epoch_auto_complete.h"

namespace qv {
namespace {

using testing::IndexedEpoch;
using testing::InMemoryTitleSource;
using testing::pumpEvents;
using testing::sendKey;
using testing::tapKey;

class EpochAutoCompleteGuiTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { testing::initGtkForTests(); }

  void SetUp() override {
    outside_.set_visible_window(false);
    outside_.signal_key_press_event().connect([this](GdkEventKey* event) {
      seen_.push_back(event->keyval);
      return false;
    });
  }

  void show(std::vector<IndexedEpoch> epochs, int width = -1) {
    source_ = std::make_shared<InMemoryTitleSource>(std::move(epochs));
    EpochAutoComplete::Options options;
    options.onSubmitted = [this](const std::string& title) { submitted_.push_back(title); };
    options.onFocusChanged = [this](bool value) { focus_values_.push_back(value); };
    input_ = std::make_unique<EpochAutoComplete>(source_, text_, std::move(options));
    if (width > 0) input_->set_size_request(width, -1);
    column_.pack_start(*input_, Gtk::PACK_SHRINK);
    column_.pack_start(next_, Gtk::PACK_SHRINK);
    outside_.add(column_);
    window_.add(outside_);
    window_.showAndWait();
    // The window manager's part: there is none on the test display.
    testing::giveKeyboardFocus(window_);
    ASSERT_TRUE(testing::runUntil([&] { return input_->entry().has_focus(); }));
  }

  void typeText(const std::string& keys) {
    for (char key : keys) tapKey(window_, gdk_unicode_to_keyval(static_cast<guint32>(key)));
    pumpEvents();
  }

  std::string fieldText() { return input_->entry().get_text(); }
  std::pair<int, int> fieldSelection() {
    int start = 0;
    int end = 0;
    if (!input_->entry().get_selection_bounds(start, end)) start = end = input_->entry().get_position();
    return {start, end};
  }

  testing::TestWindow window_;
  Gtk::EventBox outside_;  // the page: records the key presses that reach it
  std::vector<guint> seen_;
  std::vector<std::string> submitted_;
  std::vector<bool> focus_values_;
  Gtk::Box column_{Gtk::ORIENTATION_VERTICAL};
  Gtk::Button next_{"Next"};
  std::shared_ptr<TextController> text_ = std::make_shared<TextController>();
  std::shared_ptr<InMemoryTitleSource> source_;
  std::unique_ptr<EpochAutoComplete> input_;
};

TEST_F(EpochAutoCompleteGuiTest, TypingCompletesAndBackspaceRemovesTheTailForGood) {
  show({{"ABC@Fix login", "e1"}});
  typeText("ab");
  EXPECT_EQ(fieldText(), "ABC@Fix login");
  EXPECT_EQ(fieldSelection(), std::make_pair(2, 13)) << "the completed tail is selected";
  EXPECT_EQ(text_->text(), "ABC@Fix login");

  tapKey(window_, GDK_KEY_BackSpace);
  pumpEvents();
  EXPECT_EQ(fieldText(), "AB");
  EXPECT_EQ(fieldSelection(), std::make_pair(2, 2));
  EXPECT_EQ(text_->text(), "AB");

  typeText("c");
  EXPECT_EQ(fieldText(), "ABC@Fix login") << "typing brings the completion back";
  EXPECT_EQ(fieldSelection(), std::make_pair(3, 13));
}

TEST_F(EpochAutoCompleteGuiTest, DeleteAtTheEndSelectsAllAndASecondClears) {
  show({});
  typeText("xy");
  tapKey(window_, GDK_KEY_Delete);
  pumpEvents();
  EXPECT_EQ(fieldText(), "xy");
  EXPECT_EQ(fieldSelection(), std::make_pair(0, 2));
  tapKey(window_, GDK_KEY_Delete);
  pumpEvents();
  EXPECT_EQ(fieldText(), "");
}

TEST_F(EpochAutoCompleteGuiTest, TabStopsAfterTheAtThenTheFocusMovesOn) {
  show({{"ABC@Fix login", "e1"}});
  typeText("ab");
  tapKey(window_, GDK_KEY_Tab);
  pumpEvents();
  EXPECT_EQ(fieldSelection(), std::make_pair(4, 13));
  EXPECT_TRUE(input_->entry().has_focus());

  sendKey(window_, GDK_KEY_Tab, true);
  pumpEvents();
  EXPECT_TRUE(next_.has_focus()) << "the second Tab is not consumed";
  EXPECT_EQ(text_->text(), "ABC@Fix login");
  sendKey(window_, GDK_KEY_Tab, false);  // released on the button

  input_->entry().grab_focus();
  pumpEvents();
  input_->entry().select_region(0, 0);
  tapKey(window_, GDK_KEY_Tab);
  pumpEvents();
  EXPECT_EQ(fieldSelection(), std::make_pair(4, 13)) << "a Tab released elsewhere counts as released";
}

TEST_F(EpochAutoCompleteGuiTest, TabWalksToTheBranchAndShiftTabReturnsToTheAnchor) {
  show({{"ABC@Fix login", "e1"}, {"ABC@Fix layout", "e2"}});
  typeText("a");
  ASSERT_EQ(fieldText(), "ABC@Fix login");
  tapKey(window_, GDK_KEY_Tab);
  pumpEvents();
  EXPECT_EQ(fieldSelection(), std::make_pair(4, 13));
  tapKey(window_, GDK_KEY_Tab);
  pumpEvents();
  EXPECT_EQ(fieldSelection(), std::make_pair(9, 13)) << "where login and layout part";

  sendKey(window_, GDK_KEY_Shift_L, true);
  tapKey(window_, GDK_KEY_ISO_Left_Tab, GDK_SHIFT_MASK);
  sendKey(window_, GDK_KEY_Shift_L, false, GDK_SHIFT_MASK);
  pumpEvents();
  EXPECT_EQ(fieldSelection(), std::make_pair(1, 13)) << "back to where the first Tab began";
  EXPECT_TRUE(input_->entry().has_focus());
}

TEST_F(EpochAutoCompleteGuiTest, EscapeClosesTheBoxThenReachesThePage) {
  show({{"ABC@Fix login", "e1"}, {"ABC@Fix layout", "e2"}, {"ABD@Other", "e3"}});
  typeText("ab");
  ASSERT_TRUE(input_->hasOpenSuggestions());
  ASSERT_TRUE(testing::runUntil([&] { return input_->suggestionsBox().get_mapped(); }));
  EXPECT_EQ(input_->suggestionsList().get_children().size(), 2u);

  tapKey(window_, GDK_KEY_Escape);
  pumpEvents();
  EXPECT_FALSE(input_->hasOpenSuggestions());
  EXPECT_FALSE(input_->suggestionsBox().get_visible());
  EXPECT_TRUE(input_->entry().has_focus()) << "the focus stays in the field";
  EXPECT_TRUE(std::find(seen_.begin(), seen_.end(), GDK_KEY_Escape) == seen_.end());

  tapKey(window_, GDK_KEY_Escape);
  pumpEvents();
  EXPECT_FALSE(std::find(seen_.begin(), seen_.end(), GDK_KEY_Escape) == seen_.end())
      << "the second Escape is the page's";
}

TEST_F(EpochAutoCompleteGuiTest, KeyboardAndClickChooseFromTheBox) {
  show({{"ABC@Fix login", "e1"}, {"ABC@Fix layout", "e2"}, {"ABD@Other", "e3"}});
  typeText("ab");
  ASSERT_TRUE(testing::runUntil([&] { return input_->suggestionsBox().get_mapped(); }));
  tapKey(window_, GDK_KEY_Down);
  tapKey(window_, GDK_KEY_Down);
  tapKey(window_, GDK_KEY_Return);
  pumpEvents();
  EXPECT_EQ(text_->text(), "ABC@Fix layout");
  EXPECT_FALSE(input_->suggestionsBox().get_visible());

  for (int i = 0; i < 14; ++i) tapKey(window_, GDK_KEY_BackSpace);
  typeText("ab");
  ASSERT_TRUE(testing::runUntil([&] { return input_->suggestionsBox().get_mapped(); }));
  auto* row = input_->suggestionsList().get_row_at_index(0);
  ASSERT_NE(row, nullptr);
  testing::waitForFrames(*row);
  testing::sendPointer(*row, GDK_BUTTON_PRESS, 10, 5);
  testing::sendPointer(*row, GDK_BUTTON_RELEASE, 10, 5);
  pumpEvents();
  EXPECT_EQ(text_->text(), "ABC@Fix login") << "a click chooses the row";
}

TEST_F(EpochAutoCompleteGuiTest, EnterSubmitsTheTitleAndFocusChangesArePublished) {
  show({{"ABC@Fix login", "e1"}});
  typeText("ab");
  tapKey(window_, GDK_KEY_Return);
  pumpEvents();
  EXPECT_EQ(submitted_, std::vector<std::string>{"ABC@Fix login"});

  next_.grab_focus();
  pumpEvents();
  EXPECT_EQ(focus_values_, std::vector<bool>{true}) << "the field lost the focus";
  input_->entry().grab_focus();
  pumpEvents();
  EXPECT_EQ(focus_values_, (std::vector<bool>{true, false}));
}

TEST_F(EpochAutoCompleteGuiTest, ACompletedTailStartsInViewOfANarrowField) {
  show({{"ABC@A very long title that does not fit into the narrow field at all", "e1"}}, 120);
  typeText("ab");
  ASSERT_EQ(fieldSelection().first, 2);
  testing::waitForFrames(input_->entry());
  EXPECT_EQ(input_->entry().property_scroll_offset().get_value(), 0) << "the boundary stays in view";

  input_->entry().set_position(-1);
  testing::waitForFrames(input_->entry());
  EXPECT_GT(input_->entry().property_scroll_offset().get_value(), 0) << "the text does overflow the field";
}

}  // namespace
}  // namespace qv
