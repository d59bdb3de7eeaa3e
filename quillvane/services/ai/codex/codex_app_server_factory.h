// Finds the Codex program, gives each profile a home of its own, and starts
// the app-server child locked down, with only the environment it needs.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quillvane/services/ai/codex/codex_configuration.h"
#include "quillvane/services/ai/codex/codex_startup.h"
#include "quillvane/services/ai/codex/codex_transport.h"

namespace qv {
class AppLogger;
}

namespace qv::ai {

// An environment in its own order; names compare in any letter case where
// the lookups say so.
using CodexEnvironment = std::vector<std::pair<std::string, std::string>>;

CodexEnvironment codexProcessEnvironment();
// The first variable of that name in any letter case.
std::optional<std::string> codexVariable(const CodexEnvironment& environment, std::string_view name);

// The absolute search-path entries of PATH, in order. A relative entry ("",
// ".", "bin") names whatever the working directory holds, so it is left out.
std::vector<std::filesystem::path> codexSearchPath(const CodexEnvironment& environment);
// The folders searched for "codex": the search path, then the nvm folders.
std::vector<std::filesystem::path> codexCandidateDirectories(const CodexEnvironment& environment);
std::optional<std::filesystem::path> resolveCodexExecutable(const CodexEnvironment& environment);
// A folder holding the node runtime the executable needs, if any.
std::optional<std::filesystem::path> codexNodeRuntimeDirectory(const std::filesystem::path& executable);
bool isExecutableFile(const std::filesystem::path& path);

std::map<std::string, std::string> codexIsolatedEnvironment(const std::filesystem::path& home,
                                                            const std::filesystem::path& executable,
                                                            const CodexEnvironment& parent);

// "codex-cli 1.2.3" or "1.2.3", with surrounding white space; the version.
std::optional<std::string> parseCodexVersion(std::string_view text);
// What "codex --version" prints; runtimeUnsupported when it exits non-zero.
Task<std::string> probeCodexVersion(const std::map<std::string, std::string>& environment,
                                    const std::filesystem::path& executable, CodexStartup& startup,
                                    const std::filesystem::path& workingDirectory);

// "codex-app-server/<sha-256 of the key>" under the data directory.
std::filesystem::path codexHomeDirectory(const std::filesystem::path& dataDirectory, std::string_view profileKey);

class ProcessCodexAppServerSessionFactory {
 public:
  struct Options {
    std::filesystem::path dataDirectory;
    CodexEnvironment environment = codexProcessEnvironment();
    CodexDeployment deployment;
    Duration budget = kCodexStartupBudget;
    CodexSessionTimings timings;
    // The logger of the moment (the attached session's), told the executable
    // of each start.
    std::function<std::shared_ptr<AppLogger>()> log;
  };

  explicit ProcessCodexAppServerSessionFactory(Options options) : options_(std::move(options)) {}

  // Under a start-up of its own.
  Task<std::shared_ptr<ProcessCodexAppServerSession>> start(std::string profileKey) const;
  // Every slow step runs inside the start-up, and every process it starts is
  // registered there for clean-up.
  Task<std::shared_ptr<ProcessCodexAppServerSession>> startWithLifecycle(std::string profileKey,
                                                                         CodexStartup& startup) const;
  const Options& options() const { return options_; }

 private:
  Options options_;
};

}  // namespace qv::ai
