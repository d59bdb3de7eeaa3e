#include "quillvane_schema/sync/base64.h"

#include <array>
#include <cstdint>

#include "quillvane_schema/sync/sync_exceptions.h"

namespace qv::schema {

namespace {

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<std::int8_t, 256> makeDecodeTable() {
  std::array<std::int8_t, 256> table{};
  for (auto& entry : table) entry = -1;
  for (std::size_t i = 0; i < kAlphabet.size(); ++i) {
    table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
  }
  return table;
}

constexpr auto kDecode = makeDecodeTable();

[[noreturn]] void invalid(std::string_view why, std::size_t offset) {
  throw FormatException("Invalid base64 data at offset " + std::to_string(offset) + ": " +
                        std::string(why));
}

}  // namespace

std::string base64Encode(std::string_view bytes) {
  // Written in place: the documents run to megabytes.
  std::string text((bytes.size() + 2) / 3 * 4, '\0');
  char* out = text.data();
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    std::uint32_t n = static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16 |
                      static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8 |
                      static_cast<unsigned char>(bytes[i + 2]);
    *out++ = kAlphabet[n >> 18 & 63];
    *out++ = kAlphabet[n >> 12 & 63];
    *out++ = kAlphabet[n >> 6 & 63];
    *out++ = kAlphabet[n & 63];
  }
  std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    std::uint32_t n = static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16;
    if (rest == 2) n |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8;
    *out++ = kAlphabet[n >> 18 & 63];
    *out++ = kAlphabet[n >> 12 & 63];
    *out++ = rest == 2 ? kAlphabet[n >> 6 & 63] : '=';
    *out++ = '=';
  }
  return text;
}

std::string base64Decode(std::string_view text) {
  if (text.size() % 4 != 0) invalid("the length is not a multiple of 4", text.size());
  std::string bytes(text.size() / 4 * 3, '\0');
  std::size_t written = 0;
  for (std::size_t i = 0; i < text.size(); i += 4) {
    bool last = i + 4 == text.size();
    int padding = 0;
    std::uint32_t n = 0;
    for (std::size_t j = 0; j < 4; ++j) {
      char c = text[i + j];
      if (c == '=' && last && j >= 2) {
        ++padding;
        n <<= 6;
        continue;
      }
      if (padding > 0) invalid("data after padding", i + j);
      std::int8_t digit = kDecode[static_cast<unsigned char>(c)];
      if (digit < 0) invalid("unexpected character", i + j);
      n = n << 6 | static_cast<std::uint32_t>(digit);
    }
    bytes[written++] = static_cast<char>(n >> 16 & 0xff);
    if (padding < 2) bytes[written++] = static_cast<char>(n >> 8 & 0xff);
    if (padding < 1) bytes[written++] = static_cast<char>(n & 0xff);
  }
  bytes.resize(written);
  return bytes;
}

}  // namespace qv::schema
