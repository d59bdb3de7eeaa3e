// The base-32 form of a clock value, used in sync file names and cursors:
// RFC 4648 base 32 of the clock's text form, one byte per character.
#pragma once

#include <string>
#include <string_view>

#include "crdt/hlc.h"

namespace qv::schema {

std::string encodeHlc(const crdt::Hlc& hlc);
// FormatException "Invalid Base32 characters" for text outside the alphabet;
// HlcFormatError for bytes that are not a clock text (the empty text too).
crdt::Hlc decodeHlc(std::string_view text);

}  // namespace qv::schema
