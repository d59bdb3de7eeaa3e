#include "quillvane_crypto/base64url.h"

#include <array>
#include <cstdint>
#include <string>

#include "quillvane_crypto/errors.h"

namespace qv::crypto {
namespace {

constexpr char kUrlAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr std::uint8_t kInvalid = 0xFF;

enum class Alphabet { either, urlOnly };

// Six-bit values of both alphabets: readers take "+/" as well as "-_".
constexpr std::array<std::uint8_t, 256> decodingTable() {
  std::array<std::uint8_t, 256> table{};
  for (auto& entry : table) entry = kInvalid;
  for (std::uint8_t i = 0; i < 64; ++i) table[static_cast<unsigned char>(kUrlAlphabet[i])] = i;
  table['+'] = 62;
  table['/'] = 63;
  return table;
}
constexpr std::array<std::uint8_t, 256> kDecoding = decodingTable();

// Text without padding, its length already checked by the caller. Bits of a
// last partial group that make no whole byte are dropped.
template <class Out>
Out decodeUnpadded(std::string_view text, Alphabet alphabet = Alphabet::either) {
  std::uint8_t values[4];
  Out out;
  out.reserve(text.size() / 4 * 3 + 2);
  std::size_t filled = 0;
  for (char c : text) {
    if (alphabet == Alphabet::urlOnly && (c == '+' || c == '/')) throw FormatError("Invalid base64url character");
    const std::uint8_t value = kDecoding[static_cast<unsigned char>(c)];
    if (value == kInvalid) throw FormatError("Invalid base64 character");
    values[filled++] = value;
    if (filled == 4) {
      out.push_back(static_cast<std::uint8_t>(values[0] << 2 | values[1] >> 4));
      out.push_back(static_cast<std::uint8_t>(values[1] << 4 | values[2] >> 2));
      out.push_back(static_cast<std::uint8_t>(values[2] << 6 | values[3]));
      filled = 0;
    }
  }
  if (filled >= 2) out.push_back(static_cast<std::uint8_t>(values[0] << 2 | values[1] >> 4));
  if (filled == 3) out.push_back(static_cast<std::uint8_t>(values[1] << 4 | values[2] >> 2));
  secureZero(values, sizeof values);
  return out;
}

template <class Out>
Out decodePadOptional(std::string_view text, Alphabet alphabet) {
  std::size_t padding = 0;
  while (padding < text.size() && text[text.size() - 1 - padding] == '=') ++padding;
  const std::string_view body = text.substr(0, text.size() - padding);
  if (body.find('=') != std::string_view::npos || padding > 2) throw FormatError("Invalid base64: bad padding");
  if (padding > 0 && text.size() % 4 != 0) throw FormatError("Invalid base64: bad padding");
  if (body.size() % 4 == 1) throw FormatError("Invalid base64: bad length");
  return decodeUnpadded<Out>(body, alphabet);
}

}  // namespace

std::string b64UrlNoPad(ByteView bytes) {
  std::string out((bytes.size() * 4 + 2) / 3, '\0');
  char* next = out.data();
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t group = std::uint32_t{bytes[i]} << 16 | std::uint32_t{bytes[i + 1]} << 8 | bytes[i + 2];
    *next++ = kUrlAlphabet[group >> 18];
    *next++ = kUrlAlphabet[group >> 12 & 0x3F];
    *next++ = kUrlAlphabet[group >> 6 & 0x3F];
    *next++ = kUrlAlphabet[group & 0x3F];
  }
  if (const std::size_t left = bytes.size() - i; left > 0) {
    const std::uint32_t group = std::uint32_t{bytes[i]} << 16 | (left == 2 ? std::uint32_t{bytes[i + 1]} << 8 : 0);
    *next++ = kUrlAlphabet[group >> 18];
    *next++ = kUrlAlphabet[group >> 12 & 0x3F];
    if (left == 2) *next++ = kUrlAlphabet[group >> 6 & 0x3F];
  }
  return out;
}

Bytes base64UrlNoPadDecode(std::string_view text) {
  if (text.find('=') != std::string_view::npos) throw FormatError("Invalid base64url(no pad): contains padding");
  if (text.size() % 4 == 1) throw FormatError("Invalid base64url(no pad): bad length");
  return decodeUnpadded<Bytes>(text);
}

Bytes base64UrlDecode(std::string_view text) { return decodePadOptional<Bytes>(text, Alphabet::urlOnly); }

Bytes decodeB64(std::string_view text) { return decodePadOptional<Bytes>(text, Alphabet::either); }

SecretBytes decodeB64Secret(std::string_view text) { return decodePadOptional<SecretBytes>(text, Alphabet::either); }

}  // namespace qv::crypto
