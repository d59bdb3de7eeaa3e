// RFC 4648 base 32: upper-case alphabet "A".."Z", "2".."7", "=" padding to a
// multiple of eight characters. Decoding completes missing padding and raises
// FormatException "Invalid Base32 characters" for anything else.
#pragma once

#include <string>
#include <string_view>

namespace qv::schema {

std::string base32Encode(std::string_view bytes);
std::string base32Decode(std::string_view text);

}  // namespace qv::schema
