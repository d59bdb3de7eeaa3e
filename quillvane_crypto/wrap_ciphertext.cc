#include "quillvane_crypto/wrap_ciphertext.h"

#include "quillvane_crypto/base64url.h"
#include "quillvane_crypto/errors.h"

namespace qv::crypto {
namespace {

bool startsWithBrace(std::string_view text) {
  const std::size_t first = text.find_first_not_of(" \t\n\r\f\v");
  return first != std::string_view::npos && text[first] == '{';
}

}  // namespace

std::string encodeWrapCiphertext(std::string_view envelopeJson) { return b64UrlNoPad(asBytes(envelopeJson)); }

std::string keyManagerDecodeWrapCiphertext(std::string_view stored) {
  if (startsWithBrace(stored)) return std::string(stored);
  try {
    const Bytes decoded = decodeB64(stored);
    std::string text = asText(decoded);
    if (startsWithBrace(text)) return text;
  } catch (const FormatError&) {
    // Neither form: the envelope parser gives the real error.
  }
  return std::string(stored);
}

std::string keyManagerNormalizeDekCiphertext(std::string_view value) {
  if (startsWithBrace(value)) return encodeWrapCiphertext(value);
  return std::string(value);
}

}  // namespace qv::crypto
