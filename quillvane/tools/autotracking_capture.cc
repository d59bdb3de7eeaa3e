// autotracking_capture --profile-dir DIR [--seconds N] [--disabled]
//                      [--no-titles] [--screenshots]
// Builds the automatic-tracking runtime of this desktop session through the
// runtime factory, from the process environment, over the profile directory
// DIR (its data in DIR/autotracking), starts it for N seconds (default 10)
// and stops it. Every log line is printed at trace level ("[T] Automated
// tracking event=..."), and each health probe as "probe state=<state>"
// with its failure reason. --disabled runs as if the user had not switched
// capture on; --no-titles and --screenshots set the privacy policy's two
// consents. Exit status 0 after a run, 1 when the session has no collector
// or the run fails, 2 on usage errors.
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>

#include "base/async/run.h"
#include "base/async/sleep.h"
#include "quillvane/services/autotracking/capture/default_runtime_factory.h"
#include "tracking_contracts/enum_names.h"

namespace {

using namespace qv;
using namespace qv::autotracking;

struct Options {
  std::filesystem::path profileDirectory;
  int seconds = 10;
  bool disabled = false;
  bool titles = true;
  bool screenshots = false;
};

std::optional<Options> parse(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    if (argument == "--profile-dir" && i + 1 < argc) {
      options.profileDirectory = argv[++i];
    } else if (argument == "--seconds" && i + 1 < argc) {
      try {
        options.seconds = std::stoi(argv[++i]);
      } catch (const std::exception&) {
        return std::nullopt;
      }
      if (options.seconds < 0) return std::nullopt;
    } else if (argument == "--disabled") {
      options.disabled = true;
    } else if (argument == "--no-titles") {
      options.titles = false;
    } else if (argument == "--screenshots") {
      options.screenshots = true;
    } else {
      return std::nullopt;
    }
  }
  if (options.profileDirectory.empty()) return std::nullopt;
  return options;
}

// Every line the logger lets through, with its level tag.
class StandardOutputSink final : public LogSink {
 public:
  void write(LogLevel level, std::string_view message) override {
    std::cout << logLevelTag(level) << " " << message << std::endl;
  }
};

void print(const tracking::CaptureRuntimeHealthProbe& probe) {
  std::cout << "probe state=" << tracking::enumName(probe.state);
  if (probe.failureReason) std::cout << " failure=" << *probe.failureReason;
  std::cout << std::endl;
}

Task<int> run(Options options) {
  const AutotrackingProfileStorage storage = AutotrackingProfileStorage::forProfileDirectory(options.profileDirectory);
  for (const auto& directory : {storage.root(), storage.root() / "raw", storage.root() / "review", storage.screenshots()}) {
    std::filesystem::create_directories(directory);
  }
  auto logger = std::make_shared<AppLogger>(LogLevel::trace, std::make_shared<StandardOutputSink>());
  DefaultAutotrackingRuntimeFactory factory(std::make_shared<SystemEnvironment>(), [logger] { return logger; });
  AutotrackingPrivacyPolicy policy;
  policy.captureWindowTitles = options.titles;
  policy.captureScreenshots = options.screenshots;
  std::shared_ptr<AutotrackingRuntime> runtime = factory.create(
      [enabled = !options.disabled] { return enabled; }, [policy] { return policy; }, storage,
      QuillvaneAutotrackingTuning());
  Subscription printing = runtime->healthChanges().listen(&print);
  Task<void> starting = runtime->start();
  co_await std::move(starting);
  Task<void> capturing = sleepFor(std::chrono::seconds(options.seconds));
  co_await std::move(capturing);
  Task<void> stopping = runtime->stop();
  co_await std::move(stopping);
  Task<void> disposing = runtime->dispose();
  co_await std::move(disposing);
  co_return 0;
}

}  // namespace

int main(int argc, char** argv) {
  auto options = parse(argc, argv);
  if (!options) {
    std::cerr << "usage: autotracking_capture --profile-dir DIR [--seconds N] [--disabled] [--no-titles] "
                 "[--screenshots]\n";
    return 2;
  }
  try {
    return qv::runTask(run(*options));
  } catch (const std::exception& error) {
    std::cerr << "autotracking_capture: " << error.what() << "\n";
    return 1;
  }
}
