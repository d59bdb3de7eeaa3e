// The note tool end to end: its own loopback provider, the back end, and
// what it prints for a written note, a refused key and the models lists.
#include <gtest/gtest.h>

#include "base/async/run.h"
#include "base/process/run_process.h"
#include "testing/test_paths.h"

namespace qv {
namespace {

ProcessResult generate(std::vector<std::string> arguments) {
  ProcessSpec spec{(qv::testing::buildDirectory() / "tools" / "ai_note_generate").string()};
  spec.argv.insert(spec.argv.end(), arguments.begin(), arguments.end());
  return runTask(runProcess(spec));
}

TEST(AiNoteGenerateTool, PrintsDeltasThenDoneOrTheFailureKind) {
  struct Case {
    const char* provider;
    const char* output;
    int exitCode;
  };
  for (const Case& c : {Case{"compatible", "delta OK\ndone\n", 0}, Case{"compatible:401", "failure authentication\n", 1},
                        Case{"anthropic", "delta OK\ndone\n", 0}, Case{"openai:429", "failure quota\n", 1},
                        Case{"openai:model_not_found", "failure unavailable\n", 1},
                        Case{"openai:long-line", "delta OK\nfailure provider\n", 1}, Case{"anthropic:empty", "done\n", 0}}) {
    const auto result = generate({"--fake-provider", c.provider, "--text", "Reply with OK."});
    EXPECT_EQ(result.standardOutput, c.output) << c.provider << "\n" << result.standardError;
    EXPECT_EQ(result.exit.exitCode, c.exitCode) << c.provider;
  }
}

TEST(AiNoteGenerateTool, ListsModels) {
  EXPECT_EQ(generate({"--fake-provider", "openai", "--models"}).standardOutput, "model fake-model fake-model\n");
  EXPECT_EQ(generate({"--fake-provider", "anthropic", "--models"}).standardOutput, "model fake-model Fake Model\n");
  EXPECT_EQ(generate({"--fake-provider", "compatible", "--models"}).standardOutput, "failure unsupportedProvider\n");
  EXPECT_EQ(generate({"--fake-provider", "nobody", "--models"}).exit.exitCode, 2);
}

}  // namespace
}  // namespace qv
