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
  // Cut, stray, overlong, surrogate and out-of-range sequences, alone and
  // after well-formed text.
  for (std::string_view bad : {"\xff\xfe", "\xc3", "ok \xe2\x98", "\x80", "a\xbf", "\xc0\xaf", "\xc1\xbf",
                               "\xe0\x9f\xbf", "\xed\xa0\x80", "\xed\xbf\xbf", "\xf0\x8f\xbf\xbf",
                               "\xf4\x90\x80\x80", "\xf5\x80\x80\x80", "\xe2\x28\xa1", "Gr\xfc\xdf" "e"}) {
    EXPECT_THROW(Json(std::string(bad)).dump(), Json::type_error) << "the tree takes it";
    EXPECT_THROW(JsonObjectText().text("bad", bad), Json::type_error) << bad;
  }
}

TEST(JsonObjectText, WritesEveryWellFormedSequenceAsTheTreeDoes) {
  // The smallest and largest characters of each length, and those beside
  // the surrogates.
  for (std::string_view good : {"\xc2\x80", "\xdf\xbf", "\xe0\xa0\x80", "\xed\x9f\xbf", "\xee\x80\x80",
                                "\xef\xbf\xbf", "\xf0\x90\x80\x80", "\xf4\x8f\xbf\xbf", "x\x1f\xc3\xa9\"\n"}) {
    Json tree = Json::object();
    tree["t"] = std::string(good);
    EXPECT_EQ(JsonObjectText().text("t", good).finish(), tree.dump()) << good;
  }
}

TEST(JsonObjectText, EachByteThatNeedsCareIsFoundAtEveryPlaceInAText) {
  // Texts are scanned eight bytes at a time: every offset of a text longer
  // than two words, for each kind of byte that changes the writing.
  const std::string base = "abcdefghijklmnopqrstuvwxy";
  const std::string_view specials[] = {"\"", "\\", "\n", std::string_view("\0", 1), "\x1f", "\x7f",
                                       "\xc3\xa9", "\xe2\x98\x95", " ", "~"};
  for (std::string_view special : specials) {
    for (std::size_t at = 0; at <= base.size(); ++at) {
      std::string text = base;
      text.insert(at, special);
      Json tree = Json::object();
      tree["t"] = text;
      EXPECT_EQ(JsonObjectText().text("t", text).finish(), tree.dump()) << "byte " << int(special[0]) << " at " << at;
    }
  }
  // A stray continuation byte is refused wherever it stands.
  for (std::size_t at = 0; at <= base.size(); ++at) {
    std::string text = base;
    text.insert(at, "\x80");
    EXPECT_THROW(JsonObjectText().text("t", text), Json::type_error) << at;
  }
}

TEST(JsonObjectText, AMemberAddedToObjectTextGivesTheBytesOfTheTree) {
  const std::string awkward = std::string("{\"nested\":\"q \\\" \\n\"} tab \t \x01 ") + "Grüße ☕";
  for (const std::string& object : {std::string("{}"), std::string(R"({"a":1,"b":[true,null],"c":{"d":"e"}})")}) {
    for (const std::string& value : {std::string(""), std::string("plain"), awkward}) {
      Json tree = Json::parse(object);
      tree["last"] = value;
      EXPECT_EQ(withTextMember(object, "last", value), tree.dump()) << object << " + " << value;
    }
  }
  EXPECT_THROW(withTextMember("{}", "bad", "\xc3"), Json::type_error);
  EXPECT_THROW(withTextMember("[1]", "k", "v"), std::invalid_argument);
  EXPECT_THROW(withTextMember("", "k", "v"), std::invalid_argument);
}

}  // namespace
}  // namespace qv::tracking::projection
