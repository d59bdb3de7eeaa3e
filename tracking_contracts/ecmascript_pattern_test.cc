#include "tracking_contracts/ecmascript_pattern.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "testing/fakes/temp_dir.h"
#include "tracking_contracts/json_reading.h"
#include "tracking_contracts/regular_expression.h"

namespace qv::tracking {
namespace {

// Patterns where ECMAScript and PCRE2 read the same text differently, and
// the ordinary ones around them. Nothing here backtracks long, nothing uses
// a character above U+FFFF (the documented difference).
const std::vector<std::string> kPatterns = {
    // plain
    "", "|", "a|", "|b", "a", "ab", "secret", "a|b", "(?:a|b)c", "^a", "a$", "^$", "^ab$", "a\\b", "\\Bb",
    "\\bword\\b", "^\\w+$", "\\d{3}", "\\d", "\\D", "\\w", "\\W", "Straße", "caf.",
    // white space and line terminators
    "a\\sb", "^\\s+$", "[\\s]", "[^\\s]", "\\S", "[\\S]", "^\\S$", "a\\nb", "a\\rb", "\\u2028", "a$\\n", "\\v",
    "\\f", "\\t", "[\\s\\d]", "[^\\d\\s]",
    // the dot
    "a.b", "^.$", ".+", "^.*$", "[^]", "a[]", "[^]a", "[]",
    // identity and other escapes
    "\\e", "\\q", "\\h", "\\R", "\\c", "\\c1", "\\cA", "\\cj", "\\c_", "\\k", "\\k<x>", "\\A", "\\z", "\\Z",
    "\\Q", "\\E", "\\Qa\\E", "\\G", "\\K", "\\N", "\\X", "\\C", "\\p", "\\p{L}", "\\P{L}", "\\o{101}", "\\g1",
    "\\g{1}", "\\x", "\\x4", "\\x41", "\\x4g", "\\u", "\\u004", "\\u0041", "\\u{41}", "\\u{2}", "\\8", "\\9",
    "\\1", "\\12", "\\101", "\\0", "\\00", "\\08", "\\18", "\\377", "\\400", "(a)\\1", "(a)\\2", "(a)\\10",
    "(a)(b)(c)(d)(e)(f)(g)(h)(i)(j)\\10", "\\/", "\\-", "\\a", "\\y", "\\i", "\\$", "\\^", "\\.", "\\\\", "\\",
    "a\\", "\\ud83d", "\\uD83D\\uDE00",
    // classes
    "[\\w-.]", "[.-\\w]", "[\\d-z]", "[a-\\d]", "[--0]", "[a-z-9]", "[\\b]", "[\\B]", "[\\c1]", "[\\c_]", "[\\c]",
    "[\\cA]", "[\\c-]", "[\\-]", "[z-a]", "[a-a]", "[\\1]", "[\\8]", "[\\0]", "[\\x41-\\x43]", "[\\u0041]",
    "[a\\]]", "[\\]", "[", "]", "[\\e]", "[\\q]", "[\\W]", "[^\\W]", "[\\D]", "[^\\D]", "[a-]", "[-a]", "[^-]",
    "[\\s-a]", "[^^]", "[a^]", "[\\k]", "[.]", "[$]", "[|]", "[(]",
    // syntax only PCRE2 knows
    "(?i)a", "(?i:a)", "(?-i)a", "(?#c)a", "(?x)a b", "(?s).", "(?m)^b", "a*+", "a++", "a?+", "a{2}+", "(?>a)",
    "(*FAIL)", "(*UTF)a", "(?R)", "(?1)", "(a)(?1)", "(?(1)a|b)", "(?P<n>a)", "(?'n'a)", "(?|a)", "(?C)a",
    // braces and quantifiers
    "{", "}", "a{", "a{1", "a{,2}", "a{1,2", "{1}", "{1,}", "a{2}", "a{2,}", "a{1,2}", "a{2,1}", "x{1}{2}",
    "a]", "a}", "*a", "a**", "a*?", "a??", "a+?b", "a*??", "^*", "$+", "\\b*", "(?=a)*b", "(?=a){2}", "(?<=a)*",
    "(?!a)+", "a{0}", "a{0,0}b", "(?:)", "()", "(|a)+",
    // groups and references
    "(", ")", "a)", "(a", "(?", "(?:", "(?<n>a)\\k<n>", "(?<n>a)\\k<m>", "(?<n>a)\\k", "(?<n>a)\\kn",
    "(?<n>a)(?<n>b)", "(?<1a>x)", "(?<$x>a)", "(?<_x1>a)\\k<_x1>", "\\k<n>(?<n>a)", "(?<n>a)\\1", "(?<>a)",
    "(a)|\\1b", "\\1(a)", "(a\\1)", "(?<=ab)c", "(?<!a)b", "(?<=a|bc)d", "(?=a)", "(?!a)b", "(?=(a))\\1",
    "(?!(a))\\1b",
};

const std::vector<std::string> kSubjects = {
    "", "a", "b", "ab", "A", "aa", "aaa", "abc", "a b", "ba", "a\xC2\xA0" "b", "a\xEF\xBB\xBF" "b",
    "a\xE2\x80\x83" "b", "a\xE3\x80\x80" "b", "a\xE1\x9A\x80" "b", "a\xC2\x85" "b", "a\nb", "a\rb",
    "a\xE2\x80\xA8" "b", "a\xE2\x80\xA9" "b", "a\tb", "a\vb", "a\fb", "\xC2\xA0", "\n", "e", "q", "h", "R", "\\",
    "\\c", "\\c1", "c1", "k", "k<x>", "kn", "z", "Qa", "\x01", "\x03", "\x1b", "\x08", "\x0a", "-", ".", "_",
    "w", "0", "9", "8", "\x12", "\n8", "\x01" "8", "x", "x4", "u", "u{41}", "uu", "{", "}", "a{", "a{1", "a{,2}",
    "]", "a]", "a}", "secret", "my secret plan", "\xC3\xA9", "caf\xC3\xA9", "Stra\xC3\x9F" "e", "word here",
    "a word.", "x{1}{2}", "xx", "0a", "A1", "x41", "123", "12", "a b c", "/", "$", "^", "|", "(", "a$\n", "bc",
    "abcd", "bcd", "ad", "ac", "cb",
};

struct Outcome {
  std::string pattern;
  std::string subject;
  std::string ours;
  std::string reference;
};

std::string ours(const std::string& pattern, const std::string& subject) {
  try {
    RegularExpression expression = RegularExpression::ecmaScript(pattern);
    switch (expression.searchWithinLimits(subject)) {
      case RegularExpression::SearchOutcome::match:
        return "match";
      case RegularExpression::SearchOutcome::noMatch:
        return "nomatch";
      case RegularExpression::SearchOutcome::limitExceeded:
        return "limit";
    }
  } catch (const InvalidRegularExpressionError&) {
    return "refused";
  }
  return "?";
}

constexpr const char* kReferenceScript = R"(
const fs = require('fs');
const [patterns, subjects] = JSON.parse(fs.readFileSync(process.argv[2], 'utf8'));
const rows = patterns.map((source) => {
  let expression;
  try { expression = new RegExp(source); } catch (e) { return subjects.map(() => 'refused'); }
  return subjects.map((subject) => (expression.test(subject) ? 'match' : 'nomatch'));
});
fs.writeFileSync(process.argv[3], JSON.stringify(rows));
)";

std::string shown(const std::string& text) { return Json(text).dump(); }

TEST(EcmaScriptPattern, MatchesLikeNodeOverAGeneratedTable) {
  test::TempDir directory;
  {
    std::ofstream script(directory.file("reference.js"));
    script << kReferenceScript;
    std::ofstream table(directory.file("table.json"));
    table << Json::array({kPatterns, kSubjects}).dump();
  }
  const std::string command = "node " + directory.file("reference.js").string() + " " +
                              directory.file("table.json").string() + " " + directory.file("node.json").string();
  ASSERT_EQ(std::system(command.c_str()), 0) << "node (Debian package nodejs) must be installed: " << command;
  std::ifstream input(directory.file("node.json"));
  std::stringstream text;
  text << input.rdbuf();
  const Json reference = Json::parse(text.str());
  ASSERT_EQ(reference.size(), kPatterns.size());

  std::vector<Outcome> differences;
  std::size_t refusedByBoth = 0;
  for (std::size_t p = 0; p < kPatterns.size(); ++p) {
    for (std::size_t s = 0; s < kSubjects.size(); ++s) {
      const std::string expected = reference[p][s].get<std::string>();
      const std::string actual = ours(kPatterns[p], kSubjects[s]);
      if (expected == "refused" && actual == "refused") ++refusedByBoth;
      if (actual != expected) differences.push_back({kPatterns[p], kSubjects[s], actual, expected});
    }
  }
  for (std::size_t i = 0; i < differences.size() && i < 40; ++i) {
    const Outcome& d = differences[i];
    ADD_FAILURE() << "pattern " << shown(d.pattern) << " on " << shown(d.subject) << ": ours " << d.ours
                  << ", ECMAScript " << d.reference;
  }
  EXPECT_TRUE(differences.empty()) << differences.size() << " differences";
  // The table is worth running only while it holds refused patterns too.
  EXPECT_GT(refusedByBoth, 0u);
}

TEST(EcmaScriptPattern, RefusalsNameTheOffsetInTheSource) {
  struct Case {
    const char* source;
    std::size_t offset;
  };
  const Case cases[] = {{"ab)", 2}, {"a(?i)b", 1}, {"é[z-a]", 6}, {"a**", 2}, {"(?<n>a)(?<n>b)", 10},
                        {"a{99999}", 1}};
  for (const Case& c : cases) {
    try {
      RegularExpression::ecmaScript(c.source);
      ADD_FAILURE() << c.source << " was accepted";
    } catch (const InvalidRegularExpressionError& error) {
      EXPECT_EQ(error.source(), c.source);
      EXPECT_EQ(error.offset(), c.offset) << c.source << ": " << error.what();
    }
  }
}

}  // namespace
}  // namespace qv::tracking
