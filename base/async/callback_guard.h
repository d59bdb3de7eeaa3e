// Runs a loop callback where no exception may escape (inside a GLib dispatch)
// and reports an escaped one on standard error.
#pragma once

#include <exception>
#include <functional>

namespace qv::detail {

void runGuarded(const std::function<void()>& fn, const char* what);
void reportEscapedException(std::exception_ptr error, const char* what);

}  // namespace qv::detail
