// The probe tool against the fake service as a program: both talk over real
// loopback TCP with the token file they find by the environment.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <string>

#include "base/async/run.h"
#include "base/process/run_process.h"
#include "testing/fakes/temp_dir.h"
#include "testing/spawned_program.h"
#include "testing/test_paths.h"

namespace qv::tracking {
namespace {

using std::chrono::seconds;

class HostIntegrationProbeTest : public ::testing::Test {
 protected:
  // Starts the fake program and answers its port.
  int startService(std::vector<std::string> extra = {}) {
    std::vector<std::string> argv = {tool("fake_host_integration"), "--port", "0", "--token", token.string()};
    argv.insert(argv.end(), extra.begin(), extra.end());
    service = std::make_unique<qv::testing::SpawnedProgram>(qv::testing::SpawnOptions{argv});
    const std::string marker = "listening on 127.0.0.1:";
    std::optional<std::string> line = service->readLineWhere(
        [&](const std::string& text) { return text.find(marker) != std::string::npos; }, seconds(30));
    if (!line) throw std::runtime_error("the fake did not start: " + service->output());
    return std::stoi(line->substr(line->find(marker) + marker.size()));
  }

  ProcessResult probe(int port) {
    ProcessSpec spec{tool("host_integration_probe"), "--port", std::to_string(port)};
    spec.environment["QUILLVANE_HOST_INTEGRATION_TOKEN_FILE"] = token.string();
    spec.timeout = seconds(60);
    return runTask(runProcess(std::move(spec)));
  }

  static std::string tool(const char* name) { return (qv::testing::buildDirectory() / "tools" / name).string(); }

  test::TempDir temp;
  std::filesystem::path token = temp.file("auth-token");
  std::unique_ptr<qv::testing::SpawnedProgram> service;
};

TEST_F(HostIntegrationProbeTest, PrintsTheAuthenticatedLineAndOneHealthProbe) {
  const int port = startService();
  struct stat status {};
  ASSERT_EQ(::stat(token.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0600u);
  const ProcessResult result = probe(port);
  EXPECT_EQ(result.exit.exitCode, 0) << result.standardError;
  EXPECT_EQ(result.standardOutput, "authenticated protocol=4 desktop=gnome\nhealth healthy accepted=true\n");
}

TEST_F(HostIntegrationProbeTest, ScriptedHelloAndHealthReachTheProbe) {
  const std::filesystem::path script = temp.file("script.json");
  std::ofstream(script) << R"({"hello":{"desktopFamily":"kde"},"health":"degraded",
                              "events":[{"sequence":1,"payload":{"kind":"focus"}}]})";
  const ProcessResult result = probe(startService({"--script", script.string()}));
  EXPECT_EQ(result.exit.exitCode, 0) << result.standardError;
  EXPECT_EQ(result.standardOutput, "authenticated protocol=4 desktop=kde\nhealth degraded accepted=true\n");
}

TEST_F(HostIntegrationProbeTest, PrintsThePermissionFailureOfAReadableToken) {
  const int port = startService();
  ::chmod(token.c_str(), 0644);
  const ProcessResult result = probe(port);
  EXPECT_EQ(result.exit.exitCode, 1);
  const std::string failure =
      "loopback connection failed: loopback token must be owner-readable with no group/other permissions";
  EXPECT_EQ(result.standardOutput, failure + "\nhealth degraded accepted=false message=" + failure + "\n");
}

TEST_F(HostIntegrationProbeTest, RefusesBadUsage) {
  ProcessSpec spec{tool("host_integration_probe"), "--port", "70000"};
  EXPECT_EQ(runTask(runProcess(std::move(spec))).exit.exitCode, 2);
}

}  // namespace
}  // namespace qv::tracking
