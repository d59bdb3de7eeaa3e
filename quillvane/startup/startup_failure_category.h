// The coarse failure category that a start-up diagnostics failure line names,
// for any error: "invalid_state", "filesystem_access", "storage_root_unavailable",
// "snap_interface_disconnected", "secret_service_unavailable", "platform_access",
// "access_denied", "state_failure" or "initialization_failure".
#pragma once

#include <exception>
#include <string_view>

namespace qv {

// First matching kind wins; never throws.
std::string_view startupFailureCategory(const std::exception_ptr& error) noexcept;

}  // namespace qv
