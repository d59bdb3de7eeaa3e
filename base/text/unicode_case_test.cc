#include "base/text/unicode_case.h"

#include <gtest/gtest.h>

namespace qv {
namespace {

struct CaseCase {
  const char* input;
  const char* lower;
  const char* upper;
};

class UnicodeCase : public testing::TestWithParam<CaseCase> {};

TEST_P(UnicodeCase, MapsWithRootLocale) {
  EXPECT_EQ(toLowerUnicode(GetParam().input), GetParam().lower);
  EXPECT_EQ(toUpperUnicode(GetParam().input), GetParam().upper);
}

INSTANTIATE_TEST_SUITE_P(
    Table, UnicodeCase,
    testing::Values(CaseCase{"", "", ""}, CaseCase{"Quill-42 Vane", "quill-42 vane", "QUILL-42 VANE"},
                    CaseCase{"Stra\xc3\x9f" "e", "stra\xc3\x9f" "e", "STRASSE"},
                    // İ keeps its dot as a combining mark outside Turkish.
                    CaseCase{"\xc4\xb0", "i\xcc\x87", "\xc4\xb0"},
                    CaseCase{"\xc4\xb1", "\xc4\xb1", "I"},
                    // Final sigma: ΣΑΣ → σας.
                    CaseCase{"\xce\xa3\xce\x91\xce\xa3", "\xcf\x83\xce\xb1\xcf\x82",
                             "\xce\xa3\xce\x91\xce\xa3"},
                    CaseCase{"\xc3\x89t\xc3\xa9", "\xc3\xa9t\xc3\xa9", "\xc3\x89T\xc3\x89"},
                    // A supplementary letter: Deseret 𐐀 / 𐐨.
                    CaseCase{"\xf0\x90\x90\x80", "\xf0\x90\x90\xa8", "\xf0\x90\x90\x80"},
                    CaseCase{"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
                    CaseCase{"a\xff" "b", "a\xef\xbf\xbd" "b", "A\xef\xbf\xbd" "B"}));

}  // namespace
}  // namespace qv
