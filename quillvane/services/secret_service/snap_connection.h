// Whether a snap's password-manager-service interface is connected, as
// snapctl reports it: true, false, or none when the answer is unknown.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/async/task.h"

namespace qv::secret_service {

// Exit code 0 is connected; exit code 1 with nothing but white space on
// standard error is not connected; anything else is unknown.
std::optional<bool> snapIsConnectedResult(int exitCode, std::string_view standardError);

// Runs `program` (snapctl) with "is-connected password-manager-service".
// Unknown when it cannot be run or is ended by a signal; never throws.
Task<std::optional<bool>> snapPasswordManagerConnected(std::string program = "snapctl");

}  // namespace qv::secret_service
