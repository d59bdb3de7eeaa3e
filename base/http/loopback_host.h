// Hosts that never leave this machine, to which plain http may carry what
// must otherwise travel over TLS.
#pragma once

#include <string_view>

namespace qv {

// "localhost", "127.0.0.1" or "::1" (without brackets), in any letter case.
bool isLoopbackHost(std::string_view host);

}  // namespace qv
