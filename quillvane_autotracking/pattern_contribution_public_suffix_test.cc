#include "quillvane_autotracking/pattern_contribution_public_suffix.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>


namespace qv::autotracking {
namespace {

// RFC 3492 section 7.1, as lower-case code points.
TEST(PunycodeTest, EncodesTheSamplesOfTheRfc) {
  struct Case {
    const char* name;
    const char* label;
    const char* encoded;
  };
  for (const Case& row : {
           Case{"(A) Arabic", "\u0644\u064a\u0647\u0645\u0627\u0628\u062a\u0643\u0644\u0645\u0648\u0634\u0639\u0631"
                              "\u0628\u064a\u061f",
                "egbpdaj6bu4bxfgehfvwxn"},
           Case{"(B) Chinese", "\u4ed6\u4eec\u4e3a\u4ec0\u4e48\u4e0d\u8bf4\u4e2d\u6587", "ihqwcrb4cv8a8dqg056pqjye"},
           Case{"(I) Russian",
                "\u043f\u043e\u0447\u0435\u043c\u0443\u0436\u0435\u043e\u043d\u0438\u043d\u0435\u0433\u043e\u0432"
                "\u043e\u0440\u044f\u0442\u043f\u043e\u0440\u0443\u0441\u0441\u043a\u0438",
                "b1abfaaepdrnnbgefbadotcwatmq2g4l"},
           Case{"(L) mixed", "3\u5e74b\u7d44\u91d1\u516b\u5148\u751f", "3b-ww4c5e180e575a65lsy2b"},
           Case{"(R) Japanese", "\u305d\u306e\u30b9\u30d4\u30fc\u30c9\u3067", "d9juau41awczczp"},
           Case{"(S) ASCII", "-> $1.00 <-", "-> $1.00 <--"},
           Case{"bücher", "b\u00fccher", "bcher-kva"},
       }) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(punycodeEncode(row.label), std::string(row.encoded));
  }
  EXPECT_EQ(punycodeEncode("\xff"), std::nullopt);
}

class RegistrableDomainTest : public ::testing::Test {
 protected:
  void SetUp() override {
    initializePatternContributionPublicSuffixRules(
        "// ===BEGIN ICANN DOMAINS===\n"
        "com\n"
        "uk\n"
        "co.uk\n"
        "\n"
        "// a wildcard with an exception\n"
        "*.ck\n"
        "!www.ck\n"
        "// an IDN rule\n"
        "\u516c\u53f8.cn\n"
        "cn\n"
        "de\n");
  }
};

TEST_F(RegistrableDomainTest, TakesTheLabelBeforeThePublicSuffix) {
  struct Case {
    const char* url;
    std::optional<std::string> domain;
  };
  for (const Case& row : {
           Case{"https://a.b.example.co.uk/path?q=1", "example.co.uk"},
           Case{"http://Docs.Example.COM:8080/", "example.com"},
           Case{"https://example.com", "example.com"},
           Case{"ftp://files.example.com/", std::nullopt},
           Case{"mailto:someone@example.com", std::nullopt},
           Case{"https://localhost/", std::nullopt},
           Case{"http://intranet/", std::nullopt},
           Case{"https://co.uk/", std::nullopt},
           Case{"https://example.invalidtld/", std::nullopt},
           Case{" https://example.com/", std::nullopt},
           Case{"https://example.com/ ", std::nullopt},
           Case{"not a url", std::nullopt},
           Case{"https:///path-only", std::nullopt},
           Case{"https://shop.B\u00fccher.de/", "xn--bcher-kva.de"},
           Case{"https://www.\u4f8b\u5b50.\u516c\u53f8.cn/", "xn--fsqu00a.xn--55qx5d.cn"},
           Case{"https://a.b.ck/", "a.b.ck"},
           Case{"https://b.ck/", std::nullopt},
           Case{"https://x.www.ck/", "www.ck"},
       }) {
    SCOPED_TRACE(row.url);
    EXPECT_EQ(publicRegistrableDomain(std::string(row.url)), row.domain);
  }
  EXPECT_EQ(publicRegistrableDomain(std::nullopt), std::nullopt);
}

TEST_F(RegistrableDomainTest, ResultsLongerThan253CharactersAreNone) {
  const std::string label(60, 'c');
  const std::string longSuffix = label + "." + label + "." + label + "." + label;  // 243 characters
  initializePatternContributionPublicSuffixRules(longSuffix + "\n");
  const std::string fits = std::string(9, 'x') + "." + longSuffix;  // 253
  EXPECT_EQ(publicRegistrableDomain("https://www." + fits + "/"), fits);
  EXPECT_EQ(publicRegistrableDomain("https://" + std::string(10, 'x') + "." + longSuffix + "/"), std::nullopt);
}

TEST_F(RegistrableDomainTest, TheShippedListKnowsCommonSuffixes) {
  std::ifstream in("/usr/share/publicsuffix/public_suffix_list.dat");
  ASSERT_TRUE(in) << "the publicsuffix package is missing";
  std::ostringstream text;
  text << in.rdbuf();
  initializePatternContributionPublicSuffixRules(text.str());
  EXPECT_EQ(publicRegistrableDomain("https://news.bbc.co.uk/"), "bbc.co.uk");
  EXPECT_EQ(publicRegistrableDomain("https://user.github.io/x"), "user.github.io");
  EXPECT_EQ(publicRegistrableDomain("https://example.zzzz-not-a-tld/"), std::nullopt);
}

}  // namespace
}  // namespace qv::autotracking
