#include "quillvane/screens/tracker/appbar_currently_tracking.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qv {
namespace {

TEST(AppBarAddressTextTest, APlaceholderOrMissingSiteReadsAsTheProductName) {
  struct Case {
    std::string address;
    std::string shown;
  };
  const std::vector<Case> cases = {
      {"quillvane.invalid", "Quillvane"},
      {"www.quillvane.invalid/app", "Quillvane"},
      {"quillvane.invalid:8443", "Quillvane"},
      {"", "Quillvane"},
      {"time.example.org", "time.example.org"},
      {"time.example.org/invalid", "time.example.org/invalid"},
      {"invalid.example.org", "invalid.example.org"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(appBarAddressText(c.address), c.shown);
  }
}

}  // namespace
}  // namespace qv
