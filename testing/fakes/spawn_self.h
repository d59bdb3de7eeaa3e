// Starts this test program again as a child running one case, for tests that
// kill a process part-way through a write and look at what it left.
#pragma once

#include <spawn.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace qv::test {

// Runs only `testCase`, whichever shard this process is, with the extra
// environment entries ("NAME=value", replacing an inherited one of the same
// name); the child's pid, or -1.
inline pid_t spawnSelfCase(const std::string& testCase, std::vector<std::string> environment) {
  std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  std::string filter = "--gtest_filter=" + testCase;
  std::vector<char*> argv{self.data(), filter.data(), nullptr};
  std::vector<char*> envp;
  for (char** at = environ; *at; ++at) {
    const std::string_view entry(*at);
    if (entry.starts_with("GTEST_SHARD_INDEX=") || entry.starts_with("GTEST_TOTAL_SHARDS=")) continue;
    bool replaced = false;
    for (const std::string& extra : environment) {
      const std::string_view name(extra.data(), extra.find('=') + 1);
      replaced = replaced || entry.starts_with(name);
    }
    if (replaced) continue;
    envp.push_back(*at);
  }
  for (std::string& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);
  pid_t child = 0;
  if (posix_spawn(&child, self.c_str(), nullptr, nullptr, argv.data(), envp.data()) != 0) return -1;
  return child;
}

}  // namespace qv::test
