// The ways reading the configuration assets fails. Each is a full sentence;
// callers tell the kinds apart by type.
#pragma once

#include <stdexcept>
#include <string>

namespace qv {

// An asset, or a value inside it, has the wrong JSON type, or a required key
// is missing.
class AppConfigTypeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// An asset is not JSON at all, or its "autotracking" object cannot be read.
class AppConfigFormatError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// HOME is not set, so there is no place for the data root.
class HomeDirectoryUnavailableError : public std::runtime_error {
 public:
  HomeDirectoryUnavailableError()
      : std::runtime_error("The HOME environment variable is not set, so Quillvane has no data directory.") {}
};

// A profile id that is not "p_" and a lower-case version-4 UUID; such an id
// never becomes a path.
class InvalidProfileIdError : public std::invalid_argument {
 public:
  InvalidProfileIdError() : std::invalid_argument("The local profile id is not valid.") {}
};

}  // namespace qv
