#include "tracking_pipeline/projection/projection_text.h"

#include <gtest/gtest.h>

#include "base/text/unicode_case.h"

namespace qv::tracking::projection {
namespace {

TEST(ProjectionText, LowerCaseMatchesTheUnicodeMappingForEveryText) {
  for (std::string_view text : {"", "Konsole", "VS-Code_2 | Main.CC", "ÄRGER", "İstanbul", "ΣΟΦΙΑ", "Ⅻ Plan"}) {
    EXPECT_EQ(lowerCaseOf(text), toLowerUnicode(text)) << text;
  }
}

TEST(ProjectionText, FileExtensionIsOneToEightLettersOrDigitsAfterTheLastDot) {
  struct Case {
    std::string_view text;
    std::optional<std::size_t> dot;
  };
  for (const Case& c : std::initializer_list<Case>{{"plan.odt", 4},
                                                   {"archive.tar.gz", 11},
                                                   {"a.12345678", 1},
                                                   {"a.123456789", std::nullopt},
                                                   {"notes.", std::nullopt},
                                                   {"v1.2-beta", std::nullopt},
                                                   {"README", std::nullopt}}) {
    EXPECT_EQ(fileExtensionDot(c.text), c.dot) << c.text;
  }
}

}  // namespace
}  // namespace qv::tracking::projection
