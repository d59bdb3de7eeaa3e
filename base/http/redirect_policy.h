// Which redirects the HTTP client may follow, and with which credentials. A
// hop that keeps scheme, host (case-insensitive) and port (the scheme's
// default when none is written) stays with one origin and keeps every
// header; any other hop leaves it, and then Authorization and Cookie stay
// behind. A hop from https to plain http is never followed, nor one whose
// target is not an http or https URL.
#pragma once

#include <string>

namespace qv::detail {

enum class RedirectHop { kSameOrigin, kOtherOrigin, kRefused };

RedirectHop classifyRedirect(const std::string& from, const std::string& to);

}  // namespace qv::detail
