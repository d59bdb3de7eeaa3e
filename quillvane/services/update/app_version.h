// The installed application's version, as the package was built.
#pragma once

#include <string>

namespace qv::update {

// A semantic version; the sync handshake and the update checks read it.
std::string getAppVersion();

}  // namespace qv::update
