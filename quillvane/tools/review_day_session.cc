#include "quillvane/tools/review_day_session.h"

#include <iostream>
#include <stdexcept>
#include <utility>

#include "base/async/run.h"
#include "base/env/environment.h"
#include "base/fs/atomic_file.h"
#include "base/process/help_request.h"
#include "base/process/run_process.h"
#include "quillvane/config/app_config.h"
#include "quillvane/config/asset_bundle.h"
#include "quillvane/di/di.h"
#include "quillvane/services/autotracking/capture/profile_storage.h"
#include "quillvane/services/profile/current_secure_storage.h"
#include "quillvane/services/profile/profile_path_resolver.h"
#include "quillvane/services/profile/profile_storage_inventory.h"
#include "testing/fakes/in_memory_secure_storage.h"

namespace qv::review_day {

SessionArguments parseSessionArguments(int argc, char** argv, void (*usage)(const std::string& problem)) {
  if (helpRequested(argc, argv)) usage("");
  SessionArguments arguments;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--data-root" || arg == "--capture") {
      if (i + 1 >= argc) usage(arg + " needs a value");
      const std::string value = argv[++i];
      if (arg == "--data-root") {
        arguments.dataRoot = std::filesystem::absolute(value);
      } else {
        arguments.capture = std::filesystem::absolute(value);
      }
    } else if (arg.starts_with("-")) {
      usage("unknown option " + arg);
    } else {
      arguments.positional.push_back(arg);
    }
  }
  if (arguments.dataRoot.empty()) usage("--data-root is required");
  if (arguments.positional.size() < 2) usage("a day and at least one action are required");
  return arguments;
}

namespace {

std::filesystem::path besideThisProgram(const std::string& name) {
  std::error_code error;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
  return (error ? std::filesystem::path(name) : self.parent_path() / name);
}

}  // namespace

void writeCapture(const std::filesystem::path& profileDirectory, const std::filesystem::path& script) {
  const std::filesystem::path root =
      autotracking::AutotrackingProfileStorage::forProfileDirectory(profileDirectory).root();
  std::filesystem::create_directories(root);
  ProcessSpec spec{besideThisProgram("capture_sim").string(), "--dir", root.string(), "--script", script.string()};
  spec.standardError = ErrorStream::kPipe;
  const ProcessResult result = runTask(runProcess(std::move(spec)));
  if (!result.exit.succeeded()) {
    throw std::runtime_error("The scripted capture failed: " + result.standardOutput + result.standardError);
  }
}

ToolSession::ToolSession(std::filesystem::path dataRoot, const std::filesystem::path& assetsRoot)
    : dataRoot_(std::move(dataRoot)), registryFile_(dataRoot_ / "review_day-profiles.json") {
  std::filesystem::create_directories(dataRoot_);
  std::map<std::string, std::string> seeded;
  if (std::filesystem::exists(registryFile_)) seeded[kLocalProfileRegistryKey] = readFile(registryFile_);
  deviceStorage_ = std::make_shared<test::InMemorySecureStorage>(std::move(seeded));
  installDeviceSecureStorage(deviceStorage_);
  DiHost host;
  host.loadConfiguration = [assetsRoot, root = dataRoot_]() -> Task<AppConfig> {
    return [](std::filesystem::path assets, std::filesystem::path dataRoot) -> Task<AppConfig> {
      const SystemEnvironment environment;
      const DirectoryAssetBundle bundle(assets);
      const AppConfig config = co_await AppConfig::init(bundle, environment);
      co_return rerootedConfiguration(config, dataRoot);
    }(assetsRoot, root);
  };
  Di::installHost(std::move(host));
}

std::string ToolSession::start(const std::optional<std::filesystem::path>& capture) {
  DiSetupOptions setup;
  setup.logLevel = LogLevel::error;
  runTask(Di::setup(std::move(setup)));
  const std::string profileId = Di::activeProfileId().value_or("");
  std::cout << "profile " << profileId << std::endl;
  if (capture) writeCapture(ProfilePathResolver(dataRoot_).profileDirectory(profileId), *capture);
  return profileId;
}

void ToolSession::finish() {
  try {
    runTask(Di::shutdownApplication());
  } catch (const std::exception& error) {
    std::cout << "shutdown failed: " << error.what() << std::endl;
  }
  const auto registry = deviceStorage_->entries().find(kLocalProfileRegistryKey);
  if (registry != deviceStorage_->entries().end()) writeFileAtomically(registryFile_, registry->second);
}

}  // namespace qv::review_day
