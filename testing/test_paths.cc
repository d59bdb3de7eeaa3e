#include "testing/test_paths.h"

#include <fstream>
#include <stdexcept>
#include <string>
#include <string_view>

namespace qv::testing {
namespace fs = std::filesystem;

const fs::path& buildDirectory() {
  static const fs::path directory = [] {
    const fs::path executable = fs::read_symlink("/proc/self/exe");
    for (fs::path folder = executable.parent_path(); !folder.empty(); folder = folder.parent_path()) {
      if (fs::exists(folder / "CMakeCache.txt")) return folder;
      if (folder == folder.root_path()) break;
    }
    throw std::runtime_error("no build tree above " + executable.string());
  }();
  return directory;
}

const fs::path& sourceDirectory() {
  static const fs::path directory = [] {
    constexpr std::string_view kKey = "CMAKE_HOME_DIRECTORY:INTERNAL=";
    std::ifstream cache(buildDirectory() / "CMakeCache.txt");
    for (std::string line; std::getline(cache, line);) {
      if (line.starts_with(kKey)) return fs::path(line.substr(kKey.size()));
    }
    throw std::runtime_error("the build tree " + buildDirectory().string() + " names no source tree");
  }();
  return directory;
}

}  // namespace qv::testing
