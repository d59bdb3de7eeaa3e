#include "quillvane/utils/text_pattern.h"

#include <gtest/gtest.h>

#include <string>

namespace qv {
namespace {

struct PatternCase {
  const char* name;
  const char* pattern;
  TextPattern::Case letterCase;
  std::string text;
  bool matches;
  std::string replaced;  // every match replaced by "<\g<1>>"
};

// A text as it reaches the pattern short, and padded past the length from
// which it is matched by compiled code: both must give the same answers.
std::string padded(const std::string& text) { return text + std::string(TextPattern::kCompiledFrom, ' '); }

class TextPatternCaseTest : public ::testing::TestWithParam<PatternCase> {};

TEST_P(TextPatternCaseTest, ShortAndLongTextsMatchAlike) {
  const PatternCase& row = GetParam();
  const TextPattern pattern(row.pattern, row.letterCase);
  EXPECT_EQ(pattern.matches(row.text), row.matches);
  EXPECT_EQ(pattern.replaceAll(row.text, "<\\g<1>>"), row.replaced);
  EXPECT_EQ(pattern.matches(padded(row.text)), row.matches);
  EXPECT_EQ(pattern.replaceAll(padded(row.text), "<\\g<1>>"), padded(row.replaced));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TextPatternCaseTest,
    ::testing::Values(
        PatternCase{"Group", "token=([a-z0-9]+)", TextPattern::Case::sensitive, "a token=abc1 b token=x2", true,
                    "a <abc1> b <x2>"},
        PatternCase{"CaseIgnored", "(bearer) \\S+", TextPattern::Case::ignored, "Authorization: BEARER xyz", true,
                    "Authorization: <BEARER>"},
        PatternCase{"CaseKept", "(bearer) \\S+", TextPattern::Case::sensitive, "Authorization: BEARER xyz", false,
                    "Authorization: BEARER xyz"},
        // "." stops at a line end, CR or LF.
        PatternCase{"LineEnds", "(a.)", TextPattern::Case::sensitive, "a\rb a\nc ab", true, "a\rb a\nc <ab>"},
        // An invalid byte is matched as U+FFFD.
        PatternCase{"InvalidUtf8", "(x\\x{FFFD}y)", TextPattern::Case::sensitive, "x\xffy", true, "<x\xEF\xBF\xBDy>"},
        PatternCase{"Lookarounds", "(?<![a-z])(k[0-9]{2})(?![0-9])", TextPattern::Case::sensitive, "k12 ak34 k567",
                    true, "<k12> ak34 k567"}),
    [](const ::testing::TestParamInfo<PatternCase>& info) { return std::string(info.param.name); });

TEST(TextPatternTest, APatternThatDoesNotCompileIsRefused) {
  EXPECT_THROW(TextPattern("(unclosed"), std::invalid_argument);
}

}  // namespace
}  // namespace qv
