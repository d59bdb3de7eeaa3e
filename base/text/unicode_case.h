// Full Unicode case mapping of UTF-8 text through ICU's root locale, so that
// "ß" upper-cases to "SS" and "İ" lower-cases to "i̇" the same on every machine.
// Invalid UTF-8 sequences come back as U+FFFD.
#pragma once

#include <string>
#include <string_view>

namespace qv {

std::string toLowerUnicode(std::string_view text);
std::string toUpperUnicode(std::string_view text);

}  // namespace qv
