// A Codex service of its own over the Codex stand-in, and the desktop whose
// https handler is the browser of a sign-in.
#pragma once

#include <dlfcn.h>
#include <glib.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/async/run.h"
#include "base/async/sleep.h"
#include "base/process/process_test_support.h"
#include "plugins/window_manager/testing/plugin_harness.h"
#include "quillvane/platform/url_launcher_client.h"
#include "quillvane/services/ai/codex/codex_app_server_service.h"
#include "quillvane/services/ai/codex/testing/codex_test_session.h"
#include "testing/fakes/codex/installed_fake_codex.h"
#include "testing/fakes/temp_dir.h"
#include "testing/test_paths.h"

namespace qv::ai::test {

using namespace std::chrono_literals;

struct ServiceWorld {
  using Json = nlohmann::ordered_json;

  explicit ServiceWorld(const Json& scenario = Json::object(),
                        const std::function<void(CodexAppServerService::Options&)>& adjust = {})
      : fake(scenario) {
    CodexAppServerService::Options options;
    options.factory.dataDirectory = data.path();
    options.factory.environment = {{"PATH", fake.bin().string()}};
    options.lifecycle = &lifecycle;
    if (adjust) adjust(options);
    service = std::make_unique<CodexAppServerService>(options);
  }
  ~ServiceWorld() {
    try {
      runTask(service->closeAll());
    } catch (...) {
    }
  }

  std::shared_ptr<OwnedCodexSession> session(const std::string& profile) {
    return std::static_pointer_cast<OwnedCodexSession>(runTask(service->session(profile)));
  }
  std::vector<int> appServerPids() const {
    std::vector<int> pids;
    for (const auto& record : fake.records()) {
      if (record["argv"].size() > 1) pids.push_back(record["pid"].get<int>());
    }
    return pids;
  }
  bool everyChildEnded() const {
    for (const auto& record : fake.records()) {
      if (!qv::test::processEndsWithin(record["pid"].get<int>(), 0ms)) return false;
    }
    return true;
  }
  // The methods of the requests the children read, in order.
  std::vector<std::string> methods() const {
    std::vector<std::string> names;
    for (const auto& line : fake.received()) {
      if (line.contains("id") && line.contains("method")) names.push_back(line["method"].get<std::string>());
    }
    return names;
  }
  std::vector<nlohmann::json> requestsOf(const std::string& method) const {
    std::vector<nlohmann::json> found;
    for (const auto& line : fake.received()) {
      if (line.value("method", std::string()) == method) found.push_back(line);
    }
    return found;
  }

  qv::test::InstalledFakeCodex fake;
  qv::test::TempDir data;
  AppLifecycle lifecycle;
  std::unique_ptr<CodexAppServerService> service;
};

// The process's desktop: its default https handler is a script that writes
// the URL it was given to a file, which the stand-in waits for before it
// completes a sign-in. GLib reads these folders once, at the first launch.
class SignInDesktop {
 public:
  static SignInDesktop& instance() {
    static SignInDesktop* desktop = new SignInDesktop();
    return *desktop;
  }

  std::string opened() const { return root_.file("opened").string(); }
  void reset() const { std::filesystem::remove(opened()); }
  bool wasOpened() const { return std::filesystem::exists(opened()); }
  std::string openedUrl() const {
    std::ifstream in(opened());
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // Opens the URL through the URL launcher client and the real plugin.
  Task<void> open(std::string url) { co_await client_->launch(std::move(url)); }
  CodexAppServerService::OpenUrl openUrl() {
    return [this](std::string url) { return open(std::move(url)); };
  }

 private:
  SignInDesktop() {
    namespace fs = std::filesystem;
    const fs::path data = root_.file("data");
    const fs::path config = root_.file("config");
    fs::create_directories(data / "applications");
    fs::create_directories(config);
    const std::string script = root_.file("browser.sh").string();
    std::ofstream(script) << "#!/bin/sh\nprintf '%s' \"$1\" > '" << opened() << ".part' && mv '" << opened()
                          << ".part' '" << opened() << "'\n";
    fs::permissions(script, fs::perms::owner_all);
    std::ofstream(data / "applications" / "qv-codex-browser.desktop")
        << "[Desktop Entry]\nType=Application\nName=Test browser\nNoDisplay=true\nExec=" << script
        << " %u\nMimeType=x-scheme-handler/https;\n";
    std::ofstream(config / "mimeapps.list") << "[Default Applications]\nx-scheme-handler/https=qv-codex-browser.desktop\n";
    g_setenv("XDG_DATA_HOME", data.c_str(), TRUE);
    g_setenv("XDG_CONFIG_HOME", config.c_str(), TRUE);
    g_setenv("XDG_DATA_DIRS", root_.file("none").c_str(), TRUE);
    harness_ = std::make_unique<plugins::testing::PluginHarness>("UrlLauncherPlugin", registration(),
                                                                 plugins::testing::PluginHarness::Surface::Headless);
    client_ = std::make_unique<platform::UrlLauncherClient>(harness_->messenger());
  }

  static plugins::testing::PluginHarness::Registration registration() {
    static void* library =
        dlopen((qv::testing::buildDirectory() / "bundle/lib/liburl_launcher_plugin.so").c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) throw std::runtime_error(std::string("Build the target url_launcher_plugin first: ") + dlerror());
    // url_launcher_plugin_register_with_registrar(qv::engine::PluginRegistrar*)
    void* symbol = dlsym(library, "_Z43url_launcher_plugin_register_with_registrarPN2qv6engine15PluginRegistrarE");
    if (symbol == nullptr) throw std::runtime_error(std::string("No plugin registration: ") + dlerror());
    return reinterpret_cast<plugins::testing::PluginHarness::Registration>(symbol);
  }

  qv::test::TempDir root_;
  std::unique_ptr<plugins::testing::PluginHarness> harness_;
  std::unique_ptr<platform::UrlLauncherClient> client_;
};

}  // namespace qv::ai::test

namespace qv::ai::test {

// Spins the loop until `done` holds, at most `limit`.
inline Task<void> waitUntil(std::function<bool()> done, Duration limit = std::chrono::seconds(10)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done() && std::chrono::steady_clock::now() < until) co_await sleepFor(std::chrono::milliseconds(10));
}

}  // namespace qv::ai::test

namespace qv::ai::test {

// What a listener of a note stream gets: the deltas, then the failure kind
// when it failed.
struct StreamOutcome {
  std::vector<std::string> deltas;
  std::optional<AiNoteGenerationFailureKind> failure;
};

inline Task<StreamOutcome> drain(AiNoteGenerationStream& stream) {
  StreamOutcome outcome;
  try {
    while (auto delta = co_await stream.next()) outcome.deltas.push_back(*delta);
  } catch (const AiNoteGenerationException& error) {
    outcome.failure = error.kind();
  }
  co_return outcome;
}

}  // namespace qv::ai::test
