// fake_host_integration --port N --token FILE [--script FILE]: the test
// service as a program, for tests of whole programs. Port 0 takes a free
// one; the port is announced on standard error as "fake_host_integration
// listening on 127.0.0.1:<port>". It runs until SIGINT or SIGTERM.
//
// The script is a JSON object, every member optional: "hello" (members laid
// over the default hello), "health" (the health answer's state), "events"
// (objects with "sequence" and "payload", sent after authentication),
// "closeAfterEvents" (true: then close the connection), "keepEarlierConnections"
// (true: a new connection does not replace the last one) and "accessibility"
// (an object: then browser accessibility is a setting the service keeps,
// "enabled" at first, false by default, changed by "enable" and "disable"
// and read back by "read"; "readerAvailable" is answered as given, false by
// default).
#include <signal.h>

#include <charconv>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>

#include "testing/fakes/host_integration/fake_host_integration_service.h"

namespace {

using qv::testing::FakeHostIntegrationReply;
using qv::testing::FakeHostIntegrationScript;
using qv::testing::FakeHostIntegrationService;
using qv::testing::FakeJson;

// The browser accessibility setting of the desktop the service stands for.
struct AccessibilitySetting {
  std::mutex mutex;
  bool enabled = false;
  bool readerAvailable = false;

  std::optional<FakeHostIntegrationReply> answer(const FakeJson& request) {
    if (request.value("type", "") != "accessibility") return std::nullopt;
    const std::string operation = request.value("operation", "");
    std::lock_guard lock(mutex);
    const bool was = enabled;
    if (operation == "enable" || operation == "disable") enabled = operation == "enable";
    return FakeHostIntegrationReply{FakeJson{{"type", "accessibility"},
                                             {"requestId", request.value("requestId", "")},
                                             {"busAvailable", true},
                                             {"known", true},
                                             {"enabled", enabled},
                                             {"readerAvailable", readerAvailable},
                                             {"settingChanged", was != enabled},
                                             {"accessibilityControllable", true}}};
  }
};

struct Arguments {
  int port = -1;
  std::string token;
  std::string script;
};

bool parse(int argc, char** argv, Arguments& out) {
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view name = argv[i];
    const std::string_view value = argv[i + 1];
    if (name == "--port") {
      const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), out.port);
      if (error != std::errc() || end != value.data() + value.size() || out.port < 0 || out.port > 65535) return false;
    } else if (name == "--token") {
      out.token = value;
    } else if (name == "--script") {
      out.script = value;
    } else {
      return false;
    }
  }
  return argc % 2 == 1 && out.port >= 0 && !out.token.empty();
}

FakeHostIntegrationScript readScript(const std::string& file) {
  FakeHostIntegrationScript script;
  if (file.empty()) return script;
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  const FakeJson json = FakeJson::parse(text.str());
  FakeJson hello = FakeHostIntegrationService::defaultHello();
  if (json.contains("hello")) hello.merge_patch(json["hello"]);
  script.hello = hello;
  script.health = json.value("health", script.health);
  for (const FakeJson& event : json.value("events", FakeJson::array())) {
    script.framesAfterAuthenticated.push_back(FakeHostIntegrationService::event(event["sequence"], event["payload"]));
  }
  script.closeAfterAuthenticatedFrames = json.value("closeAfterEvents", false);
  script.keepEarlierConnections = json.value("keepEarlierConnections", false);
  if (json.contains("accessibility")) {
    auto setting = std::make_shared<AccessibilitySetting>();
    setting->enabled = json["accessibility"].value("enabled", false);
    setting->readerAvailable = json["accessibility"].value("readerAvailable", false);
    script.answer = [setting](const FakeJson& request) { return setting->answer(request); };
  }
  return script;
}

}  // namespace

int main(int argc, char** argv) {
  Arguments arguments;
  if (!parse(argc, argv, arguments)) {
    std::cerr << "usage: fake_host_integration --port N --token FILE [--script FILE]\n";
    return 2;
  }
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  // Blocked before the service's thread starts, so only sigwait sees them.
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  try {
    FakeHostIntegrationService service(arguments.token, readScript(arguments.script), arguments.port);
    std::cerr << "fake_host_integration listening on 127.0.0.1:" << service.port() << std::endl;
    int received = 0;
    sigwait(&stop, &received);
  } catch (const std::exception& error) {
    std::cerr << "fake_host_integration: " << error.what() << "\n";
    return 1;
  }
  return 0;
}
