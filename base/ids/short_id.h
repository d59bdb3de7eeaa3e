// Short ids: a random version-4 UUID written as a 128-bit number in base 58,
// always exactly 22 characters of kShortIdAlphabet (left-padded with "1").
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qv {

inline constexpr std::string_view kShortIdAlphabet =
    "123456789abcdefghijkmnopqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ";
inline constexpr std::size_t kShortIdLength = 22;

std::string generateShortId();
// `count` fresh short ids from one draw of the random source.
std::vector<std::string> generateShortIds(std::size_t count);

// The short id of a UUID given as 32 hexadecimal digits (either letter case,
// no hyphens); throws std::invalid_argument for anything else.
std::string shortIdFromUuidHex(std::string_view hex);

}  // namespace qv
