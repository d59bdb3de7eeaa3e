// Escape and Enter helpers and the text field, driven by key events the
// display would send.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "quillvane/widgets/focus/on_enter_run.h"
#include "quillvane/widgets/focus/on_escape_run.h"
#include "quillvane/widgets/inputs/qv_text_field.h"
#include "quillvane/widgets/testing/gui_test_support.h"

namespace qv {
namespace {

using testing::sendKey;
using testing::tapKey;

// Counts the key presses that were passed on to it.
class KeyCounter : public Gtk::EventBox {
 public:
  KeyCounter() { set_visible_window(false); }
  std::vector<guint> seen;

 protected:
  bool on_key_press_event(GdkEventKey* event) override {
    seen.push_back(event->keyval);
    return false;
  }
};

class FocusHelpersTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { testing::initGtkForTests(); }

  std::string textOf(QVTextField& field) { return field.controller().text(); }

  testing::TestWindow window_;
  KeyCounter outside_;
};

TEST_F(FocusHelpersTest, EscapeRunsOncePerPressAndIsConsumedOnlyWhenHandled) {
  for (bool handled : {true, false}) {
    SCOPED_TRACE(handled ? "handled" : "not handled");
    int escapes = 0;
    OnEscapeRun wrapper([&] {
      ++escapes;
      return handled;
    });
    Gtk::Label content("page");
    wrapper.add(content);
    outside_.seen.clear();
    outside_.add(wrapper);
    window_.add(outside_);
    window_.showAndWait();
    ASSERT_EQ(window_.get_focus(), &wrapper) << "takes the focus when it appears";

    sendKey(window_, GDK_KEY_Escape, true);
    sendKey(window_, GDK_KEY_Escape, true);  // key repeat
    sendKey(window_, GDK_KEY_Escape, false);
    EXPECT_EQ(escapes, 1);
    EXPECT_EQ(outside_.seen.size(), handled ? 1u : 2u) << "the repeat always passes on";

    tapKey(window_, GDK_KEY_Escape);
    EXPECT_EQ(escapes, 2);
    tapKey(window_, GDK_KEY_a);
    EXPECT_EQ(escapes, 2);
    EXPECT_EQ(outside_.seen.back(), static_cast<guint>(GDK_KEY_a));

    window_.remove();
    outside_.remove();
  }
}

TEST_F(FocusHelpersTest, EscapeConsumedByTheFocusedDescendantNeverRuns) {
  int escapes = 0;
  OnEscapeRun wrapper([&] {
    ++escapes;
    return true;
  });
  Gtk::Button consumer("Search");
  consumer.signal_key_press_event().connect([](GdkEventKey* event) { return event->keyval == GDK_KEY_Escape; },
                                            false);
  wrapper.add(consumer);
  window_.add(wrapper);
  window_.showAndWait();
  consumer.grab_focus();

  tapKey(window_, GDK_KEY_Escape);
  EXPECT_EQ(escapes, 0);
}

// A page's wrapper must not stop Tab: the fields come in turn, the wrapper
// only between the last field and the first, where Escape still reaches it.
TEST_F(FocusHelpersTest, TabGoesThroughTheFieldsBelowTheWrapper) {
  int escapes = 0;
  OnEscapeRun wrapper([&] {
    ++escapes;
    return true;
  });
  Gtk::Box fields(Gtk::ORIENTATION_VERTICAL, 4);
  Gtk::Entry first;
  Gtk::Entry second;
  fields.pack_start(first);
  fields.pack_start(second);
  wrapper.add(fields);
  window_.add(wrapper);
  window_.showAndWait();
  first.grab_focus();

  const std::vector<Gtk::Widget*> expected = {&second, &wrapper, &first, &second};
  for (Gtk::Widget* next : expected) {
    tapKey(window_, GDK_KEY_Tab);
    EXPECT_EQ(window_.get_focus(), next);
  }
  tapKey(window_, GDK_KEY_ISO_Left_Tab, GDK_SHIFT_MASK);
  EXPECT_EQ(window_.get_focus(), &first) << "Shift+Tab goes back";
  tapKey(window_, GDK_KEY_Escape);
  EXPECT_EQ(escapes, 1);
}

TEST_F(FocusHelpersTest, EnterRunsTheActionAndShiftEnterBreaksTheLine) {
  int enters = 0;
  OnEnterRun wrapper([&] { ++enters; });
  QVTextField notes(std::make_shared<TextController>(), 4);
  wrapper.add(notes);
  window_.add(wrapper);
  window_.showAndWait();
  notes.inputWidget().grab_focus();

  tapKey(window_, GDK_KEY_Return);
  EXPECT_EQ(enters, 1);
  EXPECT_EQ(textOf(notes), "");

  sendKey(window_, GDK_KEY_Shift_L, true);
  EXPECT_TRUE(wrapper.shiftHeld());
  tapKey(window_, GDK_KEY_Return, GDK_SHIFT_MASK);
  EXPECT_EQ(enters, 1);
  EXPECT_EQ(textOf(notes), "\n");
  sendKey(window_, GDK_KEY_Shift_L, false, GDK_SHIFT_MASK);
  EXPECT_FALSE(wrapper.shiftHeld());

  tapKey(window_, GDK_KEY_Return);
  EXPECT_EQ(enters, 2);
  tapKey(window_, GDK_KEY_KP_Enter);
  EXPECT_EQ(enters, 2) << "the keypad's Enter is not the Enter key";
}

TEST_F(FocusHelpersTest, IgnoreShiftRunsTheActionWithShiftDown) {
  int enters = 0;
  OnEnterRun wrapper([&] { ++enters; }, {.ignoreShift = true, .canRun = {}});
  QVTextField title(std::make_shared<TextController>(), 1);
  wrapper.add(title);
  window_.add(wrapper);
  window_.showAndWait();
  title.inputWidget().grab_focus();

  sendKey(window_, GDK_KEY_Shift_R, true);
  tapKey(window_, GDK_KEY_Return, GDK_SHIFT_MASK);
  EXPECT_EQ(enters, 1);
  EXPECT_FALSE(wrapper.shiftHeld());
}

TEST_F(FocusHelpersTest, CanRunFalseLeavesEnterToTheFieldAndToOuterWrappers) {
  int outerEnters = 0;
  int innerEnters = 0;
  int submits = 0;
  bool allowed = false;
  OnEnterRun outer([&] { ++outerEnters; });
  OnEnterRun inner([&] { ++innerEnters; }, {.ignoreShift = false, .canRun = [&] { return allowed; }});
  QVTextField::Options options;
  options.onSubmitted = [&](const std::string&) { ++submits; };
  QVTextField title(std::make_shared<TextController>("Meeting"), 1, options);
  inner.add(title);
  outer.add(inner);
  window_.add(outer);
  window_.showAndWait();
  title.inputWidget().grab_focus();

  tapKey(window_, GDK_KEY_Return);
  EXPECT_EQ(innerEnters, 0);
  EXPECT_EQ(outerEnters, 1) << "passed on outwards";

  allowed = true;
  tapKey(window_, GDK_KEY_Return);
  EXPECT_EQ(innerEnters, 1);
  EXPECT_EQ(outerEnters, 1);
  EXPECT_EQ(submits, 0);
}

TEST_F(FocusHelpersTest, EnterWithoutWrapperSubmitsTheField) {
  std::vector<std::string> submitted;
  QVTextField::Options options;
  options.onSubmitted = [&](const std::string& text) { submitted.push_back(text); };
  OnEnterRun wrapper([] {}, {.ignoreShift = false, .canRun = [] { return false; }});
  QVTextField title(std::make_shared<TextController>("Design review"), 1, options);
  wrapper.add(title);
  window_.add(wrapper);
  window_.showAndWait();
  title.inputWidget().grab_focus();

  tapKey(window_, GDK_KEY_Return);
  EXPECT_EQ(submitted, std::vector<std::string>{"Design review"});
}

TEST_F(FocusHelpersTest, ShiftReleasedWhileFocusWasElsewhereStillEndsTheShift) {
  int enters = 0;
  OnEnterRun wrapper([&] { ++enters; });
  Gtk::Box box(Gtk::ORIENTATION_VERTICAL);
  QVTextField notes(std::make_shared<TextController>(), 3);
  Gtk::Button other("Other");
  wrapper.add(notes);
  box.pack_start(wrapper);
  box.pack_start(other);
  window_.add(box);
  window_.showAndWait();

  notes.inputWidget().grab_focus();
  sendKey(window_, GDK_KEY_Shift_L, true);
  other.grab_focus();
  sendKey(window_, GDK_KEY_Shift_L, false, GDK_SHIFT_MASK);
  notes.inputWidget().grab_focus();
  tapKey(window_, GDK_KEY_Return);
  EXPECT_EQ(enters, 1);
}

// As the application's navigator shows a pushed page: a stack whose new page
// is wrapped in a focusable Escape handler, while a button of the page below
// holds the focus.
TEST_F(FocusHelpersTest, AnAutoFocusedFieldOfAPagePushedOnAStackTakesTheTypedKeys) {
  Gtk::Stack stack;
  Gtk::Button open("Add earlier activity");
  OnEscapeRun page([] { return true; });
  Gtk::Box column(Gtk::ORIENTATION_VERTICAL);
  QVTextField::Options options;
  options.autoFocus = true;
  std::vector<std::string> submitted;
  options.onSubmitted = [&](const std::string& text) { submitted.push_back(text); };
  QVTextField title(std::make_shared<TextController>(), 1, options);
  Gtk::Button save("Save");
  column.pack_start(title, false, false);
  column.pack_start(save, false, false);
  page.add(column);
  stack.add(open);
  window_.add(stack);
  window_.showAndWait();
  testing::giveKeyboardFocus(window_);
  open.grab_focus();
  ASSERT_TRUE(open.has_focus());

  stack.add(page);
  page.show_all();
  stack.set_visible_child(page);
  testing::pumpEvents();
  const Gtk::Widget* focused = window_.get_focus();
  EXPECT_TRUE(title.inputWidget().has_focus())
      << "the focus is on " << (focused != nullptr ? G_OBJECT_TYPE_NAME(focused->gobj()) : "nothing");
  testing::typeText(window_, "Plan the week");
  tapKey(window_, GDK_KEY_Return);
  EXPECT_EQ(textOf(title), "Plan the week");
  EXPECT_EQ(submitted, std::vector<std::string>{"Plan the week"});

  // Left with the focus on its button and shown again, the field takes the
  // keys again (the stack would give them back to the button).
  save.grab_focus();
  stack.set_visible_child(open);
  stack.set_visible_child(page);
  testing::pumpEvents();
  EXPECT_TRUE(title.inputWidget().has_focus());
  window_.remove();
}

TEST(QVTextFieldTest, KeyboardAndDensityFollowTheLines) {
  testing::initGtkForTests();
  struct Case {
    int maxLines;
    std::optional<int> minLines;
    std::optional<KeyboardType> given;
    KeyboardType keyboard;
    bool dense;
    bool multiline;
  };
  std::vector<Case> cases = {
      {1, std::nullopt, std::nullopt, KeyboardType::text, false, false},
      {1, 1, std::nullopt, KeyboardType::text, true, false},
      {3, std::nullopt, std::nullopt, KeyboardType::multiline, false, true},
      {3, 1, std::nullopt, KeyboardType::multiline, false, true},
      {1, 1, KeyboardType::emailAddress, KeyboardType::emailAddress, true, false},
  };
  for (const Case& c : cases) {
    QVTextField::Options options;
    options.minLines = c.minLines;
    options.keyboardType = c.given;
    QVTextField field(std::make_shared<TextController>(), c.maxLines, options);
    EXPECT_EQ(field.keyboardType(), c.keyboard) << c.maxLines;
    EXPECT_EQ(field.isDense(), c.dense) << c.maxLines;
    EXPECT_EQ(field.isMultiline(), c.multiline) << c.maxLines;
    EXPECT_EQ(field.inputWidget().get_style_context()->has_class("qv-dense"), c.dense);
  }
}

TEST(QVTextFieldTest, ControllerAndFieldShareTheText) {
  testing::initGtkForTests();
  auto controller = std::make_shared<TextController>("Draft");
  std::vector<std::string> changes;
  QVTextField::Options options;
  options.onChanged = [&](const std::string& text) { changes.push_back(text); };
  QVTextField field(controller, 1, options);
  auto& entry = dynamic_cast<Gtk::Entry&>(field.inputWidget());
  EXPECT_EQ(entry.get_text(), "Draft");

  controller->setText("Planning");
  EXPECT_EQ(entry.get_text(), "Planning");
  EXPECT_TRUE(changes.empty()) << "onChanged is for the user's edits";

  entry.set_text("Planning @ACME");
  EXPECT_EQ(controller->text(), "Planning @ACME");
  EXPECT_EQ(changes.back(), "Planning @ACME");
  EXPECT_EQ(entry.get_input_hints() & Gtk::INPUT_HINT_UPPERCASE_SENTENCES, Gtk::InputHints(0));
  EXPECT_TRUE(entry.get_visibility());
}

TEST(QVTextFieldTest, ReadOnlyFieldsRefuseEdits) {
  testing::initGtkForTests();
  QVTextField::Options options;
  options.readOnly = true;
  QVTextField single(std::make_shared<TextController>("x"), 1, options);
  QVTextField multi(std::make_shared<TextController>("y"), 5, options);
  EXPECT_FALSE(dynamic_cast<Gtk::Entry&>(single.inputWidget()).get_editable());
  EXPECT_FALSE(dynamic_cast<Gtk::TextView&>(multi.inputWidget()).get_editable());
}

}  // namespace
}  // namespace qv
