// Where errors end that nobody above could handle: user actions (menu items,
// buttons, keys) and detached tasks. They are logged, to the session's logger
// while one is registered and to standard error before that, and never end
// the process.
#pragma once

#include <exception>
#include <functional>
#include <string>
#include <string_view>

namespace qv {

// The error's message (its what(), or a fixed text for non-standard errors).
std::string describeError(const std::exception_ptr& error);

// Logs "<where> failed: <message>" at error level; never throws.
void reportUnhandledError(std::string_view where, const std::exception_ptr& error) noexcept;

// An error handler for detach() that reports under `where`.
std::function<void(std::exception_ptr)> reportErrorsAs(std::string where);

}  // namespace qv
