// Addresses of the update feed: the feed address with the client context, and
// the rule every address the update checks fetch or open must meet (https with
// a host; plain http only for a loopback host, which never leaves the machine).
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace qv::update {

// An address that the update checks refuse to fetch or open.
class InsecureUpdateUrlError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct UrlParts {
  std::string scheme;  // lower case
  std::string host;    // without IPv6 brackets; may be empty
};

// None when the text is not an absolute URL.
std::optional<UrlParts> parseAbsoluteUrl(std::string_view text);

// The configured address with its query parameters kept and "platform",
// "app_version", "distribution" and "debug" set (replacing any of the same
// name); the fragment stays last.
std::string appcastUrlWithClientContext(std::string_view url);

// https with a non-empty host, or http with a loopback host.
bool isSecureUpdateUrl(std::string_view url);
// Throws InsecureUpdateUrlError naming `what` ("The update feed address") and
// the address without its query when isSecureUpdateUrl does not hold.
void requireSecureUpdateUrl(std::string_view url, std::string_view what);

}  // namespace qv::update
