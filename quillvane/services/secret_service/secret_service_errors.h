// The outcomes of the desktop keyring readiness check other than success.
// Start-up tells them apart by type; D-Bus errors that are not listed here
// travel as DBusError, exactly as the bus reported them.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

#include "base/async/errors.h"
#include "base/time/instant.h"

namespace qv::secret_service {

enum class LinuxSecretServiceSetupProblem { missingDefaultCollection, locked };

std::string_view toString(LinuxSecretServiceSetupProblem problem);

// Inside a snap without a usable portal, the password-manager-service
// interface is not connected, so the keyring cannot be reached.
class LinuxSnapPasswordManagerDisconnected : public std::runtime_error {
 public:
  LinuxSnapPasswordManagerDisconnected();
};

// No Secret Service provider owns the service name, and none could be started.
class LinuxSecretServiceUnavailable : public std::runtime_error {
 public:
  LinuxSecretServiceUnavailable();
};

// The keyring runs but has no default collection, or it stayed locked.
class LinuxSecretServiceSetupException : public std::runtime_error {
 public:
  explicit LinuxSecretServiceSetupException(LinuxSecretServiceSetupProblem problem);
  LinuxSecretServiceSetupProblem problem() const { return problem_; }

 private:
  LinuxSecretServiceSetupProblem problem_;
};

// The user dismissed the keyring's unlock prompt.
class LinuxSecretServiceUnlockCancelled : public std::runtime_error {
 public:
  LinuxSecretServiceUnlockCancelled();
};

// The Secret Service answered outside its protocol; what() is
// "LinuxSecretServiceProtocolException: " followed by the message.
class LinuxSecretServiceProtocolException : public std::runtime_error {
 public:
  explicit LinuxSecretServiceProtocolException(std::string message);
  const std::string& message() const { return message_; }

 private:
  std::string message_;
};

// A readiness wait ran out; carries the limit that passed.
class ReadinessTimeoutError : public TimeoutError {
 public:
  ReadinessTimeoutError(const std::string& message, Duration duration)
      : TimeoutError(message), duration_(duration) {}
  Duration duration() const { return duration_; }

 private:
  Duration duration_;
};

}  // namespace qv::secret_service
