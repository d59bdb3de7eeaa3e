// Lowercase hexadecimal SHA-256 of bytes: the digest behind stable ids.
#pragma once

#include <string>
#include <string_view>

namespace qv::tracking {

std::string sha256Hex(std::string_view bytes);

}  // namespace qv::tracking
