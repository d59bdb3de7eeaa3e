// Test-only: running build/tools/session_harness as a child process and
// reading its line-oriented output.
#pragma once

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "base/async/run.h"
#include "base/process/run_process.h"
#include "testing/fakes/fake_backend.h"
#include "testing/test_paths.h"

namespace qv::test {

// The harness with `arguments`, in UTC, given two minutes.
inline ProcessResult runSessionHarness(std::vector<std::string> arguments,
                                       std::optional<std::string> input = std::nullopt) {
  ProcessSpec spec{qv::testing::buildDirectory().string() + "/tools/session_harness"};
  spec.argv.insert(spec.argv.end(), arguments.begin(), arguments.end());
  spec.environment["TZ"] = "UTC";
  spec.standardInput = std::move(input);
  spec.timeout = Duration(std::chrono::minutes(2));
  return runTask(runProcess(std::move(spec)));
}

// The harness signed in on `dataRoot` against the backend at `baseUrl`,
// keeping its keys in the session's keyring.
inline ProcessResult runSignedInHarness(const std::filesystem::path& dataRoot, const std::string& baseUrl,
                                        std::vector<std::string> arguments) {
  std::vector<std::string> argv = {"--data-root",      dataRoot.string(), "--backend-base-url", baseUrl,
                                   "--device-keyring", "--remembered-session"};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  return runSessionHarness(std::move(argv));
}

// The account a harness profile signs in to, as a fresh onboarding finds it:
// refresh rotates tokens, the portal keeps keys, one Personal authority and
// no data access set up yet.
inline void prepareHarnessAccount(FakeBackend& backend, const std::string& principal) {
  backend.answerRefreshWith(FakeBackend::RefreshAnswer::rotate);
  backend.enablePortalKeys(principal);
  backend.enablePersonalAuthority("9d8e7f6a-5b4c-4d3e-8f2a-1b0c9d8e7f6a");
  backend.setDataAccessState("not_set_up");
}

// The output's lines that begin with `prefix`, in order.
inline std::vector<std::string> linesStarting(const std::string& output, const std::string& prefix) {
  std::vector<std::string> found;
  std::istringstream in(output);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(prefix, 0) == 0) found.push_back(line);
  }
  return found;
}

}  // namespace qv::test
