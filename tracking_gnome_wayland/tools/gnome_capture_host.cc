// gnome_capture_host --storage DIR [--port N] [--seconds N]
// Runs the GNOME capture host over the in-app capture writer in DIR
// (journal in DIR/raw/events.sqlite, screenshots under DIR/screenshots),
// with automated tracking and active-window screenshots enabled, for N
// seconds (default 10), connecting to the host-integration service on port
// N (default 47651) with the token file the environment names. Prints one
// line per published health probe: its state, the integration state and the
// failure reason when there is one; a last line "final <state> <integration>"
// after stopping. Exit status 0 when the host ended stopped, 1 otherwise, 2
// on usage errors.
#include <iostream>
#include <optional>
#include <string>

#include "base/async/run.h"
#include "testing/fakes/capture_host_tool.h"
#include "tracking_gnome_wayland/gnome_capture_host.h"

namespace {

using namespace qv;
using namespace qv::tracking;

struct Options {
  std::filesystem::path storage;
  int port = kDefaultLoopbackPort;
  int seconds = 10;
};

std::optional<int> number(const char* text, int low, int high) {
  try {
    std::size_t used = 0;
    const int value = std::stoi(text, &used);
    if (used != std::string(text).size() || value < low || value > high) return std::nullopt;
    return value;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<Options> parse(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    if (i + 1 >= argc) return std::nullopt;
    if (argument == "--storage") {
      options.storage = argv[++i];
    } else if (argument == "--seconds") {
      const auto seconds = number(argv[++i], 0, 86400);
      if (!seconds) return std::nullopt;
      options.seconds = *seconds;
    } else if (argument == "--port") {
      const auto port = number(argv[++i], 1, 65535);
      if (!port) return std::nullopt;
      options.port = *port;
    } else {
      return std::nullopt;
    }
  }
  if (options.storage.empty()) return std::nullopt;
  return options;
}

Task<int> run(Options options) {
  GnomeCaptureHostOptions hostOptions;
  hostOptions.client.port = options.port;
  const std::filesystem::path storage = options.storage;
  auto host = GnomeAppOnlyCaptureRuntimeHost::create([] { return true; }, qv::test::screenshotCapturePolicy(storage),
                                storage / "capture-policy.json", storage, std::move(hostOptions));
  Task<int> running = qv::test::runCaptureHostTool(std::move(host), options.seconds);
  co_return co_await std::move(running);
}

}  // namespace

int main(int argc, char** argv) {
  auto options = parse(argc, argv);
  if (!options) {
    std::cerr << "usage: gnome_capture_host --storage DIR [--port N] [--seconds N]\n";
    return 2;
  }
  try {
    return qv::runTask(run(*options));
  } catch (const std::exception& error) {
    std::cerr << "gnome_capture_host: " << error.what() << "\n";
    return 1;
  }
}
