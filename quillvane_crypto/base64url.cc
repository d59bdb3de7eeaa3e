#include "quillvane_crypto/base64url.h"

#include <openssl/evp.h>

#include <algorithm>
#include <string>
#include <vector>

#include "quillvane_crypto/errors.h"

namespace qv::crypto {
namespace {

bool isBase64Character(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

enum class Alphabet { either, urlOnly };

// Text without padding, its length already checked by the caller. The
// working copy may hold key material, so it is wiped like a secret.
template <class Out>
Out decodeUnpadded(std::string_view input, Alphabet alphabet = Alphabet::either) {
  std::vector<char, ZeroingAllocator<char>> text(input.begin(), input.end());
  for (char& c : text) {
    if (alphabet == Alphabet::urlOnly && (c == '+' || c == '/')) throw FormatError("Invalid base64url character");
    if (c == '-') c = '+';
    if (c == '_') c = '/';
    if (!isBase64Character(c)) throw FormatError("Invalid base64 character");
  }
  const std::size_t decoded_size = text.size() / 4 * 3 + (text.size() % 4 == 0 ? 0 : text.size() % 4 - 1);
  // Filled up with "A" (zero bits) rather than "=", so OpenSSL sees whole
  // quanta and no padding rules of its own.
  text.resize((text.size() + 3) / 4 * 4, 'A');
  Out out(text.size() / 4 * 3);
  if (!text.empty()) {
    const int written = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()),
                                        static_cast<int>(text.size()));
    if (written < 0) throw FormatError("Invalid base64 character");
  }
  out.resize(decoded_size);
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
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(),
                                      static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(written));
  while (!out.empty() && out.back() == '=') out.pop_back();
  std::replace(out.begin(), out.end(), '+', '-');
  std::replace(out.begin(), out.end(), '/', '_');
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
