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

TEST(JsonObjectText, WritesTheBytesTheJsonTreeWould) {
  const std::string awkward = std::string("quote \" back \\ tab \t line \n bell \x07 del \x7f ") + "Grüße ☕";
  std::string written = JsonObjectText()
                            .text("plain", "kate")
                            .text("awkward", awkward)
                            .textIfPresent("absent", std::nullopt)
                            .textIfPresent("present", std::string("x"))
                            .integer("seconds", -12)
                            .json("score", Json(0.8))
                            .texts("list", {"a", awkward})
                            .finish();
  Json tree = Json::object();
  tree["plain"] = "kate";
  tree["awkward"] = awkward;
  tree["present"] = "x";
  tree["seconds"] = -12;
  tree["score"] = 0.8;
  tree["list"] = Json::array({"a", awkward});
  EXPECT_EQ(written, tree.dump());
  EXPECT_EQ(JsonObjectText().finish(), "{}");
}

TEST(JsonObjectText, RefusesInvalidUtf8AsTheTreeDoes) {
  EXPECT_THROW(JsonObjectText().text("bad", "\xff\xfe"), Json::type_error);
}

}  // namespace
}  // namespace qv::tracking::projection
