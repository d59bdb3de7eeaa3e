// Failures of the desktop-state backup. A format error means the document or
// payload is not what this system writes (or was altered); a type error means a
// member has the wrong JSON type; a state error means the collection met a file
// it must not back up. Argument errors are qv::crypto::ArgumentError.
#pragma once

#include <stdexcept>

namespace qv::backup {

class BackupFormatError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class BackupTypeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class BackupStateError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace qv::backup
