#include "quillvane/config/asset_bundle.h"

#include <system_error>

#include "base/fs/atomic_file.h"

namespace qv {

Task<std::string> DirectoryAssetBundle::readText(std::string relativePath) const {
  co_return readFile(root_ / relativePath);
}

std::filesystem::path runningExecutableDirectory() {
  std::error_code error;
  std::filesystem::path executable = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return {};
  return executable.parent_path();
}

}  // namespace qv
