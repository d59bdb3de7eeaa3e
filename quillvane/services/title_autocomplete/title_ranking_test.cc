// Index entries and the ranked answer of a title query.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quillvane/services/title_autocomplete/autocomplete_entry.h"
#include "quillvane/services/title_autocomplete/column_text_search.h"
#include "quillvane/services/title_autocomplete/testing/in_memory_title_source.h"
#include "quillvane/services/title_autocomplete/title_ranking.h"

namespace qv {
namespace {

using testing::IndexedEpoch;
using testing::InMemoryTitleSource;
using Titles = std::vector<std::string>;

std::vector<std::pair<std::string, std::optional<std::string>>> columnsOf(const AutocompleteEntry& entry) {
  std::vector<std::pair<std::string, std::optional<std::string>>> columns;
  for (const auto& column : entry) columns.emplace_back(column.name, column.text);
  return columns;
}

std::vector<RankedTitle> scored(const std::vector<IndexedEpoch>& epochs, const Titles& integrations,
                                const std::string& query) {
  std::vector<AutocompleteEntry> entries;
  for (const auto& epoch : epochs) entries.push_back(epochToEntry(epoch.title, epoch.id, epoch.frequency, epoch.recency));
  return rankTitlesWithScores(buildTitleSearch(std::move(entries), integrations), escapeTitleQuery(query));
}

TEST(AutocompleteEntryTest, EpochAndIntegrationEntriesSplitAtTheMarks) {
  using Columns = std::vector<std::pair<std::string, std::optional<std::string>>>;
  EXPECT_EQ(columnsOf(epochToEntry("ABC@Fix login@beta", "e1", 1.0, 2.0 / 3.0)),
            (Columns{{"frequency", "1.0"}, {"recency", "0.6666666666666666"}, {"title", "Fix login"},
                     {"category", "ABC"}, {"value", "ABC@Fix login@beta"}, {"id", "e1"}}));
  EXPECT_EQ(columnsOf(epochToEntry("Email", "e2", 0.5, 0.0)),
            (Columns{{"frequency", "0.5"}, {"recency", "0.0"}, {"title", ""}, {"category", ""}, {"value", "Email"},
                     {"id", std::nullopt}}));
  EXPECT_EQ(columnsOf(integrationToEntry("PROJ@")),
            (Columns{{"frequency", "0.0"}, {"recency", "0.0"}, {"title", ""}, {"category", "PROJ"},
                     {"value", "PROJ@"}, {"id", std::nullopt}}));
  EXPECT_EQ(columnsOf(integrationToEntry("PROJ-12@Login fails")).at(2).second, "Login fails");
}

TEST(AutocompleteEntryTest, DecimalTextIsShortestWithAFraction) {
  for (const auto& [value, text] : std::vector<std::pair<double, std::string>>{
           {1.0, "1.0"}, {0.5, "0.5"}, {0.0, "0.0"}, {0.1, "0.1"}, {2.0 / 3.0, "0.6666666666666666"},
           {1.0 / 20000, "0.00005"}, {0.9, "0.9"}}) {
    EXPECT_EQ(decimalText(value), text) << value;
  }
}

TEST(AutocompleteEntryTest, PrioritiesCoverEveryColumn) {
  const auto& table = priorities();
  for (const auto& column : epochToEntry("A@b", "1", 0, 0)) {
    EXPECT_TRUE(std::any_of(table.begin(), table.end(), [&](const ColumnPriority& p) { return p.column == column.name; }))
        << column.name;
  }
  auto priorityOf = [&](std::string_view name) {
    return std::find_if(table.begin(), table.end(), [&](const ColumnPriority& p) { return p.column == name; })->priority;
  };
  EXPECT_EQ(priorityOf("frequency"), 3);
  EXPECT_EQ(priorityOf("recency"), 2);
  EXPECT_EQ(priorityOf("title"), 2);
  EXPECT_EQ(priorityOf("category"), 2);
  EXPECT_EQ(priorityOf("value"), 1);
  EXPECT_EQ(priorityOf("id"), 0);
  EXPECT_EQ(priorityOf("source"), 0);
}

TEST(TitleRankingTest, FirstMatchingColumnOfTheFirstMatchingPassScores) {
  struct Case {
    std::string title;
    std::string query;
    int score;
    const char* why;
  };
  const std::vector<Case> cases = {
      {"ABC@Fix login", "abc", 2, "category equals the query"},
      {"ABC@Fix login", "fix", 2, "title begins with it"},
      {"ABC@Fix login", "abc@fix login", 1, "only the value equals it"},
      {"ABC@Fix login", "login", 2, "a word of the title"},
      {"ABC@Fix login", "login fix", 2, "all words of the title, any order"},
      {"ABC@Fix login", "log", 2, "a word start of the title"},
      {"ABC@Fix login", "ogin", -1, "not at a word start"},
      {"ABC@Fix login", "in", -1, "inside a word"},
      {"ABC@Fix login", "0", 3, "the frequency score text begins with it"},
      {"ABC@Fix login", "1.0", 2, "the recency score text equals it"},
      {"ABC@Fix login", "e7", 0, "the id equals it"},
      {"Email", "email", 1, "no category: only the value"},
      {"Email", "mail", -1, ""},
      {"Café@Menü", "cafe menu", 1, "accents folded; the value holds both words"},
      {"STRASSE@Straße", "strasse", 2, "the sharp s spelled out"},
      {"A.B@c", "a.b", 2, "a dot is a plain character"},
      {"AXB@c", "a.b", -1, "not a pattern"},
      {"C++@Build", "c++", 2, ""},
      {"Plan (draft)@x", "(draft", 2, "a word may begin with punctuation"},
      {"Plan(draft)@x", "(draft", -1, "but only after a blank or punctuation"},
      {"Plan@(draft) x", "plan (draft)", 1, "all words start words in the value"},
      {"Read the docs", "the", 1, "a single stop word is searched unchanged"},
      {"Read the docs", "the docs", 1, "a stop word is dropped from several words"},
      {"Read the docs", "the of", -1, "nothing is left"},
      {"Back\\slash@x", "back\\slash", 2, "a backslash is a plain character"},
  };
  for (const Case& c : cases) {
    const auto ranked = scored({{c.title, "e7", 0.5, 1.0}}, {}, c.query);
    SCOPED_TRACE(c.title + " / " + c.query + ": " + c.why);
    if (c.score < 0) {
      EXPECT_TRUE(ranked.empty());
      continue;
    }
    ASSERT_EQ(ranked.size(), 1u);
    EXPECT_EQ(ranked[0].score, c.score);
  }
}

TEST(TitleRankingTest, PassesListExactThenPrefixThenWordsInIndexOrder) {
  InMemoryTitleSource source(
      {{"Big@Quick fix", "1"}, {"Fix@a", "2"}, {"Other@Fix it", "3"}, {"Z@Bugfix", "4"}, {"Now@fix", "5"}},
      {"FIXUP@x"});
  // exact: the categories and titles "fix"; prefix: "Fix it", "FIXUP"; words:
  // "Quick fix". All score 2; "Bugfix" never matches.
  EXPECT_EQ(source.rank("fix"), (Titles{"Fix@a", "Now@fix", "Other@Fix it", "FIXUP@x", "Big@Quick fix"}));
}

TEST(TitleRankingTest, SameTitlesMergeWithSummedScores) {
  const auto ranked = scored({{"ABC@Fix login", "1"}, {"ABC@Fix layout", "2"}, {"ABC@Fix login", "3"}},
                             {"ABC@Fix login", "ABC@Fix lamp"}, "fix");
  ASSERT_EQ(ranked.size(), 3u);
  EXPECT_EQ(ranked[0].title, "ABC@Fix login");
  EXPECT_EQ(ranked[0].score, 6) << "two Epochs and the issue string, title column each";
  EXPECT_EQ(ranked[1].title, "ABC@Fix layout");
  EXPECT_EQ(ranked[2].title, "ABC@Fix lamp");
}

TEST(TitleRankingTest, ManyCarriersOutrankOneAndTiesKeepFirstAppearance) {
  InMemoryTitleSource source({{"K@Design one"}, {"K@Design two"}, {"K@Design three"}, {"K@Design two"},
                              {"K@Design two"}, {"K@Design four"}});
  EXPECT_EQ(source.rank("design"), (Titles{"K@Design two", "K@Design one", "K@Design three", "K@Design four"}));
}

TEST(TitleRankingTest, ScoreTextsMatchAsTextForEveryEntry) {
  const auto zero = scored({{"A@x", "1", 0.5, 0.9}, {"B@y", "2", 0.75, 0.3}, {"Email", "3", 0.25, 1.0}}, {"J@z"}, "0");
  ASSERT_EQ(zero.size(), 4u);
  for (const auto& title : zero) EXPECT_EQ(title.score, 3) << title.title << ": the frequency text begins with 0";

  const auto one = scored({{"A@x", "a", 1.0, 0.9}, {"Email", "e", 0.25, 1.0}, {"B@y", "b", 0.75, 0.3}}, {}, "1");
  ASSERT_EQ(one.size(), 2u);
  EXPECT_EQ(one[0].title, "A@x");
  EXPECT_EQ(one[0].score, 3) << "frequency 1.0";
  EXPECT_EQ(one[1].title, "Email");
  EXPECT_EQ(one[1].score, 2) << "recency 1.0";
}

TEST(TitleRankingTest, EmptyOrBlankQueriesGiveNothing) {
  InMemoryTitleSource source({{"A@x"}});
  for (const char* query : {"", " ", "   ", "the of a"}) EXPECT_TRUE(source.rank(query).empty()) << query;
}

TEST(TitleRankingTest, EscapingQuotesEveryPatternCharacter) {
  EXPECT_EQ(escapeTitleQuery(R"(a.b*c+d?e(f)g[h]i{j}k|l^m$n\o)"), R"(a\.b\*c\+d\?e\(f\)g\[h\]i\{j\}k\|l\^m\$n\\o)");
  EXPECT_EQ(escapeTitleQuery("plain@text"), "plain@text");
}

TEST(TextNormalizationTest, LowerCaseAndFoldedAccents) {
  for (const auto& [text, normalized] : std::vector<std::pair<std::string, std::string>>{
           {"ABC@Fix", "abc@fix"}, {"Ærøskøbing", "aeroskobing"}, {"Crème Brûlée", "creme brulee"},
           {"İstanbul", "istanbul"}, {"Łódź", "lodz"}, {"ΣΟΦΊΑ", "σοφια"}, {"", ""}}) {
    EXPECT_EQ(normalizeSearchText(text), normalized) << text;
  }
  EXPECT_TRUE(isEnglishStopWord("the"));
  EXPECT_TRUE(isEnglishStopWord("of"));
  EXPECT_FALSE(isEnglishStopWord("fix"));
}

}  // namespace
}  // namespace qv
