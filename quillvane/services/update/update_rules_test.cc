#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <regex.h>

#include <fstream>
#include <random>

#include "quillvane/services/update/application_release.h"
#include "quillvane/services/update/host_integration_release.h"
#include "quillvane/services/update/semantic_version.h"
#include "quillvane/services/update/update_url.h"
#include "testing/fakes/temp_dir.h"

namespace qv::update {
namespace {

using ::testing::HasSubstr;

SemanticVersion v(std::string_view text) { return SemanticVersion::parse(text).value(); }

struct OrderCase {
  std::string lower;
  std::string higher;
};

class SemanticVersionOrderTest : public ::testing::TestWithParam<OrderCase> {};

TEST_P(SemanticVersionOrderTest, RanksLowerBelowHigher) {
  EXPECT_LT(v(GetParam().lower), v(GetParam().higher));
  EXPECT_GT(v(GetParam().higher), v(GetParam().lower));
  EXPECT_NE(v(GetParam().lower), v(GetParam().higher));
}

INSTANTIATE_TEST_SUITE_P(Cases, SemanticVersionOrderTest,
                         ::testing::Values(OrderCase{"1.2.3", "1.2.4"}, OrderCase{"1.2.9", "1.10.0"},
                                           OrderCase{"1.9.9", "2.0.0"}, OrderCase{"1.2.3-beta", "1.2.3"},
                                           OrderCase{"1.2.3-alpha", "1.2.3-beta"},
                                           OrderCase{"1.2.3-beta.2", "1.2.3-beta.10"},
                                           OrderCase{"1.2.3-1", "1.2.3-alpha"},
                                           OrderCase{"1.2.3-beta", "1.2.3-beta.1"},
                                           OrderCase{"1.2.3", "1.2.3+build.1"},
                                           OrderCase{"1.2.3-rc.1", "1.2.3-rc.1+b"}));

TEST(SemanticVersionTest, OnlyTheExactShapeParses) {
  for (std::string text : {"1.2.3", "0.0.0", "10.20.30-rc.1+sha.5114f85", "1.2.3-a-b"}) {
    EXPECT_TRUE(SemanticVersion::isValid(text)) << text;
  }
  for (std::string text : {"", "1.2", "1.2.3.4", "v1.2.3", " 1.2.3", "1.2.3-", "1.2.3+", "1.2.3-beta_1", "a.b.c"}) {
    EXPECT_FALSE(SemanticVersion::isValid(text)) << text;
  }
  EXPECT_EQ(v("1.2.3"), v("1.2.3"));
}

TEST(SemanticVersionTest, LengthLimitHoldsAndHugeTextIsRefusedQuickly) {
  const std::string longest = "1.2.3-" + std::string(kMaxSemanticVersionLength - 6, 'a');
  EXPECT_TRUE(SemanticVersion::isValid(longest));
  EXPECT_FALSE(SemanticVersion::isValid(longest + "a"));
  // A backtracking matcher recursed once per character on these.
  EXPECT_FALSE(SemanticVersion::isValid("1.2.3-" + std::string(30000, 'a')));
  EXPECT_FALSE(SemanticVersion::isValid(std::string(1 << 20, '1')));
}

// The scanner against the pattern it replaces, on short texts built from the
// characters that matter.
TEST(SemanticVersionTest, AgreesWithThePatternOnManyShortTexts) {
  // The same pattern as a POSIX extended expression, matched by the C library.
  regex_t pattern;
  ASSERT_EQ(::regcomp(&pattern, "^[0-9]+\\.[0-9]+\\.[0-9]+(-[0-9A-Za-z.-]+)?(\\+[0-9A-Za-z.-]+)?$",
                      REG_EXTENDED | REG_NOSUB),
            0);
  const std::string alphabet = "01.-+a_";
  std::mt19937 random(7);
  for (int i = 0; i < 20000; ++i) {
    std::string text = i % 2 == 0 ? "1.2.3" : "";
    const std::size_t length = random() % 10;
    for (std::size_t j = 0; j < length; ++j) text += alphabet[random() % alphabet.size()];
    EXPECT_EQ(SemanticVersion::isValid(text), ::regexec(&pattern, text.c_str(), 0, nullptr, 0) == 0) << text;
  }
  ::regfree(&pattern);
}

struct UrlCase {
  std::string configured;
  std::string expected;
};

class ClientContextTest : public ::testing::TestWithParam<UrlCase> {};

TEST_P(ClientContextTest, SetsTheFourParametersAndKeepsTheRest) {
  EXPECT_EQ(appcastUrlWithClientContext(GetParam().configured), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ClientContextTest,
    ::testing::Values(
        UrlCase{"https://u.example/appcast.xml",
                "https://u.example/appcast.xml?platform=linux&app_version=unknown&distribution=direct&debug=0"},
        UrlCase{"https://u.example/a.xml?platform=macos&channel=beta",
                "https://u.example/a.xml?channel=beta&platform=linux&app_version=unknown&distribution=direct&debug=0"},
        UrlCase{"https://u.example/a.xml?debug=1&x=%20y#top",
                "https://u.example/a.xml?x=%20y&platform=linux&app_version=unknown&distribution=direct&debug=0#top"},
        UrlCase{"https://u.example/a.xml?plat%66orm=mac",
                "https://u.example/a.xml?platform=linux&app_version=unknown&distribution=direct&debug=0"}));

TEST(UpdateUrlTest, OnlyHttpsOrLoopbackHttpIsSecure) {
  for (std::string url : {"https://u.example/a", "http://127.0.0.1:8080/a", "http://[::1]:9/a", "http://localhost/a",
                          "HTTPS://U.EXAMPLE/a"}) {
    EXPECT_TRUE(isSecureUpdateUrl(url)) << url;
  }
  for (std::string url : {"http://u.example/a", "ftp://u.example/a", "file:///etc/passwd", "https:///nohost",
                          "not a url", "", "http://127.0.0.1.evil.example/a"}) {
    EXPECT_FALSE(isSecureUpdateUrl(url)) << url;
  }
}

TEST(UpdateUrlTest, RefusalNamesTheAddressWithoutItsQuery) {
  try {
    requireSecureUpdateUrl("http://u.example/appcast.xml?token=secret", "The update feed address");
    FAIL() << "accepted";
  } catch (const InsecureUpdateUrlError& error) {
    EXPECT_THAT(error.what(), HasSubstr("The update feed address must be an https address"));
    EXPECT_THAT(error.what(), HasSubstr("http://u.example/appcast.xml"));
    EXPECT_THAT(error.what(), ::testing::Not(HasSubstr("secret")));
  }
}

std::string feedWith(const std::string& elements) {
  return R"(<?xml version="1.0"?>
<rss version="2.0" xmlns:qv="https://schemas.quillvane.app/appcast/1"><channel>)" +
         elements + "</channel></rss>";
}

std::string element(const std::string& attributes, const std::string& inner = "") {
  return "<qv:hostIntegration " + attributes + ">" + inner + "</qv:hostIntegration>";
}

// The feed with a document type declaration before its root.
std::string withDocumentType(const std::string& doctype, const std::string& elements) {
  const std::string full = feedWith(elements);
  return R"(<?xml version="1.0"?>)" + doctype + full.substr(full.find("<rss"));
}

const std::string kValid = R"(version="2.1.0" protocolVersion="3" actionUrl="https://docs.example/integration")";

TEST(HostIntegrationReleaseTest, ReadsAllFieldsOfTheOneElement) {
  auto release = parseLinuxHostIntegrationRelease(feedWith(
      element(kValid + R"( minimumAppVersion="0.1.0")", "<qv:description>\n  Faster capture.  \n</qv:description>")));
  ASSERT_TRUE(release);
  EXPECT_EQ(release->version.text(), "2.1.0");
  EXPECT_EQ(release->protocolVersion, 3);
  EXPECT_EQ(release->actionUrl, "https://docs.example/integration");
  ASSERT_TRUE(release->minimumAppVersion);
  EXPECT_EQ(release->minimumAppVersion->text(), "0.1.0");
  EXPECT_EQ(release->releaseNotes, "Faster capture.");
}

struct FeedCase {
  std::string name;
  std::string feed;
};

class UnusableFeedTest : public ::testing::TestWithParam<FeedCase> {};

TEST_P(UnusableFeedTest, YieldsNoRelease) { EXPECT_FALSE(parseLinuxHostIntegrationRelease(GetParam().feed)); }

INSTANTIATE_TEST_SUITE_P(
    Cases, UnusableFeedTest,
    ::testing::Values(
        FeedCase{"TwoElements", feedWith(element(kValid) + element(kValid))},
        FeedCase{"None", feedWith("")},
        FeedCase{"OtherNamespace",
                 feedWith(R"(<hostIntegration xmlns="urn:other" )" + kValid + "/>")},
        FeedCase{"ProtocolZero", feedWith(element(
                                     R"(version="2.1.0" protocolVersion="0" actionUrl="https://docs.example/i")"))},
        FeedCase{"ProtocolNotANumber",
                 feedWith(element(R"(version="2.1.0" protocolVersion="3x" actionUrl="https://docs.example/i")"))},
        FeedCase{"HttpActionUrl",
                 feedWith(element(R"(version="2.1.0" protocolVersion="3" actionUrl="http://docs.example/i")"))},
        FeedCase{"ActionUrlWithoutHost",
                 feedWith(element(R"(version="2.1.0" protocolVersion="3" actionUrl="https:///i")"))},
        FeedCase{"BadVersion",
                 feedWith(element(R"(version="2.1" protocolVersion="3" actionUrl="https://docs.example/i")"))},
        FeedCase{"BadMinimumAppVersion", feedWith(element(kValid + R"( minimumAppVersion="latest")"))},
        FeedCase{"NotXml", "<rss><channel>"},
        FeedCase{"OverlongVersion",
                 feedWith(element("version=\"1.2.3-" + std::string(30000, 'a') +
                                  R"(" protocolVersion="3" actionUrl="https://docs.example/i")"))},
        // An otherwise valid release behind a document type that declares
        // nothing harmful: any declaration is refused.
        FeedCase{"EmptyDocumentType", withDocumentType("<!DOCTYPE rss>", element(kValid))}),
    [](const auto& info) { return info.param.name; });

// The entities sit where the release would be usable with any value, so a
// parser that loaded or expanded them would give a release.
TEST(HostIntegrationReleaseTest, FeedsDeclaringEntitiesAreRefusedWhole) {
  test::TempDir dir;
  const std::string secretPath = dir.file("notes.txt");
  {
    std::ofstream out(secretPath);
    out << "text read from the disk";
  }
  auto withNotes = [&](const std::string& doctype, const std::string& notes) {
    return withDocumentType(doctype, element(kValid, "<qv:description>" + notes + "</qv:description>"));
  };
  std::string laughs = "<!DOCTYPE rss [<!ENTITY a \"" + std::string(100000, 'x') + "\">]>";
  std::string manyRefs;
  for (int i = 0; i < 5000; ++i) manyRefs += "&a;";
  const std::vector<std::string> feeds = {
      withNotes("<!DOCTYPE rss [<!ENTITY x SYSTEM \"file://" + secretPath + "\">]>", "&x;"),
      withNotes(laughs, manyRefs),
      withNotes("<!DOCTYPE rss SYSTEM \"file://" + secretPath + "\">", "plain"),
  };
  for (const std::string& feed : feeds) {
    EXPECT_FALSE(parseLinuxHostIntegrationRelease(feed)) << feed.substr(0, 120);
    try {
      readLinuxHostIntegrationRelease(feed);
      ADD_FAILURE() << "no refusal";
    } catch (const AppcastFormatError& error) {
      EXPECT_THAT(error.what(), HasSubstr("declares a document type"));
    }
    EXPECT_THROW(newestApplicationRelease(feed), AppcastFormatError);
  }
}

TEST(HostIntegrationReleaseTest, OverlongVersionIsRefusedWithAClearReason) {
  const std::string feed = feedWith(element("version=\"" + std::string(30000, '1') +
                                            R"(.0.0" protocolVersion="3" actionUrl="https://docs.example/i")"));
  try {
    readLinuxHostIntegrationRelease(feed);
    ADD_FAILURE() << "no refusal";
  } catch (const AppcastFormatError& error) {
    EXPECT_THAT(error.what(), HasSubstr("longer than 256 characters"));
  }
}

TEST(HostIntegrationReleaseTest, EmptyOrRepeatedDescriptionGivesNoNotes) {
  auto empty = parseLinuxHostIntegrationRelease(feedWith(element(kValid, "<qv:description>  </qv:description>")));
  ASSERT_TRUE(empty);
  EXPECT_FALSE(empty->releaseNotes);
  auto twice = parseLinuxHostIntegrationRelease(
      feedWith(element(kValid, "<qv:description>a</qv:description><qv:description>b</qv:description>")));
  ASSERT_TRUE(twice);
  EXPECT_FALSE(twice->releaseNotes);
}

LinuxHostIntegrationRelease release(const std::string& version, std::int64_t protocol = 3) {
  return LinuxHostIntegrationRelease{v(version), protocol, "https://docs.example/i", std::nullopt, std::nullopt};
}

struct RuleCase {
  std::string name;
  std::optional<std::int64_t> installedProtocol;
  std::optional<std::string> installedVersion;
  bool missing;
  std::string releaseVersion;
  bool available;
  bool required;
};

class UpdateRuleTest : public ::testing::TestWithParam<RuleCase> {};

TEST_P(UpdateRuleTest, DecidesAvailableAndRequired) {
  const RuleCase& c = GetParam();
  const auto r = release(c.releaseVersion);
  EXPECT_EQ(linuxHostIntegrationUpdateAvailable(c.installedProtocol, c.installedVersion, c.missing, r), c.available);
  EXPECT_EQ(linuxHostIntegrationUpdateRequired(c.installedProtocol, c.installedVersion, c.missing, r), c.required);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UpdateRuleTest,
    ::testing::Values(RuleCase{"PatchRelease", 3, "1.2.3", false, "1.2.4", true, false},
                      RuleCase{"MinorRelease", 3, "1.2.3", false, "1.3.0", true, true},
                      RuleCase{"MajorRelease", 3, "1.2.3", false, "2.0.0", true, true},
                      RuleCase{"FinalAfterBeta", 3, "1.2.3-beta", false, "1.2.3", true, true},
                      RuleCase{"SameVersion", 3, "1.2.3", false, "1.2.3", false, false},
                      RuleCase{"OlderRelease", 3, "1.3.0", false, "1.2.9", false, false},
                      RuleCase{"UnknownVersionSameProtocol", 3, std::nullopt, false, "1.2.3", false, false},
                      RuleCase{"UnknownVersionOtherProtocol", 2, std::nullopt, false, "1.2.3", true, true},
                      RuleCase{"UnknownProtocolNewerMinor", std::nullopt, "1.2.3", false, "1.3.0", true, true},
                      RuleCase{"InvalidInstalledVersion", 3, "one", false, "1.3.0", false, false},
                      RuleCase{"Missing", std::nullopt, std::nullopt, true, "1.0.0", true, true}),
    [](const auto& info) { return info.param.name; });

TEST(ActionUrlOverrideTest, UsesOnlyASecureOverride) {
  const std::string feedUrl = "https://docs.example/i";
  EXPECT_EQ(resolveLinuxHostIntegrationActionUrl(std::string("https://mirror.example/setup"), feedUrl),
            "https://mirror.example/setup");
  EXPECT_EQ(resolveLinuxHostIntegrationActionUrl(std::string("http://127.0.0.1:9/setup"), feedUrl),
            "http://127.0.0.1:9/setup");
  EXPECT_EQ(resolveLinuxHostIntegrationActionUrl(std::nullopt, feedUrl), feedUrl);
  EXPECT_EQ(resolveLinuxHostIntegrationActionUrl(std::string("mirror.example/setup"), feedUrl), feedUrl);
  EXPECT_EQ(resolveLinuxHostIntegrationActionUrl(std::string("http://mirror.example/setup"), feedUrl), feedUrl);
  EXPECT_THAT(actionUrlOverrideRefusal(std::string("http://mirror.example/setup")).value_or(""),
              HasSubstr("must use https"));
  EXPECT_FALSE(actionUrlOverrideRefusal(std::string("https://mirror.example/setup")));
}

}  // namespace
}  // namespace qv::update
