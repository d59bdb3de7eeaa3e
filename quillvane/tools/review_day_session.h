// The headless session review_day and timeline_day run in: their shared
// arguments, the scripted capture and the session's set-up and shutdown.
// Only the profile registry is kept in the data root between runs.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qv::test {
class InMemorySecureStorage;
}

namespace qv::review_day {

struct SessionArguments {
  std::filesystem::path dataRoot;
  std::optional<std::filesystem::path> capture;
  // The day and the actions, in order.
  std::vector<std::string> positional;
};

// `usage` prints its problem and exits; it is called for unknown options, a
// missing --data-root and fewer than a day and one action, and with an empty
// problem for --help.
SessionArguments parseSessionArguments(int argc, char** argv, void (*usage)(const std::string& problem));

// Writes a scripted day into the profile's raw journal through capture_sim,
// which sits beside this program.
void writeCapture(const std::filesystem::path& profileDirectory, const std::filesystem::path& script);

class ToolSession {
 public:
  // Installs the device storage (seeded from the data root's registry) and
  // the configuration read from `assetsRoot`, rerooted to `dataRoot`.
  ToolSession(std::filesystem::path dataRoot, const std::filesystem::path& assetsRoot);
  // Sets the session up, prints "profile <id>" and writes `capture` into
  // that profile when given; returns the profile id.
  std::string start(const std::optional<std::filesystem::path>& capture);
  // Shuts the session down (a failure is printed) and keeps the registry.
  void finish();

 private:
  std::filesystem::path dataRoot_;
  std::filesystem::path registryFile_;
  std::shared_ptr<test::InMemorySecureStorage> deviceStorage_;
};

}  // namespace qv::review_day
