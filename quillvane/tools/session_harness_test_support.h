// Test-only: running build/tools/session_harness as a child process and
// reading its line-oriented output.
#pragma once

#include <sstream>
#include <string>
#include <vector>

#include "base/async/run.h"
#include "base/process/run_process.h"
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
