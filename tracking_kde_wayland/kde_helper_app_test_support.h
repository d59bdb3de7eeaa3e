// Test support for the KDE helper application: the fake service started as
// a real child on the test session's bus under a name of its own, and the
// calls it recorded.
#pragma once

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/async/run.h"
#include "base/process/child_process.h"
#include "testing/fakes/temp_dir.h"
#include "testing/test_paths.h"

namespace qv::tracking::testing_support {

// A bus name no other test process uses.
inline std::string uniqueBusName() {
  static std::atomic<int> next{1};
  return "org.quillvane.FakeKdeApp.P" + std::to_string(::getpid()) + "N" + std::to_string(next++);
}

class FakeHelperApp {
 public:
  // Starts the fake with `script` (directives of fake_kde_helper_app.cc),
  // recording its calls, and waits until it owns its name.
  explicit FakeHelperApp(const std::string& script = "") : busName_(uniqueBusName()) {
    record_ = dir_.file("calls.txt");
    const std::filesystem::path scriptFile = dir_.file("script.txt");
    std::ofstream(scriptFile) << "record " << record_.string() << "\n" << script;
    ProcessSpec spec{(qv::testing::buildDirectory() / "tools" / "fake_kde_helper_app").string(), "--bus-name",
                     busName_, "--script", scriptFile.string()};
    process_ = std::make_unique<ChildProcess>(ChildProcess::start(std::move(spec)));
    std::optional<std::string> ready = runTask(process_->readLine());
    if (ready != "ready") throw std::runtime_error("the fake helper application did not start");
  }
  ~FakeHelperApp() { stop(); }

  const std::string& busName() const { return busName_; }

  // The recorded calls, one "Method<TAB>arg..." line each.
  std::vector<std::string> calls() const {
    std::ifstream file(record_);
    std::vector<std::string> lines;
    for (std::string line; std::getline(file, line);) lines.push_back(line);
    return lines;
  }

  void stop() {
    if (!process_) return;
    process_->terminate();
    runTask(process_->wait());
    process_.reset();
  }

 private:
  std::string busName_;
  qv::test::TempDir dir_;
  std::filesystem::path record_;
  std::unique_ptr<ChildProcess> process_;
};

}  // namespace qv::tracking::testing_support
