// Runs a loop callback where no exception may escape (inside a GLib dispatch)
// and reports an escaped one on standard error.
#pragma once

#include <exception>
#include <functional>
#include <string>
#include <string_view>

namespace qv::detail {

// Cleans an escaped error's text before it reaches standard error; the
// application installs its log redaction at start. Without one the text is
// left out, since it may hold a token or a secret.
using ErrorTextFilter = std::string (*)(std::string_view text);
void setEscapedErrorTextFilter(ErrorTextFilter filter);

void runGuarded(const std::function<void()>& fn, const char* what);
void reportEscapedException(std::exception_ptr error, const char* what);

}  // namespace qv::detail
