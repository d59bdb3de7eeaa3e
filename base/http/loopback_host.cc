#include "base/http/loopback_host.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <string>

#include "base/http/http_headers.h"

namespace qv {

bool isLoopbackHost(std::string_view host) {
  return equalsIgnoringAsciiCase(host, "127.0.0.1") || equalsIgnoringAsciiCase(host, "::1") ||
         equalsIgnoringAsciiCase(host, "localhost");
}

bool isLiteralLoopbackAddress(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    const std::string bare(host.substr(1, host.size() - 2));
    in6_addr v6{};
    return inet_pton(AF_INET6, bare.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
  }
  const std::string text(host);
  in_addr v4{};
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  return inet_pton(AF_INET6, text.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

}  // namespace qv
