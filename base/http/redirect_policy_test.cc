#include "base/http/redirect_policy.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace qv::detail {
namespace {

struct HopCase {
  std::string from;
  std::string to;
  RedirectHop expected;
};

void PrintTo(const HopCase& c, std::ostream* out) { *out << c.from << " -> " << c.to; }

class ClassifyRedirectTest : public ::testing::TestWithParam<HopCase> {};

TEST_P(ClassifyRedirectTest, ComparesSchemeHostAndPort) {
  EXPECT_EQ(classifyRedirect(GetParam().from, GetParam().to), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Hops, ClassifyRedirectTest,
    ::testing::Values(
        HopCase{"http://127.0.0.1:8080/a", "http://127.0.0.1:8080/b?x=1", RedirectHop::kSameOrigin},
        HopCase{"https://api.example.com/a", "https://API.Example.com:443/b", RedirectHop::kSameOrigin},
        HopCase{"http://example.com/a", "http://example.com:80/b", RedirectHop::kSameOrigin},
        HopCase{"http://127.0.0.1:8080/a", "http://127.0.0.1:8081/a", RedirectHop::kOtherOrigin},
        HopCase{"https://example.com/a", "https://example.com:8443/a", RedirectHop::kOtherOrigin},
        HopCase{"http://example.com/a", "https://example.com/a", RedirectHop::kOtherOrigin},
        HopCase{"http://127.0.0.1/a", "http://localhost/a", RedirectHop::kOtherOrigin},
        HopCase{"https://example.com/a", "http://example.com/a", RedirectHop::kRefused},
        HopCase{"https://example.com/a", "http://other.example/a", RedirectHop::kRefused},
        HopCase{"https://example.com/a", "HTTP://example.com:443/a", RedirectHop::kRefused},
        HopCase{"http://example.com/a", "file:///etc/passwd", RedirectHop::kRefused},
        HopCase{"http://example.com/a", "ftp://example.com/a", RedirectHop::kRefused},
        HopCase{"http://example.com/a", "not a url", RedirectHop::kRefused}));

}  // namespace
}  // namespace qv::detail
