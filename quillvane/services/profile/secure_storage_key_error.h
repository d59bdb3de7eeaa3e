// A key the profile-scoped secure store refuses: the device-global key, or one
// outside the inventory. what() is "Invalid argument (key): " + message + ": "
// + the key.
#pragma once

#include <stdexcept>
#include <string>

namespace qv {

inline constexpr char kDeviceGlobalKeyMessage[] = "is device-global and must remain unscoped";
inline constexpr char kUndeclaredKeyMessage[] = "is not in the secure-storage inventory";

class SecureStorageKeyError : public std::invalid_argument {
 public:
  SecureStorageKeyError(std::string message, std::string key);

  // The name of the refused argument: always "key".
  const std::string& name() const { return name_; }
  const std::string& message() const { return message_; }
  const std::string& invalidValue() const { return invalid_value_; }

 private:
  std::string name_;
  std::string message_;
  std::string invalid_value_;
};

}  // namespace qv
