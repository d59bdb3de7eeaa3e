// Hosts that never leave this machine, to which plain http may carry what
// must otherwise travel over TLS.
#pragma once

#include <string_view>

namespace qv {

// "localhost", "127.0.0.1" or "::1" (without brackets), in any letter case.
bool isLoopbackHost(std::string_view host);

// A literal loopback address: IPv4 in 127.0.0.0/8 (dotted decimal) or the
// IPv6 loopback, bare or in brackets. No name counts, "localhost" neither:
// a name is only as local as the resolver says.
bool isLiteralLoopbackAddress(std::string_view host);

}  // namespace qv
