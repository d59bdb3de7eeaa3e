#include "quillvane/services/secret_service/secret_service_errors.h"

#include <utility>

namespace qv::secret_service {

std::string_view toString(LinuxSecretServiceSetupProblem problem) {
  switch (problem) {
    case LinuxSecretServiceSetupProblem::missingDefaultCollection:
      return "missingDefaultCollection";
    case LinuxSecretServiceSetupProblem::locked:
      return "locked";
  }
  return "unknown";
}

LinuxSnapPasswordManagerDisconnected::LinuxSnapPasswordManagerDisconnected()
    : std::runtime_error("The snap's password-manager-service interface is not connected.") {}

LinuxSecretServiceUnavailable::LinuxSecretServiceUnavailable()
    : std::runtime_error("No desktop Secret Service is running, and none could be started.") {}

LinuxSecretServiceSetupException::LinuxSecretServiceSetupException(LinuxSecretServiceSetupProblem problem)
    : std::runtime_error(problem == LinuxSecretServiceSetupProblem::missingDefaultCollection
                             ? "The desktop keyring has no default collection."
                             : "The desktop keyring stayed locked."),
      problem_(problem) {}

LinuxSecretServiceUnlockCancelled::LinuxSecretServiceUnlockCancelled()
    : std::runtime_error("The desktop keyring unlock prompt was dismissed.") {}

LinuxSecretServiceProtocolException::LinuxSecretServiceProtocolException(std::string message)
    : std::runtime_error("LinuxSecretServiceProtocolException: " + message), message_(std::move(message)) {}

}  // namespace qv::secret_service
