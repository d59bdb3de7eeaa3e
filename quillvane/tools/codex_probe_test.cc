#include <gtest/gtest.h>

#include "base/async/run.h"
#include "base/process/run_process.h"
#include "testing/test_paths.h"

namespace qv {
namespace {

ProcessResult probe(const std::string& scenario) {
  ProcessSpec spec{(qv::testing::buildDirectory() / "tools" / "codex_probe").string(), "--fake-codex", scenario,
                   "--profile", "p1"};
  return runTask(runProcess(spec));
}

TEST(CodexProbe, StartsAndClosesTheProfileChild) {
  const auto result = probe("ok");
  EXPECT_EQ(result.standardOutput, "codex ready args=97\ncodex closed children=0\n") << result.standardError;
  EXPECT_TRUE(result.exit.succeeded());
}

TEST(CodexProbe, RefusedStartLeavesNoChild) {
  const auto result = probe("wrong-home");
  EXPECT_NE(result.standardOutput.find("codex failed: "), std::string::npos);
  EXPECT_NE(result.standardOutput.find("codex closed children=0\n"), std::string::npos);
  EXPECT_EQ(result.exit.exitCode, 1);
}

}  // namespace
}  // namespace qv
