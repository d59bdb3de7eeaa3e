// SHA-256 of a byte string, for the ids and fingerprints derived from
// content. GLib's rather than OpenSSL's: hashing an id is what most starts do
// first with crypto, and OpenSSL's first digest loads its configuration, its
// provider and their tables for the whole process.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace qv {

using Sha256Digest = std::array<std::uint8_t, 32>;

Sha256Digest sha256(std::string_view bytes);

// Lowercase hexadecimal.
std::string sha256Hex(std::string_view bytes);

}  // namespace qv
