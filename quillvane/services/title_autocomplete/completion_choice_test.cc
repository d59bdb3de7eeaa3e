// The suggestion list, the inline choice, the navigation memory and the Tab
// boundaries of the title input.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quillvane/services/title_autocomplete/completion_choice.h"
#include "quillvane/services/title_autocomplete/title_text.h"

namespace qv {
namespace {

using Titles = std::vector<std::string>;

std::vector<std::u16string> utf16All(const Titles& titles) {
  std::vector<std::u16string> converted;
  for (const auto& title : titles) converted.push_back(toUtf16(title));
  return converted;
}

TEST(TitleSuggestionsTest, SkipsTheQueryAndCaseRepeatsAndStopsAtFifteen) {
  EXPECT_EQ(takeTitleSuggestions({"ABC", "abc@x", "ABC@X", "Abc@y"}, "abc"), (Titles{"abc@x", "Abc@y"}));
  Titles many;
  for (int i = 0; i < 40; ++i) many.push_back("T@" + std::to_string(i));
  const auto taken = takeTitleSuggestions(many, "t");
  ASSERT_EQ(taken.size(), kMaxTitleSuggestions);
  EXPECT_EQ(taken.back(), "T@14");
  EXPECT_EQ(takeTitleSuggestions({"ÉTÉ@x", "été@X"}, "ÉTÉ@X"), Titles{}) << "case through ICU";
}

TEST(InlineSuggestionTest, ShortQueriesAndTrailingAtPickTheShortest) {
  struct Case {
    Titles list;
    std::string query;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {{"ABC@Long title", "AB@x"}, "ab", "AB@x"},
      {{"ABC@Long title", "ABC@x"}, "abc", "ABC@Long title"},
      {{"ABC@Long title", "ABC@x"}, "abc@", "ABC@x"},
      {{"ABC@xy", "ABC@xz"}, "a", "ABC@xy"},
      {{"Other", "ABC@x"}, "abc", "ABC@x"},
      {{"Other", "Nope"}, "abc", ""},
      {{}, "a", ""},
  };
  for (const Case& c : cases) {
    const std::string lower(c.query);  // the queries are lower case already
    EXPECT_EQ(selectBestInlineSuggestion(c.list, c.query, lower), c.expected) << c.query;
  }
  EXPECT_TRUE(shouldOverrideRankingForInlineCompletion("ab"));
  EXPECT_TRUE(shouldOverrideRankingForInlineCompletion("äö")) << "characters, not bytes";
  EXPECT_TRUE(shouldOverrideRankingForInlineCompletion("project@"));
  EXPECT_FALSE(shouldOverrideRankingForInlineCompletion("abc"));
}

TEST(NavigationMemoryTest, KeepsSixtyFourDroppingTheOldest) {
  NavigationMemory memory;
  for (int i = 0; i < 64; ++i) memory.remember("T@" + std::to_string(i));
  memory.remember("t@0");
  ASSERT_EQ(memory.titles().size(), 64u);
  EXPECT_EQ(memory.titles().front(), "T@0") << "a known title in another case changes nothing";
  memory.remember("T@64");
  ASSERT_EQ(memory.titles().size(), 64u);
  EXPECT_EQ(memory.titles().front(), "T@1");
  EXPECT_EQ(memory.titles().back(), "T@64");
  memory.remember("T@0");
  EXPECT_EQ(memory.titles().front(), "T@2") << "the dropped title comes back as the newest";
  memory.clear();
  EXPECT_TRUE(memory.titles().empty());
}

TEST(NavigationCandidatesTest, TextInlineMemoryThenSuggestionsWithoutRepeats) {
  NavigationMemory memory;
  memory.remember("ABC@Fix login");
  memory.remember("ABC@Fix layout");
  EXPECT_EQ(orderedSuggestions("ABC@Fix login", "abc@fix LOGIN", memory, {"", "ABC@Other", "abc@fix layout"}),
            (Titles{"ABC@Fix login", "ABC@Fix layout", "ABC@Other"}));
  EXPECT_EQ(orderedSuggestions("", "", NavigationMemory(), {"X"}), Titles{"X"});
}

TEST(AutocompleteBoundaryTest, BranchOrEndOfTheAgreeingCandidates) {
  const auto candidates = utf16All({"ABC@Fix login", "ABC@Fix layout"});
  const auto lowerText = lowerUtf16(u"ABC@Fix l");
  struct Case {
    std::size_t pos;
    bool boundary;
  };
  for (const Case& c : {Case{9, true}, Case{4, false}, Case{8, false}, Case{0, false}}) {
    const auto matches =
        matchingAutocompleteSuggestionsForPrefix(candidates, std::u16string_view(lowerText).substr(0, c.pos));
    EXPECT_EQ(isAutocompleteBoundary(matches, c.pos, lowerText), c.boundary) << c.pos;
  }
  EXPECT_FALSE(isAutocompleteBoundary(utf16All({"ABC@Fix login"}), 3, u"abc@fix login")) << "one match never";
  EXPECT_TRUE(isAutocompleteBoundary(utf16All({"ABC@Fix", "ABC@Fix login"}), 7, u"abc@fix login"))
      << "a candidate ends there";
  EXPECT_EQ(matchingAutocompleteSuggestionsForPrefix(utf16All({"ABC@x", "abc@X", "ABD"}), u"AB").size(), 2u);
}

TEST(AutocompleteBoundaryTest, NextStopsAtTheAtUnlessIgnoredAndPreviousWalksBack) {
  const auto two = utf16All({"ABC@Fix login", "ABC@Fix layout"});
  const std::u16string text = u"ABC@Fix login";
  EXPECT_EQ(nextAutocompleteBoundaryOffset(text, 1, two, false), std::nullopt) << "no branch before the @";
  EXPECT_EQ(nextAutocompleteBoundaryOffset(text, 4, two, true), 9u);
  EXPECT_EQ(nextAutocompleteBoundaryOffset(text, 9, two, true), std::nullopt);
  EXPECT_EQ(previousAutocompleteBoundaryOffset(text, 9, two), std::nullopt);

  const auto branching = utf16All({"ABC@x", "ABD@y", "ABC@Fix"});
  EXPECT_EQ(nextAutocompleteBoundaryOffset(u"ABC@x", 0, branching, false), 2u) << "C against D";
  EXPECT_EQ(previousAutocompleteBoundaryOffset(u"ABC@Fix", 7, branching), 4u) << "ABC@x ends... no: x against F";
  EXPECT_EQ(previousAutocompleteBoundaryOffset(u"ABC@Fix", 4, branching), 2u);
  EXPECT_EQ(nextAutocompleteBoundaryOffset(u"AB", 5, branching, true), std::nullopt) << "never past the text";
}

}  // namespace
}  // namespace qv
