#include "quillvane/utils/unhandled_error.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "quillvane/di/di.h"

namespace qv {
namespace {

TEST(UnhandledErrorTest, WithoutASessionLoggerTheErrorReachesStandardErrorRedacted) {
  Di::resetForTesting();
  ::testing::internal::CaptureStderr();
  reportUnhandledError("Closing the window",
                       std::make_exception_ptr(std::runtime_error("request with token=abc123 refused")));
  const std::string written = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(written, "Closing the window failed: request with token=[redacted] refused\n");
}

}  // namespace
}  // namespace qv
