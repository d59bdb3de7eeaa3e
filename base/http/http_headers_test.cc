#include "base/http/http_headers.h"

#include <gtest/gtest.h>

namespace qv {
namespace {

TEST(HttpHeaders, LooksUpNamesWithoutRegardToCase) {
  HttpHeaders headers{{"Content-Type", "application/json"}, {"Set-Cookie", "a=1"},
                      {"set-cookie", "b=2"}};
  EXPECT_EQ(headers.get("content-type"), "application/json");
  EXPECT_EQ(headers.get("CONTENT-TYPE"), "application/json");
  EXPECT_EQ(headers.getAll("Set-Cookie"), (std::vector<std::string>{"a=1", "b=2"}));
  EXPECT_EQ(headers.get("Content-Length"), std::nullopt);
  EXPECT_FALSE(headers.contains("Content-Typ"));
}

TEST(HttpHeaders, SetReplacesEveryFieldOfTheNameAndKeepsOthersInOrder) {
  HttpHeaders headers{{"Accept", "*/*"}, {"X-A", "1"}, {"x-a", "2"}, {"User-Agent", "qv"}};
  headers.set("X-a", "3");
  EXPECT_EQ(headers.entries(), (std::vector<HttpHeaders::Entry>{
                                   {"Accept", "*/*"}, {"User-Agent", "qv"}, {"X-a", "3"}}));
  headers.remove("ACCEPT");
  EXPECT_EQ(headers.entries().front().first, "User-Agent");
}

TEST(HttpHeaders, CaseFoldingIsAsciiOnly) {
  EXPECT_TRUE(equalsIgnoringAsciiCase("ETag", "etag"));
  EXPECT_FALSE(equalsIgnoringAsciiCase("\xc3\x84", "\xc3\xa4"));
  EXPECT_FALSE(equalsIgnoringAsciiCase("Age", "Ages"));
}

}  // namespace
}  // namespace qv
