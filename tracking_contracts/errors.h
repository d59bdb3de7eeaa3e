// The failures of the capture records and their readers. Callers tell them
// apart by type: malformed data in a documented format (FormatError), a member
// of the wrong type or a missing one (TypeError), a value that breaks a
// record's contract or names no enumeration value (ArgumentError), and an
// operation not allowed in the present state (StateError).
#pragma once

#include <stdexcept>
#include <string>

namespace qv::tracking {

class FormatError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class TypeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class StateError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Either a whole message, or an argument name, a message and the offending
// value; what() is then "Invalid argument (name): message: value".
class ArgumentError : public std::invalid_argument {
 public:
  explicit ArgumentError(const std::string& message);
  ArgumentError(std::string name, std::string message, std::string invalidValue);

  const std::string& name() const { return name_; }
  const std::string& message() const { return message_; }
  const std::string& invalidValue() const { return invalid_value_; }

 private:
  std::string name_;
  std::string message_;
  std::string invalid_value_;
};

}  // namespace qv::tracking
