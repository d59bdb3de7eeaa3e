// A refused argument of a profile operation: the parameter's name and why it
// was refused; what() reads "Invalid argument (name): message".
#pragma once

#include <stdexcept>
#include <string>

namespace qv {

class ProfileArgumentError : public std::invalid_argument {
 public:
  ProfileArgumentError(std::string name, std::string message)
      : std::invalid_argument("Invalid argument (" + name + "): " + message),
        name_(std::move(name)),
        message_(std::move(message)) {}

  const std::string& name() const { return name_; }
  const std::string& message() const { return message_; }

 private:
  std::string name_;
  std::string message_;
};

// Throws ProfileArgumentError(name, message) when `value` is blank after
// trimming white space.
void requireNonBlank(const std::string& value, const std::string& name, const std::string& message);

// Whether the text holds nothing but white space.
bool isBlank(const std::string& value);

}  // namespace qv
