// The capture host tool against the fake service as a program: the host
// over the real writer, events journaled, the health lines printed.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>

#include "base/async/run.h"
#include "base/process/run_process.h"
#include "testing/fakes/temp_dir.h"
#include "testing/spawned_program.h"
#include "testing/test_paths.h"
#include "tracking_runtime/capture_runtime_test_support.h"

namespace qv::tracking {
namespace {

using std::chrono::seconds;

class GnomeCaptureHostToolTest : public ::testing::Test {
 protected:
  int startService(const std::string& script) {
    const std::filesystem::path file = temp.file("script.json");
    std::ofstream(file) << script;
    service = std::make_unique<qv::testing::SpawnedProgram>(qv::testing::SpawnOptions{
        {tool("fake_host_integration"), "--port", "0", "--token", token.string(), "--script", file.string()}});
    const std::string marker = "listening on 127.0.0.1:";
    std::optional<std::string> line = service->readLineWhere(
        [&](const std::string& text) { return text.find(marker) != std::string::npos; }, seconds(30));
    if (!line) throw std::runtime_error("the fake did not start: " + service->output());
    return std::stoi(line->substr(line->find(marker) + marker.size()));
  }

  ProcessResult host(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), tool("gnome_capture_host"));
    ProcessSpec spec(std::move(arguments));
    spec.environment["QUILLVANE_HOST_INTEGRATION_TOKEN_FILE"] = token.string();
    spec.timeout = seconds(60);
    return runTask(runProcess(std::move(spec)));
  }

  static std::string tool(const char* name) { return (qv::testing::buildDirectory() / "tools" / name).string(); }

  test::TempDir temp;
  std::filesystem::path token = temp.file("auth-token");
  std::filesystem::path storage = temp.path() / "autotracking";
  std::unique_ptr<qv::testing::SpawnedProgram> service;
};

TEST_F(GnomeCaptureHostToolTest, CapturesTheServicesEventsIntoTheJournal) {
  const int port = startService(R"({"hello":{"capabilities":{"supportsWorkspaceTracking":true,
      "supportsFullscreenTracking":true}},
      "events":[{"sequence":1,"payload":{"kind":"focusChanged","observedAt":"2026-12-17T08:00:00Z",
                 "window":{"internalId":"w-1","resourceClass":"org.example.Editor","caption":"notes"}}}]})");
  const ProcessResult result =
      host({"--storage", storage.string(), "--port", std::to_string(port), "--seconds", "2"});
  EXPECT_EQ(result.exit.exitCode, 0) << result.standardError;
  EXPECT_NE(result.standardOutput.find("starting "), std::string::npos) << result.standardOutput;
  EXPECT_NE(result.standardOutput.find("healthy healthy"), std::string::npos) << result.standardOutput;
  EXPECT_NE(result.standardOutput.find("final stopped healthy\n"), std::string::npos) << result.standardOutput;
  bool journaled = false;
  for (const RawActivityEvent& row : testing_support::journalRows(storage)) {
    if (row.eventId.rfind("gnome.shell:focusChanged:", 0) == 0) journaled = row.subjectWindowTitleRaw == "notes";
  }
  EXPECT_TRUE(journaled);
}

TEST_F(GnomeCaptureHostToolTest, WithoutTheServiceTheIntegrationIsMissing) {
  const ProcessResult result = host({"--storage", storage.string(), "--seconds", "0"});
  EXPECT_EQ(result.exit.exitCode, 0) << result.standardError;
  EXPECT_EQ(result.standardOutput,
            "starting installable\nblocked missing GNOME host integration unavailable: Linux host-integration "
            "credential is not installed at " + token.string() + "\nstopped missing\nfinal stopped missing\n");
}

TEST_F(GnomeCaptureHostToolTest, RefusesBadUsage) {
  for (const std::vector<std::string>& arguments :
       {std::vector<std::string>{}, {"--storage"}, {"--storage", "x", "--port", "0"}, {"--storage", "x", "--seconds", "-1"}}) {
    EXPECT_EQ(host(arguments).exit.exitCode, 2) << arguments.size();
  }
}

}  // namespace
}  // namespace qv::tracking
