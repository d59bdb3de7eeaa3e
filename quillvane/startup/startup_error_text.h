// An error's own text as standard error may carry it: on one line and
// redacted like every log line, so a reason such as "Permission denied" or a
// path reaches the user while tokens and secrets never do.
#pragma once

#include <exception>
#include <string>

namespace qv {

// Never throws.
std::string redactedErrorText(const std::exception_ptr& error) noexcept;

}  // namespace qv
