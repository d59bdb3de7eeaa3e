#include <gtest/gtest.h>

#include "base/async/run.h"
#include "base/process/run_process.h"
#include "testing/test_paths.h"

namespace qv {
namespace {

ProcessResult probe(const std::string& scenario, std::vector<std::string> actions = {}) {
  ProcessSpec spec{(qv::testing::buildDirectory() / "tools" / "codex_probe").string(), "--fake-codex", scenario,
                   "--profile", "p1"};
  spec.argv.insert(spec.argv.end(), actions.begin(), actions.end());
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

TEST(CodexProbe, SignsInWritesANoteAndSignsOut) {
  const auto result = probe("ok", {"connect", "status", "note:hello", "signout", "status"});
  EXPECT_EQ(result.standardOutput,
            "codex connected true\ndelta Wrote \ndelta the note.\ndone\ncodex connected false\n"
            "codex closed children=0\n")
      << result.standardError;
  EXPECT_TRUE(result.exit.succeeded());
}

TEST(CodexProbe, ModelsAndACancelledNote) {
  const auto result = probe("slow-turn", {"models", "cancel-after:1", "note:hello", "note:again"});
  EXPECT_EQ(result.standardOutput,
            "model gpt-5\ndelta one \ncancelled\ndelta one \ndelta two \ndelta three \ndone\n"
            "codex closed children=0\n")
      << result.standardError;
}

}  // namespace
}  // namespace qv
