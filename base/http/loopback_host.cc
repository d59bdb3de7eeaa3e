#include "base/http/loopback_host.h"

#include "base/http/http_headers.h"

namespace qv {

bool isLoopbackHost(std::string_view host) {
  return equalsIgnoringAsciiCase(host, "127.0.0.1") || equalsIgnoringAsciiCase(host, "::1") ||
         equalsIgnoringAsciiCase(host, "localhost");
}

}  // namespace qv
