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
//
// The account lives in "fake-account.json" in the child's CODEX_HOME, so it
// outlasts a restart as a stored sign-in does: "account" ("chatgpt",
// "apiKey" or "none") is the first one, "requires_openai_auth" (default
// true), "rejected_reads" account reads answered "unauthorized" first.
// "unreapable" holds the child's end back from its parent (below).
// "account/login/start" answers "login_reply" (default a login id and an
// authUrl of "auth_url") and, once the file "browser_file" exists (the
// desktop's https handler writes it), sends "login_other_first" a completion
// of another login, then, unless "login_own" is false, its own with
// "login_success" (default true).
// "model_pages" maps a cursor ("" for the first page) to a page;
// "model_page_chain" N answers N pages that each name the next. "thread/start"
// echoes its params as the thread settings ("thread_patch" merged over).
// "turn/start" answers a turn, then sends "turn": "deltas" one every
// "delta_ms", "foreign" deltas of other threads and turns first, then
// "status" (default "completed") with "error"; "silent" sends nothing after
// the reply, "crash_after" N dies after N deltas. "turn/interrupt" ends the
// turn as interrupted.
#include <poll.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <deque>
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


// A thread of ours is traced by a helper process that never waits for it:
// after SIGKILL that thread stays a zombie only its tracer may reap, so the
// process as a whole never ends for our parent while the helper lives (at
// most 30 s). The helper's pid is recorded with the arguments ["<tracer>"].
void becomeUnreapable() {
  static std::atomic<pid_t> heldThread{0};
  static std::thread held([] {
    heldThread = static_cast<pid_t>(::syscall(SYS_gettid));
    while (true) std::this_thread::sleep_for(std::chrono::hours(1));
  });
  while (heldThread == 0) std::this_thread::yield();
  int ready[2];
  if (::pipe(ready) != 0) return;
  const pid_t target = heldThread;
  const pid_t tracer = ::fork();
  if (tracer == 0) {
    ::close(ready[0]);
    const char result = ::ptrace(PTRACE_SEIZE, target, nullptr, nullptr) == 0 ? 'y' : 'n';
    (void)!::write(ready[1], &result, 1);
    std::this_thread::sleep_for(std::chrono::seconds(30));
    ::_exit(0);
  }
  ::close(ready[1]);
  char result = 'n';
  (void)!::read(ready[0], &result, 1);
  ::close(ready[0]);
  append(here() / "records.jsonl", Json{{"pid", tracer}, {"argv", {"<tracer>"}}, {"attached", result == 'y'}}.dump());
}

// The built-in methods, with the account kept in the child's home and the
// notifications it sends later scheduled between reads.
class Server {
 public:
  Server(const Json& scenario, const Json& config) : scenario_(scenario), config_(config) {
    const char* home = std::getenv("CODEX_HOME");
    accountFile_ = fs::path(home ? home : here().string()) / "fake-account.json";
    if (!fs::exists(accountFile_)) {
      saveAccount(scenario_.value("account", std::string("none")), scenario_.value("rejected_reads", 0));
    }
  }

  // The next line of standard input; sends what falls due meanwhile.
  bool readLine(std::string& line) {
    while (true) {
      if (const auto end = buffer_.find('\n'); end != std::string::npos) {
        line = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        return true;
      }
      pollfd input{0, POLLIN, 0};
      const int ready = ::poll(&input, 1, waitMs());
      sendDue();
      if (ready <= 0) continue;
      char chunk[65536];
      const ssize_t got = ::read(0, chunk, sizeof chunk);
      if (got <= 0) return false;
      buffer_.append(chunk, static_cast<std::size_t>(got));
    }
  }

  void answer(const std::string& method, const Json& id, const Json& params) {
    Json reply = {{"id", id}};
    if (method == "initialize") {
      Json result = {{"userAgent", "fake-codex/0.77.0"}};
      const std::string home = scenario_.value("codex_home", std::string());
      const char* given = std::getenv("CODEX_HOME");
      if (home == "wrong") {
        result["codexHome"] = "/tmp/not-the-given-home";
      } else if (home != "missing") {
        result["codexHome"] = given ? given : "";
      }
      reply["result"] = result;
    } else if (method == "configRequirements/read") {
      reply["result"] = {{"requirements", scenario_.value("requirements", Json())}};
    } else if (method == "config/read") {
      reply["result"] = {{"config", config_}};
    } else if (method == "account/read") {
      Json account = loadAccount();
      if (account["rejected"].get<int>() > 0) {
        saveAccount(account["type"].get<std::string>(), account["rejected"].get<int>() - 1);
        reply["error"] = {{"code", -32000}, {"message", "unauthorized"}, {"data", {{"codexErrorInfo", "unauthorized"}}}};
      } else {
        const std::string type = account["type"].get<std::string>();
        Json value = nullptr;
        if (type == "chatgpt") value = {{"type", "chatgpt"}, {"email", "someone@example.invalid"}, {"planType", "plus"}};
        if (type == "apiKey") value = {{"type", "apiKey"}};
        reply["result"] = {{"account", value}, {"requiresOpenaiAuth", scenario_.value("requires_openai_auth", true)}};
      }
    } else if (method == "account/logout") {
      saveAccount("none", 0);
      reply["result"] = Json::object();
    } else if (method == "account/login/start") {
      reply["result"] = scenario_.value(
          "login_reply", Json{{"type", "chatgpt"},
                              {"loginId", "login-1"},
                              {"authUrl", scenario_.value("auth_url", std::string("https://auth.openai.com/oauth/authorize?state=s"))}});
      if (reply["result"].contains("loginId")) pendingLogin_ = reply["result"]["loginId"];
    } else if (method == "account/login/cancel") {
      if (pendingLogin_ == params.value("loginId", Json())) pendingLogin_ = nullptr;
      reply["result"] = Json::object();
    } else if (method == "model/list") {
      reply["result"] = modelPage(params.value("cursor", std::string()));
    } else if (method == "thread/start") {
      Json result = {{"thread", {{"id", "thread-" + std::to_string(++threads_)}, {"ephemeral", params.value("ephemeral", false)}}},
                     {"model", params.value("model", Json())},
                     {"modelProvider", params.value("modelProvider", Json())},
                     {"cwd", params.value("cwd", Json())},
                     {"approvalPolicy", params.value("approvalPolicy", Json())},
                     {"sandbox", {{"type", params.value("sandbox", std::string()) == "read-only" ? "readOnly" : "other"}}},
                     {"instructionSources", Json::array()}};
      if (scenario_.contains("thread_patch")) result.merge_patch(scenario_["thread_patch"]);
      reply["result"] = result;
    } else if (method == "turn/start") {
      const std::string thread = params.value("threadId", std::string());
      const std::string turn = "turn-" + std::to_string(++turns_);
      reply["result"] = {{"turn", {{"id", turn}, {"status", "inProgress"}, {"items", Json::array()}}}};
      emit(reply.dump());
      scheduleTurn(thread, turn);
      return;
    } else if (method == "turn/interrupt") {
      const std::string turn = params.value("turnId", std::string());
      std::erase_if(due_, [&](const Due& item) { return item.turn == turn; });
      reply["result"] = Json::object();
      emit(reply.dump());
      emit(completed(params.value("threadId", std::string()), turn, "interrupted", nullptr).dump());
      return;
    } else {
      reply["error"] = {{"code", -32601}, {"message", "Method not found."}};
    }
    emit(reply.dump());
  }

 private:
  struct Due {
    std::chrono::steady_clock::time_point at;
    std::string turn;
    std::string line;  // "<crash>" ends the process
  };

  Json loadAccount() const {
    std::ifstream in(accountFile_);
    return Json::parse(in);
  }
  void saveAccount(const std::string& type, int rejected) const {
    std::ofstream(accountFile_) << Json{{"type", type}, {"rejected", rejected}}.dump();
  }

  Json modelPage(const std::string& cursor) const {
    if (scenario_.contains("model_page_chain")) {
      const int pages = scenario_["model_page_chain"].get<int>();
      const int index = cursor.empty() ? 0 : std::stoi(cursor.substr(1));
      Json page = {{"data", Json::array({{{"id", "m" + std::to_string(index)}, {"model", "m" + std::to_string(index)}}})}};
      page["nextCursor"] = index + 1 < pages ? Json("c" + std::to_string(index + 1)) : Json();
      return page;
    }
    const Json pages = scenario_.value(
        "model_pages", Json{{"", {{"data", Json::array({{{"id", "gpt-5"}, {"model", "gpt-5"}, {"displayName", "GPT-5"}}})},
                                  {"nextCursor", nullptr}}}});
    return pages.value(cursor, Json{{"data", Json::array()}});
  }

  static Json completed(const std::string& thread, const std::string& turn, const std::string& status, const Json& error) {
    return {{"method", "turn/completed"},
            {"params", {{"threadId", thread}, {"turn", {{"id", turn}, {"status", status}, {"error", error}}}}}};
  }
  static Json delta(const std::string& thread, const std::string& turn, const std::string& text) {
    return {{"method", "item/agentMessage/delta"},
            {"params", {{"threadId", thread}, {"turnId", turn}, {"itemId", "item-1"}, {"delta", text}}}};
  }

  void scheduleTurn(const std::string& thread, const std::string& turn) {
    const Json script = scenario_.value("turn", Json::object());
    if (script.value("silent", false)) return;
    const auto step = std::chrono::milliseconds(script.value("delta_ms", 0));
    auto at = std::chrono::steady_clock::now();
    auto add = [&](std::string line) {
      at += step;
      due_.push_back({at, turn, std::move(line)});
    };
    if (script.value("foreign", false)) {
      add(delta("thread-other", turn, "other thread").dump());
      add(delta(thread, "turn-other", "other turn").dump());
      add(delta(thread, turn, "").dump());
      add(completed(thread, "turn-other", "completed", nullptr).dump());
    }
    int sent = 0;
    const int crashAfter = script.value("crash_after", -1);
    for (const auto& text : script.value("deltas", Json::array({"Wrote ", "the note."}))) {
      if (sent++ == crashAfter) {
        add("<crash>");
        return;
      }
      add(delta(thread, turn, text.get<std::string>()).dump());
    }
    if (crashAfter >= 0) {
      add("<crash>");
      return;
    }
    add(completed(thread, turn, script.value("status", std::string("completed")), script.value("error", Json())).dump());
  }

  int waitMs() const {
    int wait = -1;
    if (!pendingLogin_.is_null()) wait = 20;
    if (!due_.empty()) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(due_.front().at - std::chrono::steady_clock::now());
      const int ms = static_cast<int>(std::max<long>(0, left.count()));
      wait = wait < 0 ? ms : std::min(wait, ms);
    }
    return wait;
  }

  void sendDue() {
    while (!due_.empty() && due_.front().at <= std::chrono::steady_clock::now()) {
      const std::string line = due_.front().line;
      due_.pop_front();
      if (line == "<crash>") ::kill(::getpid(), SIGKILL);
      emit(line);
    }
    const std::string browser = scenario_.value("browser_file", std::string());
    if (pendingLogin_.is_null() || browser.empty() || !fs::exists(browser)) return;
    if (scenario_.value("login_other_first", false)) {
      // Another login of this child succeeded: only its own id tells them apart.
      saveAccount("chatgpt", 0);
      emit(Json{{"method", "account/login/completed"},
                {"params", {{"loginId", "another-login"}, {"success", true}, {"error", nullptr}}}}.dump());
    }
    if (!scenario_.value("login_own", true)) {
      pendingLogin_ = nullptr;
      return;
    }
    const bool success = scenario_.value("login_success", true);
    if (success) saveAccount("chatgpt", 0);
    emit(Json{{"method", "account/login/completed"},
              {"params", {{"loginId", pendingLogin_}, {"success", success}, {"error", success ? Json() : Json("denied")}}}}
             .dump());
    pendingLogin_ = nullptr;
  }

  Json scenario_;
  Json config_;
  fs::path accountFile_;
  std::string buffer_;
  Json pendingLogin_;
  std::deque<Due> due_;
  int threads_ = 0;
  int turns_ = 0;
};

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
  if (scenario.value("unreapable", false)) becomeUnreapable();
  sleepMs(scenario, "start_delay_ms");
  const Json config = configFrom(argc, argv, scenario);
  const Json methods = scenario.value("methods", Json::object());

  Server server(scenario, config);
  std::string line;
  while (server.readLine(line)) {
    append(here() / "received.jsonl", line);
    Json message = Json::parse(line, nullptr, false);
    if (!message.is_object() || !message.contains("method") || !message.contains("id")) continue;
    const std::string method = message["method"].get<std::string>();
    const Json id = message["id"];
    if (methods.contains(method)) {
      Json action = methods[method];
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
      if (action.contains("error") || action.contains("result")) {
        Json reply = {{"id", id}};
        if (action.contains("error")) {
          reply["error"] = action["error"];
        } else {
          reply["result"] = action["result"];
        }
        emit(reply.dump());
        continue;
      }
    }
    server.answer(method, id, message.value("params", Json::object()));
  }
  return 0;
}
