// The title input's state driven as the field would drive it: typed edits,
// keys and focus, against a stand-in of the Epoch store's title index.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/async/completer.h"
#include "base/async/scheduler.h"
#include "base/async/virtual_scheduler.h"
#include "quillvane/services/title_autocomplete/testing/in_memory_title_source.h"
#include "quillvane/services/title_autocomplete/title_text.h"
#include "quillvane/widgets/title_autocomplete/epoch_autocomplete_controller.h"
#include "quillvane/widgets/title_autocomplete/skip_traversal_guard.h"

namespace qv {
namespace {

using testing::IndexedEpoch;
using testing::InMemoryTitleSource;
using Titles = std::vector<std::string>;

class TitleInputFixture : public ::testing::Test {
 protected:
  void SetUp() override { build({{"ABC@Fix login", "e1"}}); }

  void build(std::vector<IndexedEpoch> epochs, Titles integrations = {}) {
    input.reset();
    text = std::make_shared<TextController>();
    source = std::make_shared<InMemoryTitleSource>(std::move(epochs), std::move(integrations));
    EpochAutocompleteController::Options options;
    options.postAfterEvent = [this](std::function<void()> task) { afterEvent.push_back(std::move(task)); };
    options.onFocusChanged = [this](bool value) { published.push_back(value); };
    input = std::make_unique<EpochAutocompleteController>(source, text, std::move(options));
    input->handleFocusChange(true);
  }

  // What a field does when the user types `typed` over the selection.
  void type(const std::u16string& typed) {
    const auto& value = input->value();
    auto selection = value.selection.isValid() ? value.selection : TitleSelection::caret(value.text.size());
    const std::u16string edited =
        value.text.substr(0, selection.start()) + typed + value.text.substr(selection.end());
    input->handleInputChanged(edited, TitleSelection::caret(selection.start() + static_cast<int>(typed.size())));
  }

  void typeEach(const std::u16string& keys) {
    for (char16_t key : keys) type(std::u16string(1, key));
  }

  bool press(TitleKey key) {
    const bool handled = input->handleKey(key, TitleKeyPhase::down);
    input->handleKey(key, TitleKeyPhase::up);
    return handled;
  }

  void endEvent() {
    auto tasks = std::move(afterEvent);
    afterEvent.clear();
    for (auto& task : tasks) task();
  }

  std::string shown() const { return toUtf8(input->value().text); }
  TitleSelection selection() const { return input->value().selection; }

  std::shared_ptr<TextController> text = std::make_shared<TextController>();
  std::shared_ptr<InMemoryTitleSource> source;
  std::unique_ptr<EpochAutocompleteController> input;
  std::vector<std::function<void()>> afterEvent;
  std::vector<bool> published;
};

TEST_F(TitleInputFixture, TypingCompletesInlineWithTheTailSelected) {
  typeEach(u"ab");
  EXPECT_EQ(shown(), "ABC@Fix login");
  EXPECT_EQ(selection(), TitleSelection::range(2, 13));
  EXPECT_EQ(input->completionBoundary(), 2);
  EXPECT_EQ(text->text(), "ABC@Fix login") << "the caller's controller holds the completed title";
  EXPECT_EQ(source->queries.back(), "AB") << "the selected tail is not part of the query";

  type(u"c");
  EXPECT_EQ(shown(), "ABC@Fix login") << "the suggestion's letter case replaces the typed one";
  EXPECT_EQ(selection(), TitleSelection::range(3, 13));

  type(u"x");
  EXPECT_EQ(shown(), "ABCx");
  EXPECT_FALSE(input->completionBoundary());
}

TEST_F(TitleInputFixture, BackspaceRemovesTheTailUntilTheUserTypesAgain) {
  typeEach(u"ab");
  ASSERT_TRUE(press(TitleKey::backspace));
  EXPECT_EQ(shown(), "AB") << "the typed text took the completion's case";
  EXPECT_EQ(selection(), TitleSelection::caret(2));
  EXPECT_EQ(input->inlineSuggestion(), "ABC@Fix login") << "the background answer chose it again";
  EXPECT_TRUE(input->inlineSuppressed());
  EXPECT_EQ(shown(), "AB") << "but did not fill it in";

  type(u"c");
  EXPECT_EQ(shown(), "ABc") << "a change in the same event turn is taken as typed";
  EXPECT_TRUE(input->inlineSuppressed()) << "and does not end the suppression";
  endEvent();
  EXPECT_FALSE(input->ignoreNextChange());

  ASSERT_TRUE(press(TitleKey::backspace));  // the caret: removes "c"
  EXPECT_EQ(shown(), "AB");
  endEvent();
  type(u"c");
  EXPECT_EQ(shown(), "ABC@Fix login");
  EXPECT_EQ(selection(), TitleSelection::range(3, 13));
}

TEST_F(TitleInputFixture, DeleteAtTheEndSelectsAllThenClears) {
  type(u"x");
  type(u"y");
  ASSERT_EQ(shown(), "xy");
  EXPECT_TRUE(press(TitleKey::deleteKey));
  EXPECT_EQ(shown(), "xy");
  EXPECT_EQ(selection(), TitleSelection::range(0, 2));
  EXPECT_TRUE(press(TitleKey::deleteKey));
  EXPECT_EQ(shown(), "");
  EXPECT_EQ(text->text(), "");
}

TEST_F(TitleInputFixture, DeletionEdges) {
  EXPECT_FALSE(press(TitleKey::backspace)) << "no selection at all";
  type(u"a");
  input->updateSelection(TitleSelection::caret(0));
  EXPECT_FALSE(press(TitleKey::backspace)) << "the caret at the start";
  build({});
  type(u"x😀y");
  input->updateSelection(TitleSelection::caret(1));
  EXPECT_TRUE(press(TitleKey::deleteKey));
  EXPECT_EQ(shown(), "xy") << "a character outside the BMP goes whole";
  EXPECT_EQ(selection(), TitleSelection::caret(1));
}

TEST_F(TitleInputFixture, TabStopsAfterTheAtThenLetsTheFocusMove) {
  typeEach(u"ab");
  EXPECT_TRUE(press(TitleKey::tab));
  EXPECT_EQ(selection(), TitleSelection::range(4, 13));
  EXPECT_EQ(input->tabAnchorOffset(), 2);
  EXPECT_EQ(input->completionBoundary(), 4);
  EXPECT_FALSE(press(TitleKey::tab)) << "nothing branches after the @: the focus moves on";
  EXPECT_EQ(shown(), "ABC@Fix login");
  EXPECT_FALSE(input->tabAnchorOffset());
}

TEST_F(TitleInputFixture, TabWalksToTheBranchAndShiftTabBackToTheAnchor) {
  build({{"ABC@Fix login", "e1"}, {"ABC@Fix layout", "e2"}});
  type(u"a");
  ASSERT_EQ(shown(), "ABC@Fix login") << "the shortest wins for one character";
  ASSERT_TRUE(press(TitleKey::tab));
  EXPECT_EQ(selection(), TitleSelection::range(4, 13));
  ASSERT_TRUE(press(TitleKey::tab));
  EXPECT_EQ(selection(), TitleSelection::range(9, 13));
  EXPECT_EQ(input->tabAnchorOffset(), 1);

  input->handleKey(TitleKey::shiftLeft, TitleKeyPhase::down);
  EXPECT_TRUE(input->shiftPressed());
  EXPECT_TRUE(input->handleKey(TitleKey::tab, TitleKeyPhase::down));
  EXPECT_EQ(selection(), TitleSelection::range(1, 13)) << "no earlier branch: back to where the walk began";
  EXPECT_FALSE(input->tabAnchorOffset());
  EXPECT_FALSE(input->handleKey(TitleKey::tab, TitleKeyPhase::down));
  input->handleKey(TitleKey::shiftLeft, TitleKeyPhase::up);
  EXPECT_FALSE(input->shiftPressed());

  input->handleKey(TitleKey::shiftRight, TitleKeyPhase::down);
  input->handleFocusChange(false);
  EXPECT_FALSE(input->shiftPressed()) << "a release after the focus left never arrives";
}

TEST_F(TitleInputFixture, TabWithoutTextOrSelectionPassesOn) {
  EXPECT_FALSE(press(TitleKey::tab));
  type(u"q");
  input->updateSelection(TitleSelection::invalid());
  EXPECT_FALSE(press(TitleKey::tab));
}

TEST_F(TitleInputFixture, EscapeClosesOnlyTheOpenBox) {
  build({{"ABC@Fix login", "e1"}, {"ABC@Fix layout", "e2"}, {"ABD@Other", "e3"}});
  typeEach(u"ab");
  ASSERT_TRUE(input->hasOpenSuggestions());
  EXPECT_EQ(input->boxSuggestions(), (Titles{"ABC@Fix login", "ABC@Fix layout"}))
      << "the box leaves out the inline completion (ABD@Other, the shortest)";
  EXPECT_TRUE(input->handleEscape());
  EXPECT_FALSE(input->hasOpenSuggestions());
  EXPECT_FALSE(input->handleEscape()) << "the second Escape is the page's";
}

TEST_F(TitleInputFixture, EmptyFieldForgetsEverything) {
  build({{"ABC@Fix login", "e1"}, {"ABC@Fix layout", "e2"}});
  type(u"a");
  ASSERT_FALSE(input->navigationCandidates().titles().empty());
  press(TitleKey::tab);
  input->updateSelection(TitleSelection::range(0, 13));
  press(TitleKey::backspace);
  EXPECT_EQ(shown(), "");
  EXPECT_TRUE(input->suggestions().empty());
  EXPECT_TRUE(input->inlineSuggestion().empty());
  EXPECT_TRUE(input->navigationCandidates().titles().empty());
  EXPECT_FALSE(input->tabAnchorOffset());
  EXPECT_FALSE(input->hasOpenSuggestions());
}

TEST_F(TitleInputFixture, ChoosingASuggestionTakesItWhole) {
  build({{"ABC@Fix login", "e1"}, {"ABC@Fix layout", "e2"}, {"ABD@Other", "e3"}});
  typeEach(u"ab");
  ASSERT_TRUE(input->moveHighlight(1));
  ASSERT_TRUE(input->moveHighlight(1));
  EXPECT_EQ(input->highlightedSuggestion(), 1u);
  EXPECT_EQ(input->boxFocusState(), SuggestionsFocusState::box);
  ASSERT_TRUE(input->chooseHighlighted());
  EXPECT_EQ(shown(), "ABC@Fix layout");
  EXPECT_EQ(text->text(), "ABC@Fix layout");
  EXPECT_EQ(toUtf8(input->typedText()), "ABC@Fix layout");
  EXPECT_FALSE(input->completionBoundary());
  EXPECT_FALSE(input->hasOpenSuggestions());
}

TEST_F(TitleInputFixture, TheCallersTextIsShownWithoutASelection) {
  text->setText("Review@Notes");
  EXPECT_EQ(shown(), "Review@Notes");
  EXPECT_FALSE(selection().isValid());
  text->setText("");
  EXPECT_TRUE(input->navigationCandidates().titles().empty());
}

TEST_F(TitleInputFixture, SubmitPassesTheCallersText) {
  std::vector<std::string> submitted;
  EpochAutocompleteController::Options options;
  options.onSubmitted = [&](const std::string& title) { submitted.push_back(title); };
  options.postAfterEvent = [](std::function<void()>) {};
  text->setText("Design@Review");
  EpochAutocompleteController submitting(source, text, std::move(options));
  submitting.submit();
  EXPECT_EQ(submitted, Titles{"Design@Review"});
}

// Answers only when told to, so a query can outlive the input.
class HeldTitleSource : public TitleQuerySource {
 public:
  Task<std::vector<std::string>> taskTitlesAutocomplete(std::string) override {
    auto completer = std::make_shared<Completer<std::vector<std::string>>>();
    pending.push_back(completer);
    std::vector<std::string> titles = co_await completer->future();
    co_return titles;
  }
  std::vector<std::shared_ptr<Completer<std::vector<std::string>>>> pending;
};

TEST(TitleInputLifetimeTest, AnAnswerAfterTheInputIsGoneIsDropped) {
  VirtualScheduler scheduler;
  ScopedScheduler use(scheduler);
  auto source = std::make_shared<HeldTitleSource>();
  auto text = std::make_shared<TextController>();
  EpochAutocompleteController::Options options;
  options.postAfterEvent = [](std::function<void()>) {};
  auto input = std::make_unique<EpochAutocompleteController>(source, text, std::move(options));
  input->handleFocusChange(true);
  input->handleInputChanged(u"ab", TitleSelection::caret(2));
  ASSERT_EQ(source->pending.size(), 1u);
  input.reset();
  source->pending[0]->complete({"ABC@Fix login"});
  scheduler.runUntilIdle();
  EXPECT_EQ(text->text(), "ab");
}

TEST(FocusPublisherTest, ValueFollowsTheLastAndTheGivenState) {
  using State = SuggestionsFocusState;
  struct Case {
    State last;
    State given;
    bool hasFocus;
    bool value;
  };
  const std::vector<Case> cases = {
      {State::blur, State::blur, false, true},  {State::blur, State::box, true, false},
      {State::blur, State::field, true, false}, {State::box, State::blur, false, true},
      {State::box, State::field, true, true},   {State::box, State::box, true, true},
      {State::box, State::box, false, false},   {State::field, State::blur, false, true},
      {State::field, State::box, true, false},  {State::field, State::field, true, false},
  };
  for (const Case& c : cases) {
    EpochAutocompleteFocusPublisher publisher;
    std::vector<bool> values;
    auto record = [&](bool value) { values.push_back(value); };
    // Reach the last state first, starting from blur with false.
    if (c.last == State::box) publisher.publishIfChanged(true, State::box, record);
    if (c.last == State::field) publisher.publishIfChanged(true, State::field, record);
    if (c.last == State::blur) publisher.publishIfChanged(false, State::blur, record);
    const bool before = publisher.lastValue();
    values.clear();
    publisher.publishIfChanged(c.hasFocus, c.given, record);
    EXPECT_EQ(publisher.lastValue(), c.value) << static_cast<int>(c.last) << "->" << static_cast<int>(c.given);
    EXPECT_EQ(values.size(), before != c.value ? 1u : 0u) << "only changes are published";
    EXPECT_EQ(publisher.lastState(), c.given);
  }
}

TEST_F(TitleInputFixture, FocusChangesReachThePublisher) {
  input->handleFocusChange(false);
  input->handleFocusChange(true);
  EXPECT_EQ(published, (std::vector<bool>{true, false}));
}

class FlagScope : public FocusTraversalScope {
 public:
  bool skipTraversal() const override { return skip; }
  void setSkipTraversal(bool value) override { skip = value; }
  bool skip = false;
};

TEST(SkipTraversalGuardTest, SetsWhileShownAndGivesBackOnlyWhileStillSet) {
  FlagScope first;
  FlagScope second;
  second.skip = true;
  {
    SkipTraversalGuard guard;
    guard.attach(&first);
    EXPECT_TRUE(first.skip);
    guard.attach(&second);
    EXPECT_FALSE(first.skip) << "given back when the scope changes";
    EXPECT_TRUE(second.skip);
    guard.release();
    EXPECT_TRUE(second.skip) << "its former value was set already";

    guard.attach(&first);
    first.skip = false;  // someone else cleared it
    guard.release();
    EXPECT_FALSE(first.skip);
    guard.attach(&first);
  }
  EXPECT_FALSE(first.skip) << "removed with the guard";
}

TEST(InlinePatternTest, FillsTheSuggestionOnlyWhenItExtendsTheText) {
  struct Case {
    std::u16string suggestion;
    TitleSelection selection;
    std::u16string text;
    TitleEditingValue expected;
  };
  const std::vector<Case> cases = {
      {u"ABC@Fix login", TitleSelection::caret(2), u"ab", {u"ABC@Fix login", TitleSelection::range(2, 13)}},
      {u"ABC@Fix login", TitleSelection::invalid(), u"abc", {u"ABC@Fix login", TitleSelection::range(3, 13)}},
      {u"ABC@Fix login", TitleSelection::caret(1), u"", {u"", TitleSelection::caret(0)}},
      {u"ABC@Fix login", TitleSelection::range(9, 40), u"xy", {u"xy", TitleSelection::range(2, 2)}},
      {u"", TitleSelection::invalid(), u"xy", {u"xy", TitleSelection::caret(2)}},
      {u"ÉTÉ@x", TitleSelection::caret(1), u"é", {u"ÉTÉ@x", TitleSelection::range(1, 5)}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(applyInlineAutocompletePattern(c.suggestion, c.selection, c.text), c.expected) << toUtf8(c.text);
  }
}

}  // namespace
}  // namespace qv
