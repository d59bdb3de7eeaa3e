// The one error of file operations: what was tried, on which path, and the
// operating system's reason (errno and its text).
#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

namespace qv {

class FileError : public std::runtime_error {
 public:
  // `operation` completes "Could not ...", for example "write" or "rename".
  FileError(std::string_view operation, std::filesystem::path path, int errorNumber);

  const std::filesystem::path& path() const { return path_; }
  int errorNumber() const { return error_number_; }

 private:
  std::filesystem::path path_;
  int error_number_;
};

}  // namespace qv
