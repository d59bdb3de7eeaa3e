// The read-only files the application ships: configuration assets, icon and
// images, each addressed by a relative path such as
// "assets/config/common.json". The application reads them only through this
// interface, so a test can hand it a fixture folder instead of the bundle.
#pragma once

#include <filesystem>
#include <string>

#include "base/async/task.h"

namespace qv {

class AssetBundle {
 public:
  virtual ~AssetBundle() = default;
  // The whole file as text; fails with the loader's error (FileError for a
  // directory bundle) when it is missing or unreadable.
  virtual Task<std::string> readText(std::string relativePath) const = 0;
};

// Assets below a directory: the bundle's data/ folder (which holds
// data/assets/...), the development tree's root (which holds assets/...), or
// a test's fixture folder laid out the same way.
class DirectoryAssetBundle final : public AssetBundle {
 public:
  explicit DirectoryAssetBundle(std::filesystem::path root) : root_(std::move(root)) {}

  Task<std::string> readText(std::string relativePath) const override;
  const std::filesystem::path& root() const { return root_; }

 private:
  std::filesystem::path root_;
};

// The directory of the running program (/proc/self/exe resolved); empty when
// it cannot be resolved.
std::filesystem::path runningExecutableDirectory();

}  // namespace qv
