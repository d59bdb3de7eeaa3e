// A fresh directory under the system's temporary folder for one test, removed
// with everything in it when the object goes away. Before that, every log
// file written inside it is checked for the test secrets (test_secrets.h):
// one found fails the running test. Its name never holds one, since the
// program logs the folders it uses.
#pragma once

#include <filesystem>
#include <string_view>

namespace qv::test {

// Whether the text holds one of the test secrets.
bool holdsTestSecret(std::string_view text);

class TempDir {
 public:
  TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();

  const std::filesystem::path& path() const { return path_; }
  // A path inside the directory; nothing is created.
  std::filesystem::path file(std::string_view name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

}  // namespace qv::test
