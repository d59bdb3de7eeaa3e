// Stand-in for the Codex command-line program, installed by tests as "codex"
// in a search-path folder of their own. Its behaviour comes from
// "scenario.json" beside it (the child's environment carries none); it
// records every start (argv, environment, pid) in "records.jsonl" and every
// line it receives in "received.jsonl", both beside it.
//
// "--version" prints "version_output" (default "codex-cli 0.77.0\n") after
// "version_delay_ms" and exits with "version_exit". Otherwise it is an app
// server on standard input and output: "start_delay_ms" before reading,
// "ignore_sigterm", "ending" for the line end it writes, "codex_home"
// ("wrong" or "missing" spoils the initialize reply), "requirements", and
// "config_patch" merged into the configuration it reports (built from its own
// "-c" and "--disable" arguments). "methods" maps a method to an action:
// "lines" written first ("{id}" becomes the request's id; "<invalid-utf8>"
// and "<huge>" are lines no JSON can spell), then "result" (any value),
// "error", "silent", "delay_ms" before the reply, "exit" with a status, or
// "crash".
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

extern char** environ;

namespace {

using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;

fs::path here() { return fs::read_symlink("/proc/self/exe").parent_path(); }

void append(const fs::path& file, const std::string& line) {
  std::ofstream out(file, std::ios::app);
  out << line << '\n';
}

std::string ending;

void emit(const std::string& line) {
  std::cout << line << ending << std::flush;
}

void sleepMs(const Json& scenario, const char* key) {
  if (scenario.contains(key)) std::this_thread::sleep_for(std::chrono::milliseconds(scenario[key].get<int>()));
}

std::string replaceAll(std::string text, const std::string& from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

Json configFrom(int argc, char** argv, const Json& scenario) {
  Json config = Json::object();
  config["features"] = Json::object();
  for (int i = 1; i + 1 < argc; ++i) {
    const std::string flag = argv[i];
    const std::string value = argv[i + 1];
    if (flag == "--disable") {
      config["features"][value] = false;
    } else if (flag == "-c") {
      const auto equals = value.find('=');
      std::string key = value.substr(0, equals);
      Json* at = &config;
      for (auto dot = key.find('.'); dot != std::string::npos; dot = key.find('.')) {
        at = &(*at)[key.substr(0, dot)];
        key = key.substr(dot + 1);
      }
      (*at)[key] = Json::parse(value.substr(equals + 1));
    }
  }
  if (scenario.contains("config_patch")) config.merge_patch(scenario["config_patch"]);
  return config;
}

}  // namespace

int main(int argc, char** argv) {
  Json scenario = Json::object();
  if (std::ifstream in(here() / "scenario.json"); in) scenario = Json::parse(in);
  ending = scenario.value("ending", std::string("\n"));

  Json record = {{"pid", getpid()}, {"argv", Json::array()}, {"env", Json::object()}};
  for (int i = 1; i < argc; ++i) record["argv"].push_back(argv[i]);
  for (char** at = environ; *at; ++at) {
    const std::string entry = *at;
    const auto equals = entry.find('=');
    record["env"][entry.substr(0, equals)] = entry.substr(equals + 1);
  }
  append(here() / "records.jsonl", record.dump());

  if (argc == 2 && std::string(argv[1]) == "--version") {
    sleepMs(scenario, "version_delay_ms");
    std::cout << scenario.value("version_output", std::string("codex-cli 0.77.0\n")) << std::flush;
    return scenario.value("version_exit", 0);
  }

  if (scenario.value("ignore_sigterm", false)) signal(SIGTERM, SIG_IGN);
  sleepMs(scenario, "start_delay_ms");
  const Json config = configFrom(argc, argv, scenario);
  const Json methods = scenario.value("methods", Json::object());

  std::string line;
  while (std::getline(std::cin, line)) {
    append(here() / "received.jsonl", line);
    Json message = Json::parse(line, nullptr, false);
    if (!message.is_object() || !message.contains("method") || !message.contains("id")) continue;
    const std::string method = message["method"].get<std::string>();
    const Json id = message["id"];
    Json action = methods.value(method, Json::object());
    for (const auto& raw : action.value("lines", Json::array())) {
      const std::string text = raw.get<std::string>();
      if (text == "<invalid-utf8>") {
        emit("{\"method\":\"bad\xff\xfe\"}");
      } else if (text == "<huge>") {
        emit("{\"method\":\"huge\",\"params\":\"" + std::string((16u << 20) + 16, 'x') + "\"}");
      } else {
        emit(replaceAll(text, "{id}", id.dump()));
      }
    }
    if (action.contains("exit")) return action["exit"].get<int>();
    if (action.value("crash", false)) std::abort();
    if (action.value("silent", false)) continue;
    sleepMs(action, "delay_ms");
    Json reply = {{"id", id}};
    if (action.contains("error")) {
      reply["error"] = action["error"];
    } else if (action.contains("result")) {
      reply["result"] = action["result"];
    } else if (method == "initialize") {
      Json result = {{"userAgent", "fake-codex/0.77.0"}};
      const std::string home = scenario.value("codex_home", std::string());
      const char* given = std::getenv("CODEX_HOME");
      if (home == "wrong") {
        result["codexHome"] = "/tmp/not-the-given-home";
      } else if (home != "missing") {
        result["codexHome"] = given ? given : "";
      }
      reply["result"] = result;
    } else if (method == "configRequirements/read") {
      reply["result"] = {{"requirements", scenario.value("requirements", Json())}};
    } else if (method == "config/read") {
      reply["result"] = {{"config", config}};
    } else if (method == "account/logout") {
      reply["result"] = Json::object();
    } else if (method == "account/read") {
      reply["result"] = {{"account", nullptr}, {"requiresOpenaiAuth", true}};
    } else {
      reply["error"] = {{"code", -32601}, {"message", "Method not found."}};
    }
    emit(reply.dump());
  }
  return 0;
}
