#include "quillvane/services/reachout/reachout_service.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace qv {
namespace {

// The base address decides where the launch's sign-in state and locale go:
// only over https, or to this machine.
TEST(ReachoutServiceTest, TheBaseAddressMustBeHttpsOrLoopback) {
  const struct {
    const char* base;
    std::optional<std::string> url;
  } cases[] = {
      {"https://reach.example.test/anything?x=1",
       "https://reach.example.test/api/eligible?app=desktop&app_version=unknown&platform=linux&locale=en&auth_state=guest"},
      {"http://127.0.0.1:9", "http://127.0.0.1:9/api/eligible?app=desktop&app_version=unknown&platform=linux&locale=en&"
                             "auth_state=guest"},
      {"http://reach.example.test", std::nullopt},
      {"ftp://reach.example.test", std::nullopt},
      {"https://", std::nullopt},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.base);
    ReachoutService::Options options;
    options.baseUrl = row.base;
    options.locale = "en";
    const ReachoutService service(options);
    if (row.url) {
      EXPECT_EQ(service.eligibilityUrl("guest"), *row.url);
    } else {
      EXPECT_THROW(service.eligibilityUrl("guest"), ReachoutEligibilityError);
    }
  }
}

}  // namespace
}  // namespace qv
