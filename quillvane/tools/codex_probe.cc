// Starts one profile's Codex app-server session through the service, over the
// Codex stand-in with a named scenario, then closes everything and tells how
// many of the children it started are left:
//   codex_probe --fake-codex ok --profile p1
#include <signal.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <map>
#include <string>

#include "base/async/run.h"
#include "quillvane/services/ai/codex/codex_app_server_service.h"
#include "testing/fakes/codex/installed_fake_codex.h"
#include "testing/fakes/temp_dir.h"

namespace {

using Json = nlohmann::ordered_json;

const std::map<std::string, Json>& scenarios() {
  static const std::map<std::string, Json> all = {
      {"ok", Json::object()},
      {"sigterm-ignored", {{"ignore_sigterm", true}}},
      {"wrong-home", {{"codex_home", "wrong"}}},
      {"bad-version", {{"version_output", "codex-cli 1.2.3-beta\n"}}},
  };
  return all;
}

bool running(int pid) {
  // A child of ours is reaped by the loop; anything that answers signal 0 runs.
  return ::kill(pid, 0) == 0;
}

int usage() {
  std::cerr << "usage: codex_probe --fake-codex SCENARIO --profile KEY\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string scenario;
  std::string profile;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--fake-codex") == 0) {
      scenario = argv[i + 1];
    } else if (std::strcmp(argv[i], "--profile") == 0) {
      profile = argv[i + 1];
    } else {
      return usage();
    }
  }
  auto found = scenarios().find(scenario);
  if (found == scenarios().end() || profile.empty()) return usage();

  qv::test::InstalledFakeCodex fake(found->second);
  qv::test::TempDir data;
  qv::ai::CodexAppServerService::Options options;
  options.factory.dataDirectory = data.path();
  options.factory.environment = {{"PATH", fake.bin().string() + ":/usr/bin:/bin"}};
  qv::ai::CodexAppServerService service(options);
  int status = 0;
  try {
    qv::runTask(service.session(profile));
    std::size_t arguments = 0;
    for (const auto& record : fake.records()) {
      if (record["argv"] != Json::array({"--version"})) arguments = record["argv"].size();
    }
    std::cout << "codex ready args=" << arguments << std::endl;
  } catch (const std::exception& error) {
    std::cout << "codex failed: " << error.what() << std::endl;
    status = 1;
  }
  try {
    qv::runTask(service.closeAll());
  } catch (const std::exception& error) {
    std::cout << "codex close failed: " << error.what() << std::endl;
    status = 1;
  }
  int left = 0;
  for (const auto& record : fake.records()) {
    if (running(record["pid"].get<int>())) ++left;
  }
  std::cout << "codex closed children=" << left << std::endl;
  return left == 0 ? status : 1;
}
