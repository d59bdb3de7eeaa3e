#include "base/http/loopback_host.h"

#include <gtest/gtest.h>

namespace qv {
namespace {

TEST(LoopbackHostTest, OnlyNamesOfThisMachineAreLoopback) {
  struct Case {
    const char* host;
    bool loopback;
  };
  const Case cases[] = {
      {"127.0.0.1", true},  {"localhost", true},         {"LocalHost", true},     {"::1", true},
      {"[::1]", false},     {"127.0.0.2", false},        {"localhost.example", false},
      {"", false},          {"127.0.0.1.example", false}, {"evil-localhost", false},
  };
  for (const Case& row : cases) EXPECT_EQ(isLoopbackHost(row.host), row.loopback) << row.host;
}

}  // namespace
}  // namespace qv
