#include "quillvane_schema/sync/base32.h"

#include <cstdint>

#include "quillvane_schema/sync/sync_exceptions.h"

namespace qv::schema {

namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

int digitOf(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= '2' && c <= '7') return c - '2' + 26;
  return -1;
}

[[noreturn]] void invalid() { throw FormatException("Invalid Base32 characters"); }

}  // namespace

std::string base32Encode(std::string_view bytes) {
  std::string text;
  text.reserve((bytes.size() + 4) / 5 * 8);
  std::uint32_t buffer = 0;
  int bits = 0;
  for (char byte : bytes) {
    buffer = buffer << 8 | static_cast<unsigned char>(byte);
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      text += kAlphabet[buffer >> bits & 31];
    }
  }
  if (bits > 0) text += kAlphabet[buffer << (5 - bits) & 31];
  while (text.size() % 8 != 0) text += '=';
  return text;
}

std::string base32Decode(std::string_view text) {
  std::string padded(text);
  while (padded.size() % 8 != 0) padded += '=';
  // Padding may only close the text, and only in the lengths that encoding
  // makes (1, 3, 4 or 6 characters of "=" in the last group).
  std::size_t end = padded.find_last_not_of('=');
  std::size_t data = end == std::string::npos ? 0 : end + 1;
  std::size_t padding = padded.size() - data;
  if (padding == 2 || padding == 5 || padding >= 7) invalid();
  std::string bytes;
  std::uint32_t buffer = 0;
  int bits = 0;
  for (std::size_t i = 0; i < data; ++i) {
    int digit = digitOf(padded[i]);
    if (digit < 0) invalid();
    buffer = buffer << 5 | static_cast<std::uint32_t>(digit);
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      bytes += static_cast<char>(buffer >> bits & 0xff);
    }
  }
  return bytes;
}

}  // namespace qv::schema
