// kde_capture_host --storage DIR [--transport subprocess|loopback|appDbus] [--seconds N]
// Runs the KDE Wayland capture host over the in-app capture writer in DIR
// (journal in DIR/raw/events.sqlite, screenshots under DIR/screenshots),
// with automated tracking and active-window screenshots enabled, for N
// seconds (default 10). Prints "transport=<name>" first (detected from the
// environment when not given), then one line per health probe: its state,
// the integration state and the failure reason when there is one, and last
// "final <state> <integration>" after stopping. The helper application's
// bus name comes from the Linux configuration asset beside the tool (the
// bundle's or the source tree's). Exit status 0 when the host ended
// stopped, 1 otherwise, 2 on usage errors.
#include <unistd.h>

#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>

#include "base/async/run.h"
#include "base/env/environment.h"
#include "testing/fakes/capture_host_tool.h"
#include "tracking_kde_wayland/kde_wayland_capture_host.h"

namespace {

using namespace qv;
using namespace qv::tracking;

struct Options {
  std::filesystem::path storage;
  std::optional<KdeWaylandHelperTransport> transport;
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
    } else if (argument == "--transport") {
      options.transport = kdeWaylandHelperTransportNamed(argv[++i]);
      if (!options.transport) return std::nullopt;
    } else {
      return std::nullopt;
    }
  }
  if (options.storage.empty()) return std::nullopt;
  return options;
}

// The deployment's bus name: the asset in the bundle (tools beside lib/ and
// data/) or in the source tree above the build tree.
std::string configuredBusName() {
  std::error_code error;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return kDefaultKdeHelperAppBusName;
  const std::filesystem::path tools = self.parent_path();
  for (const std::filesystem::path& asset : {tools.parent_path() / "data" / "assets" / "config" / "linux.json",
                                             tools.parent_path().parent_path() / "assets" / "config" / "linux.json"}) {
    std::ifstream file(asset);
    if (!file) continue;
    std::stringstream text;
    text << file.rdbuf();
    if (auto name = kdeHelperAppBusNameFromLinuxConfig(text.str())) return *name;
  }
  return kDefaultKdeHelperAppBusName;
}

Task<int> run(Options options) {
  KdeCaptureHostOptions hostOptions;
  hostOptions.transport = options.transport.value_or(detectKdeWaylandHelperTransport(SystemEnvironment()));
  hostOptions.appDbus.busName = configuredBusName();
  std::cout << "transport=" << enumName(hostOptions.transport) << std::endl;
  const std::filesystem::path storage = options.storage;
  auto host = KdeWaylandAppOnlyCaptureRuntimeHost::create([] { return true; }, qv::test::screenshotCapturePolicy(storage),
                                storage / "capture-policy.json", storage, std::move(hostOptions));
  Task<int> running = qv::test::runCaptureHostTool(std::move(host), options.seconds);
  co_return co_await std::move(running);
}

}  // namespace

int main(int argc, char** argv) {
  auto options = parse(argc, argv);
  if (!options) {
    std::cerr << "usage: kde_capture_host --storage DIR [--transport subprocess|loopback|appDbus] [--seconds N]\n";
    return 2;
  }
  try {
    return qv::runTask(run(*options));
  } catch (const std::exception& error) {
    std::cerr << "kde_capture_host: " << error.what() << "\n";
    return 1;
  }
}
