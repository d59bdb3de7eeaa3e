// The Codex stand-in installed as "codex" (mode 0755) in a fresh folder of
// its own, with its scenario beside it, and what it recorded read back.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "testing/fakes/temp_dir.h"
#include "testing/test_paths.h"

namespace qv::test {

class InstalledFakeCodex {
 public:
  explicit InstalledFakeCodex(const nlohmann::ordered_json& scenario = nlohmann::ordered_json::object()) {
    namespace fs = std::filesystem;
    fs::create_directories(bin());
    fs::copy_file(qv::testing::buildDirectory() / "tools" / "fake_codex", executable());
    fs::permissions(executable(), fs::perms(0755));
    setScenario(scenario);
  }

  const std::filesystem::path& root() const { return dir_.path(); }
  std::filesystem::path bin() const { return dir_.file("bin"); }
  std::filesystem::path executable() const { return bin() / "codex"; }

  void setScenario(const nlohmann::ordered_json& scenario) const {
    std::ofstream(bin() / "scenario.json") << scenario.dump();
  }

  // One object per start: "pid", "argv" (without the program), "env".
  std::vector<nlohmann::json> records() const { return readLines(bin() / "records.jsonl"); }
  // Every line the app server read, parsed.
  std::vector<nlohmann::json> received() const { return readLines(bin() / "received.jsonl"); }

 private:
  static std::vector<nlohmann::json> readLines(const std::filesystem::path& file) {
    std::vector<nlohmann::json> lines;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) lines.push_back(nlohmann::json::parse(line, nullptr, false));
    return lines;
  }

  TempDir dir_;
};

}  // namespace qv::test
