// The kinds of failure of the key hierarchy's formats and derivations. Callers
// tell them apart by type: a plain error, malformed data (FormatError), an
// unusable argument (ArgumentError), an operation not allowed now
// (StateError), and a failed authentication tag (AuthenticationError).
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

namespace qv::crypto {

class CryptoError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class FormatError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class StateError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The tag did not match: a wrong key, different associated data or tampering.
class AuthenticationError : public std::runtime_error {
 public:
  AuthenticationError() : std::runtime_error("AES-GCM authentication failed: wrong key, associated data or ciphertext") {}
};

// Either a whole message ("Invalid DEK length: expected 32 bytes, got 31"), or
// a parameter name, a message and the offending value; what() is then
// "Invalid argument (kek32): Must be 32 bytes: 31".
class ArgumentError : public std::invalid_argument {
 public:
  explicit ArgumentError(const std::string& message);
  ArgumentError(std::string name, std::string message, std::string invalidValue);
  ArgumentError(std::string name, std::string message, std::int64_t invalidValue);

  const std::string& name() const { return name_; }
  const std::string& message() const { return message_; }
  const std::string& invalidValue() const { return invalid_value_; }

 private:
  std::string name_;
  std::string message_;
  std::string invalid_value_;
};

}  // namespace qv::crypto
