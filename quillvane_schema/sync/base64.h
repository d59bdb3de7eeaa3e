// RFC 4648 base64 with the standard alphabet and "=" padding. Decoding is
// strict: a length that is not a multiple of four, a character outside the
// alphabet, or padding anywhere but at the end is a FormatException.
#pragma once

#include <string>
#include <string_view>

namespace qv::schema {

std::string base64Encode(std::string_view bytes);
std::string base64Decode(std::string_view text);

}  // namespace qv::schema
