// Well-formed UTF-8 as RFC 3629 has it: no overlong forms, no encoded
// surrogates, nothing above U+10FFFF.
#pragma once

#include <cstddef>
#include <string_view>

namespace qv {

// Length of the UTF-8 sequence starting at `text[at]` (1 for ASCII), or 0
// when no well-formed sequence starts there (also when it is cut short).
std::size_t utf8SequenceLength(std::string_view text, std::size_t at);

}  // namespace qv
