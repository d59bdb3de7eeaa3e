#include "base/fs/file_error.h"

#include <cstring>

namespace qv {

FileError::FileError(std::string_view operation, std::filesystem::path path, int errorNumber)
    : std::runtime_error("Could not " + std::string(operation) + " \"" + path.string() +
                         "\": " + std::strerror(errorNumber)),
      path_(std::move(path)),
      error_number_(errorNumber) {}

}  // namespace qv
