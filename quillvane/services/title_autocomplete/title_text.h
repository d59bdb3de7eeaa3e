// UTF-16 forms of title text: the offsets of a title field (selection, Tab
// boundaries) count UTF-16 code units, and case is mapped through ICU.
#pragma once

#include <string>
#include <string_view>

namespace qv {

std::u16string toUtf16(std::string_view text);
std::string toUtf8(std::u16string_view text);
std::u16string lowerUtf16(std::u16string_view text);

}  // namespace qv
