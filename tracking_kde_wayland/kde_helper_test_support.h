// Test support for the KDE helper: the fake helper program started as a real
// child with its script, and small waits on the loop.
#pragma once

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "base/async/sleep.h"
#include "base/process/child_process.h"
#include "testing/test_paths.h"
#include "tracking_kde_wayland/kde_wayland_helper.h"

namespace qv::tracking::testing_support {

// The folder of the fake "quillvane_kde_helper", and nothing else.
inline std::filesystem::path fakeHelperDirectory() { return qv::testing::buildDirectory() / "testing" / "kde_helper"; }

inline std::string readFile(const std::filesystem::path& path) {
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

// A process starter that runs the fake from its folder with `scriptPath`.
inline KdeWaylandHelper::StartProcess fakeHelperStarter(std::string scriptPath) {
  return [scriptPath](const std::string& executable, const std::vector<std::string>& arguments) {
    ProcessSpec spec;
    spec.argv.push_back((fakeHelperDirectory() / executable).string());
    spec.argv.insert(spec.argv.end(), arguments.begin(), arguments.end());
    KdeWaylandHelper::confineHelperProcess(spec);
    spec.environment["QV_FAKE_KDE_HELPER_SCRIPT"] = scriptPath;
    return ChildProcess::start(std::move(spec));
  };
}

// Waits on the loop, without a limit of its own, until `ready` holds.
inline Task<void> until(std::function<bool()> ready) {
  while (!ready()) co_await sleepFor(std::chrono::milliseconds(5));
}

}  // namespace qv::tracking::testing_support
