// UTF-8 text measured and ordered as UTF-16 code units, the "string order" and
// "code unit" lengths the product's documents are defined by. For valid UTF-8
// the order differs from byte order only between characters above U+FFFF and
// characters U+E000..U+FFFF (a surrogate sorts below U+E000).
#pragma once

#include <cstddef>
#include <string_view>

namespace qv {

// Negative, zero or positive as `a` sorts before, with or after `b`. At an
// invalid UTF-8 sequence the strings are ordered by their bytes from there.
int compareUtf16(std::string_view a, std::string_view b);

// A strict weak order for std::sort, std::map and friends.
struct Utf16Less {
  bool operator()(std::string_view a, std::string_view b) const { return compareUtf16(a, b) < 0; }
};

// The number of UTF-16 code units of valid UTF-8 text.
std::size_t utf16Length(std::string_view text);

}  // namespace qv
