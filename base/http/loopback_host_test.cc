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

namespace qv {
namespace {

TEST(LoopbackHostTest, LiteralLoopbackAddressesAreTheWholeBlockAndNoName) {
  struct Case {
    const char* host;
    bool loopback;
  };
  const Case cases[] = {
      {"127.0.0.1", true},   {"127.255.3.9", true}, {"::1", true},          {"[::1]", true},
      {"[0:0:0:0:0:0:0:1]", true},                  {"localhost", false},   {"128.0.0.1", false},
      {"127.1", false},      {"10.0.0.1", false},   {"[::2]", false},       {"::ffff:127.0.0.1", false},
      {"", false},           {"127.0.0.1.nip.io", false},
  };
  for (const Case& row : cases) EXPECT_EQ(isLiteralLoopbackAddress(row.host), row.loopback) << row.host;
}

}  // namespace
}  // namespace qv
