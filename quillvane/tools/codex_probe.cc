// Drives one profile's Codex app-server child through the service, over the
// Codex stand-in with a named scenario, then closes everything and tells how
// many of the children it started are left:
//   codex_probe --fake-codex ok --profile p1
//   codex_probe --fake-codex ok --profile p1 connect status models note:hello cancel-after:1 note:again signout
// Without actions it starts the session and prints "codex ready args=<n>".
// "connect" signs in through the desktop's https handler (a script the
// stand-in waits for), "status" prints "codex connected <bool>", "models" a
// "model <id>" line each, "note:TEXT" a "delta <text>" line each and "done"
// (or "cancelled" after "cancel-after:N" deltas), "signout" signs out; a
// failing action prints "failure <kind>".
#include <signal.h>

#include <cstring>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "base/async/run.h"
#include "quillvane/services/ai/codex/codex_app_server_service.h"
#include "quillvane/services/ai/codex/testing/codex_service_world.h"
#include "testing/fakes/codex/installed_fake_codex.h"
#include "testing/fakes/temp_dir.h"

namespace {

using Json = nlohmann::ordered_json;
using qv::ai::AiNoteGenerationFailureKind;

const std::map<std::string, Json>& scenarios() {
  static const std::map<std::string, Json> all = {
      {"ok", Json::object()},
      {"signed-in", {{"account", "chatgpt"}}},
      {"slow-turn", {{"account", "chatgpt"}, {"turn", {{"deltas", {"one ", "two ", "three "}}, {"delta_ms", 200}}}}},
      {"sigterm-ignored", {{"ignore_sigterm", true}}},
      {"wrong-home", {{"codex_home", "wrong"}}},
      {"bad-version", {{"version_output", "codex-cli 1.2.3-beta\n"}}},
  };
  return all;
}

const char* kindName(AiNoteGenerationFailureKind kind) { return qv::ai::aiNoteGenerationFailureKindName(kind); }

bool running(int pid) {
  // A child of ours is reaped by the loop; anything that answers signal 0 runs.
  return ::kill(pid, 0) == 0;
}

int usage() {
  std::cerr << "usage: codex_probe --fake-codex SCENARIO --profile KEY [ACTION...]\n";
  return 2;
}

qv::Task<void> note(qv::ai::CodexAppServerService& service, const std::string& profile, const std::string& text,
                    int cancelAfter) {
  const qv::ai::AiNoteGenerationRequest request("", text, {});
  auto stream = service.generate(request, {qv::ai::AiNoteProvider::codexSubscription, "gpt-5", {}, {}, profile});
  int deltas = 0;
  while (auto delta = co_await stream->next()) {
    std::cout << "delta " << *delta << std::endl;
    if (++deltas == cancelAfter) {
      co_await stream->cancel();
      std::cout << "cancelled" << std::endl;
      co_return;
    }
  }
  std::cout << "done" << std::endl;
}

bool act(qv::ai::CodexAppServerService& service, const std::string& profile, const std::string& action,
         int& cancelAfter) {
  auto& desktop = qv::ai::test::SignInDesktop::instance();
  try {
    if (action == "connect") {
      qv::runTask(service.connect(profile, [] { return true; }, desktop.openUrl()));
    } else if (action == "status") {
      std::cout << "codex connected " << (qv::runTask(service.isConnected(profile)) ? "true" : "false") << std::endl;
    } else if (action == "models") {
      for (const auto& model : qv::runTask(service.listModels(profile))) std::cout << "model " << model.modelId() << std::endl;
    } else if (action.starts_with("note:")) {
      const int limit = cancelAfter;
      cancelAfter = -1;
      qv::runTask(note(service, profile, action.substr(5), limit));
    } else if (action.starts_with("cancel-after:")) {
      cancelAfter = std::stoi(action.substr(13));
    } else if (action == "signout") {
      qv::runTask(service.signOut(profile));
    } else {
      return false;
    }
  } catch (const qv::ai::AiNoteGenerationException& error) {
    std::cout << "failure " << kindName(error.kind()) << std::endl;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::string scenario;
  std::string profile;
  std::vector<std::string> actions;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--fake-codex") == 0 && i + 1 < argc) {
      scenario = argv[++i];
    } else if (std::strcmp(argv[i], "--profile") == 0 && i + 1 < argc) {
      profile = argv[++i];
    } else {
      actions.push_back(argv[i]);
    }
  }
  auto found = scenarios().find(scenario);
  if (found == scenarios().end() || profile.empty()) return usage();

  Json chosen = found->second;
  if (!actions.empty()) {
    // The desktop's browser exists before GLib first looks for a handler.
    chosen["browser_file"] = qv::ai::test::SignInDesktop::instance().opened();
  }
  qv::test::InstalledFakeCodex fake(chosen);
  qv::test::TempDir data;
  qv::ai::CodexAppServerService::Options options;
  options.factory.dataDirectory = data.path();
  options.factory.environment = {{"PATH", fake.bin().string() + ":/usr/bin:/bin"}};
  qv::ai::CodexAppServerService service(options);
  int status = 0;
  if (actions.empty()) {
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
  }
  int cancelAfter = -1;
  for (const std::string& action : actions) {
    if (!act(service, profile, action, cancelAfter)) return usage();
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
